// The update check and the re-verification against a loopback HTTPS update
// server, and the manifest rules on their own.
#include "updater/update_check.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/async/runtime.h"
#include "quintavo/version.h"
#include "support/log_capture.h"
#include "update_server_fixture.h"
#include "updater/semver.h"
#include "updater/update_files.h"

namespace quintavo::updater {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedReply;
using testing::kInstallerSize;

// read_manifest answers in two layers: the outer result fails when the text is no usable manifest,
// and the inner optional is empty when the manifest is fine but holds nothing newer than the
// current version. The rows pin both layers, so an equal or older version must come back as a
// success with nothing inside, not as an error.
TEST(ReleaseManifest, ReadsTheOfferedRelease) {
    // The rows are written around a running version of 0.1.33: 0.1.34 is offered, while 0.1.33,
    // 0.1.2 and 0.1.33-rc.1 are not. When kVersion changes, these literals have to change with it.
    const auto current = *parse_semver(kVersion);
    struct Case {
        const char* what;
        Json manifest;
        std::optional<std::string> version;  // none: nothing offered
        std::string url;
    };
    // The "older" row has an empty platforms object and still succeeds, so a missing platform is
    // no error when the version is not newer. "vv0.1.34" shows that more than one leading v is
    // dropped, and by semver order 0.1.33-rc.1 comes before 0.1.33.
    const Case cases[] = {
        {"platforms", {{"version", "0.1.34"}, {"platforms", {{"linux-x86_64", {{"url", "https://h/a.exe"}, {"signature", "s"}}}}}},
         "0.1.34", "https://h/a.exe"},
        {"leading v", {{"version", "vv0.1.34"}, {"url", "https://h/b.exe"}, {"signature", "s"}}, "0.1.34", "https://h/b.exe"},
        {"same version", {{"version", "0.1.33"}, {"url", "https://h/c.exe"}, {"signature", "s"}}, std::nullopt, ""},
        {"older", {{"version", "0.1.2"}, {"platforms", Json::object()}}, std::nullopt, ""},
        {"pre-release of the current", {{"version", "0.1.33-rc.1"}, {"url", "u"}, {"signature", "s"}}, std::nullopt, ""},
        {"offset date", {{"version", "0.1.34"}, {"pub_date", "2026-12-01T10:00:00.5+01:00"}, {"url", "u"}, {"signature", "s"}},
         "0.1.34", "u"},
    };
    for (const auto& c : cases) {
        auto release = read_manifest(c.manifest.dump(), current);
        // The streamed message is evaluated only when the assertion fails, so release.error() is
        // read only when there is an error. The lines below dereference release, which is why this
        // is an ASSERT and not an EXPECT.
        ASSERT_TRUE(release.has_value()) << c.what << ": " << release.error();
        ASSERT_EQ(release->has_value(), c.version.has_value()) << c.what;
        // The comparison above has shown that the inner optional is empty as well, so there is
        // nothing to dereference for this row.
        if (!c.version) continue;
        EXPECT_EQ((*release)->version_text, *c.version) << c.what;
        EXPECT_EQ((*release)->download_url, c.url) << c.what;
    }
}

// The rows leave out or spoil one thing at a time, and the full error text is compared, so a
// change of wording breaks this test. Those about the address, the signature and the platform name
// the newer 0.1.34, because a version that is not newer passes without a matching platform.
TEST(ReleaseManifest, RefusesWhatIsNoManifest) {
    const auto current = *parse_semver(kVersion);
    struct Case {
        Json manifest;
        std::string error;
    };
    // The windows-x86_64 entry is complete and still refused, since linux-x86_64 is the key looked
    // up here. A bad pub_date refuses an otherwise complete manifest, with one text for a value
    // that is no date and another for month 13.
    const Case cases[] = {
        {{{"version", "0.1.34"}, {"signature", "s"}}, "the `url` field was not set on the updater response"},
        {{{"version", "0.1.34"}, {"url", "u"}}, "the `signature` field was not set on the updater response"},
        {{{"version", "0.1.34"}, {"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}},
         "the platform `linux-x86_64` was not found on the response `platforms` object"},
        {{{"version", "0.1.34"}, {"pub_date", "yesterday"}, {"url", "u"}, {"signature", "s"}},
         "invalid value for `pub_date`: premature end of input: yesterday"},
        {{{"version", "0.1.34"}, {"pub_date", "2026-13-01T10:00:00Z"}, {"url", "u"}, {"signature", "s"}},
         "invalid value for `pub_date`: invalid month: 2026-13-01T10:00:00Z"},
        {{{"url", "u"}, {"signature", "s"}}, "missing field `version`"},
        {{{"version", "latest"}, {"url", "u"}, {"signature", "s"}}, "invalid value for `version`: latest"},
        {Json::array({1, 2}), "the release manifest is not a JSON object"},
    };
    for (const auto& c : cases) {
        auto release = read_manifest(c.manifest.dump(), current);
        ASSERT_FALSE(release.has_value()) << c.manifest.dump();
        EXPECT_EQ(release.error(), c.error) << c.manifest.dump();
    }
    // Text that stops in the middle is not valid JSON. It has to come back as a failed result; an
    // exception leaving read_manifest would fail the test.
    EXPECT_FALSE(read_manifest("{\"version\": ", current).has_value());
}

// get_updater judges the endpoint list as a whole and gives its answer directly, not as a task, so
// no runtime is needed here.
TEST(UpdaterSettingsCheck, RefusesEndpointsThatAreNotHttps) {
    struct Case {
        std::vector<std::string> endpoints;
        bool insecure;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {{}, false, "Updater does not have any endpoints set."},
        {{"http://updates.example/latest.json"}, false, "The configured updater endpoint must use a secure protocol like `https`."},
        {{"https://a/latest.json", "ftp://b/latest.json"}, true,
         "The configured updater endpoint must use a secure protocol like `https`."},
        {{"HTTPS://updates.example/latest.json"}, false, ""},
        {{"http://updates.example/latest.json"}, true, ""},
    };
    // An updater cannot be built without a fetch, but these rows are about the settings, so this
    // one finishes at once with an empty response.
    const Fetch fetch = [](FetchRequest) -> async::Task<Result<FetchResponse>> { co_return FetchResponse{}; };
    for (const auto& c : cases) {
        auto updater = get_updater({UpdaterSettings{c.endpoints, "key", c.insecure}, fetch, {}});
        // error is a C string and not null in these rows, so this reads its first character, which
        // is zero for the empty string that marks an accepted row.
        if (*c.error) {
            ASSERT_FALSE(updater.has_value()) << c.endpoints.size();
            EXPECT_EQ(updater.error(), c.error);
        } else {
            EXPECT_TRUE(updater.has_value()) << updater.error();
        }
    }
    // When the source carries an error in place of settings, get_updater passes that text on
    // unchanged.
    EXPECT_EQ(get_updater({tl::make_unexpected(std::string("the updater has no settings")), fetch, {}}).error(),
              "the updater has no settings");
    // Placeholders are replaced both in plain form and percent-encoded, where %7B%7B stands for {{
    // and %7D%7D for }}. The three encoded ones follow each other without a separator, so linux,
    // x86_64 and 0.1.33 run together as linuxx86_640.1.33.
    EXPECT_EQ(fill_endpoint("https://h/{{target}}/{{arch}}/{{current_version}}?t=%7B%7Btarget%7D%7D%7B%7Barch%7D%7D"
                            "%7B%7Bcurrent_version%7D%7D"),
              "https://h/linux/x86_64/0.1.33?t=linuxx86_640.1.33");
}

// Turns the asynchronous check and re-verification into blocking calls: each helper starts a task
// on runtime_ and waits for its result. The server, the signing key and the folders belong to the
// base fixture.
class UpdateCheck : public testing::UpdateServerTest {
protected:
    // Members of a base class are destroyed after those of the derived class, so http_ would
    // outlive runtime_ if left alone. Letting go of it here happens while the runtime still works;
    // only then is the runtime stopped.
    ~UpdateCheck() override {
        http_.reset();
        runtime_.stop();
    }
    // The prefix "no updater: " lets a failing test tell refused settings from a check that ran
    // and failed.
    Result<std::optional<Release>> check(UpdaterSource s) {
        auto updater = get_updater(s);
        if (!updater) return tl::make_unexpected("no updater: " + updater.error());
        return async::block_on(runtime_, check_for_update(std::move(*updater)));
    }
    // Whether the file passed; the bytes that passed are the file's.
    Result<bool> reverify(const fs::path& path, UpdaterSource s) {
        auto verified = async::block_on(runtime_, reverify_update_file(std::move(s), path));
        if (!verified) return tl::make_unexpected(verified.error());
        // reverify_update_file has three outcomes: an error when the file could not be judged, an
        // empty optional when it was refused, and its bytes when it passed. This helper reduces
        // them to an error, false and true.
        if (*verified) {
            EXPECT_EQ(**verified, testing::file_bytes(path));
        }
        return verified->has_value();
    }

    async::Runtime runtime_{2};
};

TEST_F(UpdateCheck, AsksTheServerForTheRelease) {
    const auto file = installer();
    offer("v0.1.34", file);
    auto offered = check(source());
    ASSERT_TRUE(offered.has_value()) << offered.error();
    ASSERT_TRUE(offered->has_value());
    EXPECT_EQ((*offered)->version_text, "0.1.34");
    EXPECT_EQ((*offered)->download_url, server_.url(testing::kInstallerPath));
    EXPECT_EQ((*offered)->signature, file.signature);
    // One request means that the check reads the manifest and leaves the installer alone.
    ASSERT_EQ(server_.requests().size(), 1u);
    const auto request = server_.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, testing::kManifestPath);
    EXPECT_EQ(request.header("Accept"), "application/json");

    // The placeholders are filled in before the request.
    auto with_placeholders = source();
    with_placeholders.settings->endpoints = {server_.url("/updates/{{target}}/{{arch}}/{{current_version}}.json")};
    // Only the filled-in path has a route, so the quiet 204 answer proves the replacement: a
    // request with the braces left in would not reach it. A 204 is a success with nothing offered.
    server_.route("/updates/linux/x86_64/0.1.33.json", {204, ""});
    auto none = check(with_placeholders);
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_FALSE(none->has_value());
}

// ok stands for the outer result and offered for the inner optional, which is looked at only when
// ok is true. No row of the table offers a release; the part after the loop does.
TEST_F(UpdateCheck, AnswersOfTheServer) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        bool ok;
        bool offered;
        // Compared only for failing rows and only when not empty. The HTML row leaves it empty, so
        // there the failure alone counts.
        std::string error;
    };
    const Case cases[] = {
        {"no content", 204, "", true, false, ""},
        {"not newer", 200, testing::UpdateServerTest::manifest("0.1.33", "https://h/x.exe", "s").dump(), true, false, ""},
        {"server error", 500, "down", false, false, "the update server answered with status 500"},
        {"not a manifest", 200, "<html>", false, false, ""},
    };
    for (const auto& c : cases) {
        server_.route(testing::kManifestPath, {c.status, c.body, "application/json"});
        auto result = check(source());
        ASSERT_EQ(result.has_value(), c.ok) << c.what << ": " << (result ? "" : result.error());
        if (c.ok) {
            EXPECT_EQ(result->has_value(), c.offered) << c.what;
        } else if (!c.error.empty()) {
            EXPECT_EQ(result.error(), c.error) << c.what;
        }
    }

    // A failing endpoint is passed over for the next one.
    offer("0.1.34", installer());
    auto two = source();
    // /gone.json has no route in this test, so the offer can only have come from the second
    // endpoint.
    two.settings->endpoints = {server_.url("/gone.json"), server_.url(testing::kManifestPath)};
    auto offered = check(two);
    ASSERT_TRUE(offered.has_value()) << offered.error();
    EXPECT_TRUE(offered->has_value());
}

TEST_F(UpdateCheck, StalledServerEndsInTime) {
    ScriptedReply stall{200, "", "application/json"};
    stall.mode = ScriptedReply::Mode::StallBeforeHead;
    server_.route(testing::kManifestPath, stall);
    UpdaterLimits limits;
    // The server takes the request but does not begin its answer, so this limit is what ends the
    // call. It is short so that the test does not wait long.
    limits.check_timeout = std::chrono::milliseconds(300);
    auto result = check(source(limits));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
}

// Re-verification asks the server again and judges the file against the signature offered at that
// moment, so the offer is set before each call. A refusal is a successful false with one log line;
// an error means that no judgement was reached.
TEST_F(UpdateCheck, ReverifiesADownloadedFile) {
    // The counts below add up over the whole test: none after the file that passes, 1 after the
    // first refusal and 3 after two more.
    testing::LogCapture log;
    // The two sizes sit on either side of the limit: kMinInstallerBytes + 1 passes and
    // kMinInstallerBytes is refused, so an installer has to be larger than the minimum, not equal
    // to it.
    const auto big = installer(kMinInstallerBytes + 1, 1);
    const auto exact = installer(kMinInstallerBytes, 2);
    const auto older = installer(kInstallerSize, 3);
    const auto big_path = home_.tmp() / "big-update.exe";
    const auto exact_path = home_.tmp() / "exact-update.exe";
    const auto older_path = home_.tmp() / "older-update.exe";
    testing::write_file(big_path, big.bytes);
    testing::write_file(exact_path, exact.bytes);
    testing::write_file(older_path, older.bytes);

    offer("0.1.34", big);
    EXPECT_EQ(reverify(big_path, source()).value(), true);
    EXPECT_FALSE(log.contains("❌ Update file re-verification failed"));

    // Exactly 1,000,000 bytes with a valid signature of its own: too small.
    offer("0.1.34", exact);
    EXPECT_EQ(reverify(exact_path, source()).value(), false);
    EXPECT_EQ(log.count("❌ Update file re-verification failed"), 1u);
    // A file of an older release does not match the offered signature.
    offer("0.1.35", big);
    EXPECT_EQ(reverify(older_path, source()).value(), false);
    // Another key than the configured one.
    const testing::MinisignKey other(home_.root() / "keys" / "other");
    // Offer and file are made with the same size and number, so the key is what sets them apart.
    // The next line overwrites the file of the step before.
    offer("0.1.34", installer(kInstallerSize, 1, &other));
    testing::write_file(older_path, installer(kInstallerSize, 1).bytes);
    EXPECT_EQ(reverify(older_path, source()).value(), false);
    EXPECT_EQ(log.count("❌ Update file re-verification failed"), 3u);

    struct Case {
        const char* what;
        fs::path path;
        int status;
        std::string error_start;
    };
    // The missing-file row gets an empty 200 answer, which is no manifest, yet the expected error
    // is about the file: an unreadable file is reported ahead of a failed check.
    const Case errors[] = {
        {"missing file", home_.tmp() / "none.exe", 200, "Failed to read update file: "},
        {"nothing offered", big_path, 204, "No update available for verification"},
        {"check fails", big_path, 500, "Update check failed: the update server answered with status 500"},
    };
    for (const auto& c : errors) {
        server_.route(testing::kManifestPath, {c.status, "", "application/json"});
        auto result = reverify(c.path, source());
        ASSERT_FALSE(result.has_value()) << c.what;
        // rfind with position 0 can match only at the very start, so this tests for a prefix and
        // leaves the rest of the message open.
        EXPECT_EQ(result.error().rfind(c.error_start, 0), 0u) << c.what << ": " << result.error();
    }
    // The settings are present but their list is empty, so the refusal comes from get_updater, and
    // re-verification puts its own prefix before that text.
    auto no_settings = source();
    no_settings.settings->endpoints.clear();
    EXPECT_EQ(reverify(big_path, no_settings).error(), "Failed to get updater: Updater does not have any endpoints set.");
}

// The signature binds bytes, not a version: a trusted comment that names
// another version than the offered one (as "version:V" or in minisign's own
// "file:Quintavo-V-update.exe") is refused, so an older signed build cannot
// be offered as a newer one; a comment naming no version binds none.
TEST_F(UpdateCheck, ASignatureForAnotherVersionIsRefused) {
    const auto file = home_.tmp() / "Quintavo-0.1.34-update.exe";
    const auto bytes = installer().bytes;
    testing::write_file(file, bytes);
    struct Case {
        std::string comment;
        bool passes;
    };
    // Quintavo-0.1.30-setup.exe passes although it contains another version, because only the
    // -update.exe form counts as naming one. The same version in Quintavo-0.1.30-update.exe is
    // refused.
    const Case cases[] = {
        {"timestamp:1797414228\tfile:Quintavo-setup.exe\thashed", true},
        {"timestamp:1797414228", true},
        {"version:0.1.34\tfile:Quintavo-setup.exe", true},
        {"timestamp:1797414228\tfile:Quintavo-0.1.30-setup.exe\thashed", true},
        {"timestamp:1797414228\tfile:Quintavo-0.1.30-update.exe\thashed", false},
        {"timestamp:1797414228\tfile:Quintavo-0.1.34-update.exe\thashed", true},
        {"timestamp:1797414228\tversion:0.1.30", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        const auto signed_copy = home_.root() / "release" / "signed.exe";
        testing::write_file(signed_copy, bytes);
        // The bytes and the key are the same for every row, so only the comment can turn the
        // answer to false.
        offer("0.1.34", {bytes, key_.sign(signed_copy, false, c.comment)});
        EXPECT_EQ(reverify(file, source()).value(), c.passes);
    }
}

// The manifest is not taken over plain http once the endpoint is https,
// whatever the server redirects to.
TEST_F(UpdateCheck, ARedirectFromHttpsToHttpForTheManifestIsRefused) {
    // This http server holds a complete manifest with a valid signature. If the redirect were
    // followed, the check would succeed and the test would notice.
    testing::HttpTestServer plain;
    const auto file = installer();
    plain.route(testing::kManifestPath,
                {200, manifest("0.1.34", server_.url(testing::kInstallerPath), file.signature).dump(), "application/json"});
    ScriptedReply moved{302, "", "text/plain"};
    moved.location = plain.url(testing::kManifestPath);
    server_.route(testing::kManifestPath, moved);

    auto offered = check(source());
    ASSERT_FALSE(offered) << "an offer came over http";
    // No request at all may arrive here: the redirect is refused before the http address is
    // contacted, not after its answer was read.
    EXPECT_EQ(plain.requests().size(), 0u);

    // A redirect that stays on https is followed.
    server_.route("/moved.json", {200, manifest("0.1.34", server_.url(testing::kInstallerPath), file.signature).dump(),
                                  "application/json"});
    // The same 302 reply now points to https, which shows that the scheme was refused above and
    // not the redirect.
    moved.location = server_.url("/moved.json");
    server_.route(testing::kManifestPath, moved);
    auto followed = check(source());
    ASSERT_TRUE(followed) << followed.error();
    ASSERT_TRUE(*followed);
    EXPECT_EQ((*followed)->version_text, "0.1.34");
}

// Finding nothing is a success with an empty optional, hence value() before the comparison with
// nullopt.
TEST_F(UpdateCheck, FindsTheDownloadOfAVersion) {
    const ExecutablePath exe = exe_path();
    EXPECT_EQ(find_update_file_for_version(exe, "0.1.34").value(), std::nullopt);
    // "Updater" with a capital does not count; neither does another version.
    testing::write_file(home_.tmp() / "Quintavo-Updater-0.1.34" / "setup" / "update.exe", std::string(kInstallerSize, 'x'));
    testing::write_file(home_.tmp() / "quintavo-updater-0.1.35" / "update.exe", std::string(kInstallerSize, 'x'));
    EXPECT_EQ(find_update_file_for_version(exe, "0.1.34").value(), std::nullopt);
    // The folder name may start with anything before "updater", and the installer may lie one
    // folder deeper.
    const auto found = home_.tmp() / "x-updater-0.1.34" / "inner" / "Quintavo-0.1.34-update.exe";
    // The content is filler without a signature and is returned all the same: finding a file does
    // not verify it.
    testing::write_file(found, std::string(kInstallerSize, 'x'));
    EXPECT_EQ(find_update_file_for_version(exe, "0.1.34").value(), found);
    // Sub-folders of the folders beside the executable count too.
    const auto beside = home_.root() / "app" / "updates" / "updater-0.1.36" / "Quintavo-0.1.36-update.exe";
    testing::write_file(beside, std::string(kInstallerSize, 'x'));
    // Nothing in the temporary folder names 0.1.36, so this hit can only come from the folders
    // beside the executable.
    EXPECT_EQ(find_update_file_for_version(exe, "0.1.36").value(), beside);
}

}  // namespace
}  // namespace quintavo::updater
