#pragma once
// An installation of the real program in a folder of the test's own, with a
// loopback HTTPS update server that offers a newer release signed by a key
// the test made with the minisign tool, and a stand-in for that release: a
// shell script, padded past the installer's minimum size, that reports how
// it was started, whether the single-instance lock was free and whether the
// update was still recorded as pending.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "account/connect/webrequest/http_test_server.h"
#include "core/json.h"
#include "support/https_peer.h"
#include "support/ipc_client.h"
#include "support/temp_home.h"
#include "updater/minisign_fixture.h"
#include "updater/update_state.h"

namespace quintavo::testing {

// Sets environment variables for the test and restores them as found.
class EnvSettings {
public:
    void set(const std::string& name, const std::string& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~EnvSettings() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class ProgramInstall {
public:
    static constexpr const char* kNewVersion = "0.1.34";

    // The real program, or a small file standing in for it where the
    // updater runs inside the test.
    enum class Program { Real, StandIn };

    explicit ProgramInstall(Program kind = Program::Real)
        : server(ca_.tls()),
          key(home.root() / "keys") {
        std::filesystem::create_directories(folder);
        if (kind == Program::StandIn) {
            write_file(program(), "the running version\n");
        } else {
            // A link, not a copy: the program is large, and the swap only
            // ever renames this name and writes new files beside it.
            std::error_code ec;
            std::filesystem::create_hard_link(program_path(), program(), ec);
            if (ec) std::filesystem::copy_file(program_path(), program());
        }
        original_size = std::filesystem::file_size(program());
        original_inode = inode(program());
        env.set("QUINTAVO_UPDATER_ENDPOINT", server.url("/updates/latest.json"));
        env.set("QUINTAVO_UPDATER_PUBKEY", key.pubkey());
        env.set("QUINTAVO_TEST_RESTART_REPORT", report().string());
        server.route("/updates/latest.json", {204, ""});
    }

    std::filesystem::path program() const { return folder / "quintavo"; }
    std::filesystem::path report() const { return home.root() / "restart-report"; }
    std::filesystem::path download() const { return home.tmp() / (std::string("Quintavo-") + kNewVersion + "-update.exe"); }
    updater::ExecutablePath exe() const { return program(); }
    bool has(std::string_view name) const { return std::filesystem::exists(std::filesystem::symlink_status(folder / name)); }
    // Whether "quintavo" is the very file the test installed.
    bool program_is_original() const { return inode(program()) == original_inode; }
    static ino_t inode(const std::filesystem::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // The stand-in for the new version; `interpreter` other than /bin/sh
    // makes one that cannot be started.
    static std::string release_script(const std::string& interpreter = "/bin/sh") {
        std::string text = "#!" + interpreter + "\n"
                           "lock=\"$XDG_RUNTIME_DIR/Global_QuintavoMainAppMutex_v2.lock\"\n"
                           "if flock -n \"$lock\" true; then state=free; else state=held; fi\n"
                           "if grep -q '\"pending\": true' \"$(dirname \"$0\")/.update_state.json\"; then record=pending; else record=cleared; fi\n"
                           "printf '%s %s %s\\n' \"$#\" \"$state\" \"$record\" >> \"$QUINTAVO_TEST_RESTART_REPORT\"\n"
                           "exit 0\n";
        const std::string line = "#" + std::string(99, 'x') + "\n";
        while (text.size() <= 1'000'100) text += line;
        return text;
    }

    // Writes the release as `path` and offers it from the server, signed
    // by `signer` (the configured key unless another is given).
    std::string offer(const std::filesystem::path& path, const std::string& script = release_script(),
                      const MinisignKey* signer = nullptr) {
        write_file(path, script);
        const std::string signature = (signer ? *signer : key).sign(path);
        manifest_ = Json{{"version", kNewVersion},
                         {"url", server.url("/Quintavo-0.1.34-update.exe")},
                         {"signature", signature}};
        server.route("/updates/latest.json", {200, manifest_.dump(), "application/json"});
        return script;
    }

    // The offer goes on, but after `passing` answers the next one waits
    // until `meanwhile` has run (the client waits for the server then).
    void hold_manifest(std::size_t passing, std::function<void()> meanwhile) {
        ScriptedReply reply{200, manifest_.dump(), "application/json"};
        auto seen = std::make_shared<std::atomic<std::size_t>>(0);
        reply.before_reply = [seen, passing, meanwhile = std::move(meanwhile)] {
            if (seen->fetch_add(1) == passing) meanwhile();
        };
        server.route("/updates/latest.json", reply);
    }

    // A stand-in for a file put in the release's place: large enough to
    // pass as an installer, signed by no one, and it says so when started.
    static std::string tampered_script() {
        std::string text = release_script();
        text.insert(text.find('\n') + 1, "echo tampered >> \"$QUINTAVO_TEST_RESTART_REPORT\"; exit 0\n");
        return text;
    }

    // The state file of an earlier run that downloaded `path`.
    void record_pending(const std::filesystem::path& path) {
        updater::UpdateState state;
        state.pending = true;
        state.version = kNewVersion;
        state.timestamp = updater::unix_seconds_now();
        state.downloaded_file_path = path.string();
        ASSERT_TRUE(updater::save_update_state(exe(), state));
    }
    updater::UpdateState state() const { return updater::load_update_state(exe()).value_or(updater::UpdateState{}); }

    // The lines the started release wrote, once it has written `count`.
    std::vector<std::string> restarts(std::size_t count = 1,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<std::string> lines;
        while (true) {
            lines.clear();
            std::istringstream in(read_file(report()));
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::size_t manifest_requests() const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.target == "/updates/latest.json";
        return n;
    }

    TempHome home;
    Json manifest_;
    std::filesystem::path folder = home.root() / "install";
    std::uintmax_t original_size = 0;
    ino_t original_inode = 0;
    EnvSettings env;

private:
    TrustedTestCa ca_{home.root() / "certs"};

public:
    HttpTestServer server;
    MinisignKey key;
};

}  // namespace quintavo::testing
