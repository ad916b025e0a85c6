#pragma once
// Runs generated indicators natively: every case's source goes into a module
// of one Rust program (built once with Debian's rustc, the compiler the
// modules are built with), whose main calls each case's calculate over fixed
// candles and prints the whole output buffer.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/child_process.h"
#include "support/temp_home.h"

namespace quintavo::rustengine::test {

inline const std::vector<double>& harness_closes() {
    static const std::vector<double> closes = {10, 11, 12, 11, 13, 14, 13, 15, 16, 15};
    return closes;
}

struct NativeRun {
    std::string error;                                // build or run failure, with the compiler's output
    std::map<std::size_t, std::vector<double>> buffers;  // case index -> output buffer
    int signal = 0;
};

// `args` are the Rust texts of the parameter arguments, each with a leading
// comma (", 14", ", \"close\".as_ptr(), 5").
inline NativeRun run_native(const std::filesystem::path& folder, const std::vector<std::string>& sources,
                            const std::vector<std::string>& args) {
    std::string program;
    for (std::size_t k = 0; k < sources.size(); ++k) {
        std::string body = sources[k];
        for (std::size_t at; (at = body.find("#[no_mangle]\n")) != std::string::npos;) body.erase(at, 13);
        // A program has one global allocator: the first case's serves all.
        if (const auto at = body.find("#[global_allocator]\n"); k > 0 && at != std::string::npos) body.erase(at, 20);
        program += fmt::format("mod case_{} {{\n{}\n}}\n", k, body);
    }
    program += "fn main() {\n    let closes: Vec<f64> = vec![";
    for (double c : harness_closes()) program += fmt::format("{:.1f}, ", c);
    program += "];\n"
               "    let highs: Vec<f64> = closes.iter().map(|c| c + 1.0).collect();\n"
               "    let lows: Vec<f64> = closes.iter().map(|c| c - 1.0).collect();\n"
               "    let opens: Vec<f64> = closes.iter().map(|c| c - 0.5).collect();\n"
               "    let volumes: Vec<f64> = (1..closes.len() + 1).map(|i| 100.0 * i as f64).collect();\n"
               "    let n = closes.len();\n";
    for (std::size_t k = 0; k < sources.size(); ++k) {
        program += fmt::format(
            "    {{\n        let mut out = vec![0.0f64; 5 * n];\n"
            "        case_{}::calculate(closes.as_ptr(), highs.as_ptr(), lows.as_ptr(), opens.as_ptr(), "
            "volumes.as_ptr(), n as i32, out.as_mut_ptr(), (5 * n) as i32, 0{});\n"
            "        println!(\"case {}\");\n        for v in &out {{ println!(\"{{:?}}\", v); }}\n    }}\n",
            k, args[k], k);
    }
    program += "}\n";
    quintavo::testing::write_file(folder / "main.rs", program);

    NativeRun run;
    platform::ProcessRequest build;
    build.program = "/usr/bin/rustc";
    build.args = {"-O", "-o", (folder / "harness").string(), (folder / "main.rs").string()};
    build.timeout = std::chrono::minutes(5);
    auto built = platform::run_process(build);
    if (!built || built->exit_code != 0) {
        run.error = built ? built->stderr_text : built.error();
        return run;
    }
    platform::ProcessRequest exec;
    exec.program = folder / "harness";
    exec.timeout = std::chrono::minutes(2);
    auto ran = platform::run_process(exec);
    if (!ran) {
        run.error = ran.error();
        return run;
    }
    run.signal = ran->signal;
    std::size_t current = 0;
    std::size_t start = 0;
    const std::string& text = ran->stdout_text;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.rfind("case ", 0) == 0) current = std::stoul(line.substr(5));
        else run.buffers[current].push_back(std::strtod(line.c_str(), nullptr));
        start = end + 1;
    }
    return run;
}

}  // namespace quintavo::rustengine::test
