// Packs the front end into the program:
//   quintavo_asset_packer --assets DIR --icon FILE.ico --out FILE.cpp --page-api A.js B.js ...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sodium.h>

#include "asset_packer/asset_pack.h"

namespace {

// Runs the packing steps in order: parse the arguments, pack the folder, read the page scripts,
// decode the icon, then generate the source and write it out. A step that reports an error ends
// the run through fail, whose result of 1 becomes the exit status.
int fail(const std::string& text) {
    std::fprintf(stderr, "asset packer: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string assets_dir, icon_path, out_path;
    std::vector<std::string> page_api;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last, without a value, fails the i + 1 test and ends up as an unknown
        // argument. When one is repeated, the last value wins.
        if (arg == "--assets" && i + 1 < argc) assets_dir = argv[++i];
        else if (arg == "--icon" && i + 1 < argc) icon_path = argv[++i];
        else if (arg == "--out" && i + 1 < argc) out_path = argv[++i];
        else if (arg == "--page-api") {
            while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) page_api.emplace_back(argv[++i]);
        } else return fail("unknown argument " + arg);
    }
    // Page scripts are not required; without them the generated list has a count of 0.
    if (assets_dir.empty() || icon_path.empty() || out_path.empty())
        return fail("usage: --assets DIR --icon FILE.ico --out FILE.cpp --page-api SCRIPT...");
    // Comes before pack_folder, which hashes scripts with libsodium. A result of 1 means already
    // initialized, so only negatives are errors.
    if (sodium_init() < 0) return fail("libsodium cannot start");

    auto packed = quintavo::tools::pack_folder(assets_dir);
    if (!packed) return fail(packed.error());
    std::vector<std::string> scripts;
    for (const auto& path : page_api) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return fail("cannot read " + path);
        scripts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::ifstream icon_in(icon_path, std::ios::binary);
    if (!icon_in) return fail("cannot read " + icon_path);
    const std::string icon_bytes{std::istreambuf_iterator<char>(icon_in), std::istreambuf_iterator<char>()};
    // An icon directory stores 256 as a zero byte, which decode_ico reads back as 256.
    auto icon = quintavo::tools::decode_ico(icon_bytes, 256);
    if (!icon) return fail(icon_path + ": " + icon.error());

    std::vector<std::string> paths;
    // Keep the order of packed->files: lay_out stores indexes into this list, and generate_source
    // uses them on the files.
    for (const auto& f : packed->files) paths.push_back(f.path);
    const auto source = quintavo::tools::generate_source(*packed, quintavo::tools::lay_out(paths), scripts, *icon);
    const std::string temporary = out_path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << source;
        // Flushing brings out buffered write errors before the rename, so a failed write leaves
        // out_path untouched.
        if (!out.flush()) return fail("cannot write " + temporary);
    }
    // The block above has closed the stream by now.
    if (std::rename(temporary.c_str(), out_path.c_str()) != 0) return fail("cannot write " + out_path);
    return 0;
}
