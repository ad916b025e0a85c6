#pragma once
// Keys and signatures made by the minisign tool, in the forms the updater
// receives them: base64 of the key file and of the signature file.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace quintavo::testing {

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string to_base64(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// A key pair without a password, made in `folder`.
class MinisignKey {
public:
    explicit MinisignKey(const std::filesystem::path& folder) : pub_(folder / "key.pub"), sec_(folder / "key.sec") {
        std::filesystem::create_directories(folder);
        run("minisign -G -W -p '" + pub_.string() + "' -s '" + sec_.string() + "' > /dev/null");
    }

    // The configured form of the public key.
    std::string pubkey() const { return to_base64(file_bytes(pub_)); }

    // The release's form of a signature of `file`: pre-hashed, or the
    // legacy form over the content itself. Without a trusted comment the
    // tool writes its own, which names the file signed.
    std::string sign(const std::filesystem::path& file, bool legacy = false,
                     const std::string& trusted_comment = "") const {
        const auto sig = file.string() + ".minisig";
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec_.string() + "' -m '" + file.string() +
            "' -x '" + sig + "'" + (trusted_comment.empty() ? "" : " -t '" + trusted_comment + "'") + " > /dev/null");
        return to_base64(file_bytes(sig));
    }

private:
    static void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

    std::filesystem::path pub_;
    std::filesystem::path sec_;
};

}  // namespace quintavo::testing
