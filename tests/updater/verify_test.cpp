// Signatures made by the minisign tool, checked by the updater's verifier.
#include "updater/verify.h"

#include <gtest/gtest.h>

#include "minisign_fixture.h"
#include "support/temp_home.h"

namespace quintavo::updater {
namespace {

using testing::file_bytes;
using testing::to_base64;

// Checks verify_minisign against signatures that are produced at run time over a file in a
// temporary home. The fixture writes that file and holds two keys, one that signs and one that
// serves as the wrong key. One test expects both signature forms to be accepted. The other feeds
// in altered data, signatures and keys and compares the exact error text, using the two static
// helpers to edit a signature's trusted comment.
class MinisignVerify : public ::testing::Test {
protected:
    // The member initializers have already run here, so file_ has its path. The content is 100,007
    // bytes.
    MinisignVerify() {
        std::string content(100'000, 'q');
        content.append("installer");
        testing::write_file(file_, content);
    }

    // The signature file's text with its trusted comment replaced.
    static std::string with_comment(const std::string& signature, const std::string& comment) {
        // The search starts at the first newline because "untrusted comment: " on the first line
        // also contains the searched text. 17 is the length of "trusted comment: ", so start is
        // the first character of the comment's value.
        auto text = file_bytes_of(signature);
        const auto start = text.find("trusted comment: ", text.find('\n')) + 17;
        const auto end = text.find('\n', start);
        return to_base64(text.replace(start, end - start, comment));
    }
    // The signature file's text again.
    static std::string file_bytes_of(const std::string& base64) {
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        unsigned value = 0;
        int bits = 0;
        for (char c : base64) {
            const auto at = alphabet.find(c);
            // Padding and line breaks are skipped, not treated as the end.
            if (at == std::string::npos) continue;
            value = (value << 6) | static_cast<unsigned>(at);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out.push_back(static_cast<char>((value >> bits) & 0xFF));
            }
        }
        return out;
    }

    // Must stay the first member: the path and both keys below are initialized from it, in
    // declaration order.
    testing::TempHome home_;
    std::filesystem::path file_ = home_.tmp() / "Quintavo-0.1.34-update.exe";
    testing::MinisignKey key_{home_.root() / "key"};
    testing::MinisignKey other_{home_.root() / "other"};
};

TEST_F(MinisignVerify, AcceptsBothForms) {
    const auto data = file_bytes(file_);
    for (bool legacy : {false, true}) {
        auto ok = verify_minisign(data, key_.sign(file_, legacy), key_.pubkey());
        // The streamed ok.error() is evaluated only when the expectation fails, so it is not read
        // from a successful result.
        EXPECT_TRUE(ok.has_value()) << (legacy ? "legacy: " : "pre-hashed: ") << ok.error();
    }
}

TEST_F(MinisignVerify, RefusesWhatDoesNotHold) {
    const auto data = file_bytes(file_);
    auto flipped = data;
    // Changes one bit in the middle of the file and keeps its length.
    flipped[flipped.size() / 2] ^= 0x01;
    const auto hashed = key_.sign(file_);
    const auto legacy = key_.sign(file_, true);
    struct Case {
        const char* what;
        std::string data, signature, key, reason;
    };
    // Each row spoils one input and leaves the others valid, so the expected reason belongs to
    // that input alone.
    const Case cases[] = {
        {"wrong key", data, hashed, other_.pubkey(), "the signature was made with another key"},
        {"flipped byte, pre-hashed", flipped, hashed, key_.pubkey(), "the signature does not match the file"},
        {"flipped byte, legacy", flipped, legacy, key_.pubkey(), "the signature does not match the file"},
        {"one byte more", data + "x", hashed, key_.pubkey(), "the signature does not match the file"},
        {"edited trusted comment", data, with_comment(hashed, "timestamp:1797414228\tfile:other.exe"), key_.pubkey(),
         "the trusted comment's signature does not match"},
        {"edited trusted comment, legacy", data, with_comment(legacy, "anything"), key_.pubkey(),
         "the trusted comment's signature does not match"},
        {"signature not base64", data, "not base64!", key_.pubkey(), "the signature is not a minisign signature"},
        {"signature of another format", data, to_base64("untrusted comment: x\nAAAA\n"), key_.pubkey(),
         "the signature is not a minisign signature"},
        {"key not base64", data, hashed, "***", "the public key is not a minisign public key"},
        {"key of another format", data, hashed, to_base64("untrusted comment: x\nRWQ=\n"),
         "the public key is not a minisign public key"},
        {"empty key", data, hashed, "", "the public key is not a minisign public key"},
    };
    for (const auto& c : cases) {
        auto result = verify_minisign(c.data, c.signature, c.key);
        // Has to be an ASSERT, since error() below may be read only when there is no value.
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), c.reason) << c.what;
    }
}

}  // namespace
}  // namespace quintavo::updater
