// download_update_exe and the other state commands through the dispatcher,
// as the page calls them, against a loopback HTTPS update server; the
// stalled and overlapping downloads on the service with short limits.
#include "updater/update_download.h"

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command/state.h"
#include "core/async/runtime.h"
#include "support/command_app.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "update_server_fixture.h"
#include "updater/update_files.h"
#include "updater/update_state.h"

namespace quintavo::updater {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedReply;
using testing::kInstallerPath;
using testing::kInstallerSize;

// The percentage is rounded down, so 999 of 1,000 gives 99, and it is not capped at 100: 1,500 of
// 1,000 gives 150. An unknown length gives 0.
TEST(DownloadProgress, PercentOfTheAnnouncedLength) {
    EXPECT_EQ(download_percent(500, 1'000), 50u);
    EXPECT_EQ(download_percent(999, 1'000), 99u);
    EXPECT_EQ(download_percent(1'500, 1'000), 150u);
    EXPECT_EQ(download_percent(1'500, std::nullopt), 0u);
    EXPECT_EQ(download_percent(0, 0), 0u);
    // An announced length of zero must not lead to a division by zero. Bytes received against it
    // give the largest 32-bit value, while 0 of 0 above gives 0.
    EXPECT_EQ(download_percent(5, 0), 4'294'967'295u);
    // 2^62 times 100 is 25 times 2^64, which would wrap to exactly 0 in 64-bit arithmetic. The
    // result has to stay at the 32-bit maximum instead.
    EXPECT_EQ(download_percent(std::uint64_t{1} << 62, 1), 4'294'967'295u);
}

// Calls the updater commands by name on an app that uses the fixture's http_ and executable path.
// Progress events arrive through a callback that may run on another thread, so progress_ is
// touched only under mutex_.
class DownloadCommand : public testing::UpdateServerTest {
protected:
    DownloadCommand() {
        command::AppServices services;
        services.http = http_;
        services.executable = exe_path();
        commands_.build(std::make_shared<command::AppState>(std::move(services)), context());
        commands_.backend().on_event([this](std::string_view event, const Json& payload) {
            std::lock_guard lock(mutex_);
            // Other events pass through the same callback and are dropped, so the size and order
            // of progress_ speak for the download alone.
            if (event == kDownloadProgressEvent) progress_.push_back(payload);
        });
    }
    // commands_ is declared before mutex_ and progress_ and would be destroyed after them, while
    // its callback uses both. Stopping it here comes before any member is gone.
    ~DownloadCommand() override { commands_.stop(); }

    // One call covers the check, the transfer and the verification, so it is given up to 60
    // seconds.
    testing::CommandApp::Outcome download() { return commands_.call("download_update_exe", Json::object(), std::chrono::seconds(60)); }
    // Returns a copy made under the lock, so a test can walk through it without holding the mutex.
    std::vector<Json> progress() {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    void clear_progress() {
        std::lock_guard lock(mutex_);
        progress_.clear();
    }
    // A state that cannot be loaded reads as a default one. pending is then false as well, so a
    // test that needs to know whether a record was written must look for the file itself.
    UpdateState state() { return load_update_state(exe_path()).value_or(UpdateState{}); }

    testing::CommandApp commands_{register_updater_commands};
    std::mutex mutex_;
    std::vector<Json> progress_;
};

// Follows one update through its whole course: nothing pending, downloaded, recorded, and then
// seen by the other commands, which read the state that the download left behind.
TEST_F(DownloadCommand, DownloadsVerifiesAndRecords) {
    EXPECT_EQ(commands_.call("check_pending_update").value, false);
    EXPECT_EQ(commands_.call("get_pending_update_version").value, "No pending update");

    const auto file = installer();
    offer("v0.1.34", file);
    auto answer = download();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, "Update v0.1.34 downloaded and verified successfully");

    const auto path = download_path("0.1.34");
    EXPECT_EQ(testing::file_bytes(path), file.bytes);
    const auto recorded = state();
    EXPECT_TRUE(recorded.pending);
    EXPECT_EQ(recorded.version, "0.1.34");
    EXPECT_EQ(recorded.downloaded_file_path, path.string());
    // Only a lower bound, with a minute of slack, so a slow run does not fail.
    EXPECT_GE(recorded.timestamp, unix_seconds_now() - 60);

    // Progress per piece, rising, ending with 100 from the finish.
    const auto events = progress();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.back(), 100);
    // i + 1 < size leaves out the last event, which belongs to the finish. Neighbours may be
    // equal, since percentages are rounded down and several pieces can fall on the same one.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_GE(events[i].get<int>(), events[i - 1].get<int>());
    EXPECT_EQ(events[events.size() - 2], 100);  // the last piece completes the announced length

    // Request 0 is the one for the manifest and request 1 the one for the installer. at() throws
    // if the second never came, where [] would read past the end.
    const auto download_request = server_.requests().at(1);
    EXPECT_EQ(download_request.target, kInstallerPath);
    EXPECT_EQ(download_request.header("Accept"), "application/octet-stream");
    EXPECT_TRUE(download_request.header("User-Agent").has_value());

    EXPECT_EQ(commands_.call("check_pending_update").value, true);
    EXPECT_EQ(commands_.call("get_pending_update_version").value, "v0.1.34 (downloaded just now)");
    // Cleanup must leave the installer alone as long as the state is pending, because the recorded
    // path still points to it.
    EXPECT_EQ(commands_.call("cleanup_update_files").value, "Skipping cleanup - pending update exists");
    EXPECT_TRUE(fs::exists(path));
}

// An earlier download is reused only if it is recorded for the offered version, is large enough
// and passes verification again. Reuse shows in three ways: its own answer text, no further
// installer request and no progress events.
TEST_F(DownloadCommand, ReusesAVerifiedEarlierDownload) {
    const auto file = installer();
    offer("0.1.34", file);
    ASSERT_TRUE(download().ok);
    // The flag is cleared so that the check of state().pending further down proves that reuse sets
    // it again.
    ASSERT_TRUE(set_pending_update(exe_path(), false, "0.1.34"));
    // The later counts are compared with this one. Only requests for the installer path are
    // counted, so asking for the manifest again does not disturb them.
    const auto downloads = requests_to(kInstallerPath);
    clear_progress();

    auto again = download();
    ASSERT_TRUE(again.ok) << again.value.dump();
    EXPECT_EQ(again.value, "Update v0.1.34 already downloaded and verified");
    EXPECT_EQ(requests_to(kInstallerPath), downloads);
    EXPECT_TRUE(progress().empty());
    EXPECT_TRUE(state().pending);

    // A recorded file that no longer passes is not reused: the download runs.
    auto tampered = file.bytes;
    // Flipping one bit keeps the size as it was, so only the signature can reveal the change.
    tampered[10] ^= 0x40;
    testing::write_file(download_path("0.1.34"), tampered);
    auto fresh = download();
    ASSERT_TRUE(fresh.ok) << fresh.value.dump();
    EXPECT_EQ(fresh.value, "Update v0.1.34 downloaded and verified successfully");
    EXPECT_EQ(requests_to(kInstallerPath), downloads + 1);
    // The new download has replaced the altered file under the same name.
    EXPECT_EQ(testing::file_bytes(download_path("0.1.34")), file.bytes);

    // A newer release is downloaded beside the old file, which stays.
    offer("0.1.35", installer(kInstallerSize, 5));
    auto newer = download();
    ASSERT_TRUE(newer.ok) << newer.value.dump();
    EXPECT_EQ(newer.value, "Update v0.1.35 downloaded and verified successfully");
    EXPECT_TRUE(fs::exists(download_path("0.1.34")));
    EXPECT_EQ(state().version, "0.1.35");

    // A recorded file of exactly 1,000,000 bytes is not taken for a download.
    const auto before = requests_to(kInstallerPath);
    const auto exact = home_.root() / "dl" / "Quintavo-0.1.35-update.exe";
    testing::write_file(exact, std::string(kMinInstallerBytes, 'x'));
    // This record names the right version but points to the undersized file. The good 0.1.35
    // installer from the step before is not removed here, yet the download runs again, so the
    // recorded path decides what is considered for reuse.
    ASSERT_TRUE(save_update_state(exe_path(), {false, "0.1.35", 0, exact.string(), {}}));
    auto exact_answer = download();
    ASSERT_TRUE(exact_answer.ok) << exact_answer.value.dump();
    EXPECT_EQ(exact_answer.value, "Update v0.1.35 downloaded and verified successfully");
    EXPECT_EQ(requests_to(kInstallerPath), before + 1);
    EXPECT_TRUE(fs::exists(exact));
}

TEST_F(DownloadCommand, ChunkedBodyHasNoPercentUntilTheEnd) {
    // A chunked body announces no length, so download_percent has nothing to divide by and gives 0
    // for each piece. Only the finish reports 100.
    offer("0.1.34", installer(), /*chunked=*/true);
    auto answer = download();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    const auto events = progress();
    ASSERT_GE(events.size(), 2u);
    for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i], 0) << i;
    EXPECT_EQ(events.back(), 100);
}

// In each case the body arrives in full and is refused afterwards. A refusal may leave neither a
// file under the download name nor a pending state.
TEST_F(DownloadCommand, RefusesInstallersThatDoNotVerify) {
    const testing::MinisignKey other(home_.root() / "keys" / "other");
    const auto good = installer();
    auto flipped = good.bytes;
    flipped[flipped.size() / 3] ^= 0x01;
    // Reads the signature file that installer() has just left in the release folder, so it must
    // come after that call. minisign signs the trusted comment separately from the file, so after
    // the edit the file's signature still holds and only the comment's fails.
    auto edited = testing::file_bytes(home_.root() / "release" / "installer-1.exe.minisig");
    // 23 is the length of "file:Quintavo-setup.exe": 5 for "file:" and 18 for the name. If the
    // text were not found, replace would throw for a position past the end.
    edited.replace(edited.find("file:Quintavo-setup.exe"), 23, "file:other.exe");
    // A signature made without a comment of its own names the signed file. The good bytes under
    // this name therefore get a valid signature that speaks of version 0.1.30.
    const auto older_name = home_.root() / "release" / "Quintavo-0.1.30-update.exe";
    testing::write_file(older_name, good.bytes);

    struct Case {
        const char* what;
        std::string body;
        std::string signature;
        std::string error;
    };
    const Case cases[] = {
        {"wrong key", good.bytes, installer(kInstallerSize, 1, &other).signature,
         "Download failed: the signature was made with another key"},
        {"flipped byte", flipped, good.signature, "Download failed: the signature does not match the file"},
        {"edited trusted comment", good.bytes, testing::to_base64(edited),
         "Download failed: the trusted comment's signature does not match"},
        {"signature not base64", good.bytes, "%%%", "Download failed: the signature is not a minisign signature"},
        {"signed as an older release", good.bytes, key_.sign(older_name),
         "Download failed: the signature was made for version 0.1.30, not for the offered version 0.1.34"},
    };
    for (const auto& c : cases) {
        clear_progress();
        route_manifest(manifest("0.1.34", server_.url(kInstallerPath), c.signature));
        server_.route(kInstallerPath, {200, c.body, "application/octet-stream"});
        auto answer = download();
        ASSERT_FALSE(answer.ok) << c.what;
        EXPECT_EQ(answer.value, c.error) << c.what;
        EXPECT_FALSE(fs::exists(download_path("0.1.34"))) << c.what;
        EXPECT_FALSE(state().pending) << c.what;
        // The whole body arrived before the check.
        ASSERT_FALSE(progress().empty()) << c.what;
        // A progress of 100 says only that the bytes have arrived. The command can still fail
        // after it, so success has to be read from the answer.
        EXPECT_EQ(progress().back(), 100) << c.what;
    }
}

// The manifest chooses both the version and the address: an older signed
// release offered as newer under its own file name was applied and run. A
// version the signature names must be the one offered; a comment naming
// none binds nothing, and says so.
TEST_F(DownloadCommand, AnOlderSignedReleaseIsNotTakenForTheOfferedVersion) {
    // The releases share the same bytes and the same key, so the signatures differ only in what
    // their comments say.
    const auto good = installer();
    // Writes the bytes under the given name, because the signature's default comment takes its
    // version from the file name.
    const auto release = [&](const std::string& name) {
        const auto file = home_.root() / "release" / name;
        testing::write_file(file, good.bytes);
        return file;
    };
    const auto older = release("Quintavo-0.1.20-update.exe");
    const auto offered = release("Quintavo-0.1.34-update.exe");
    const std::string refused = "Download failed: the signature was made for version 0.1.20, not for the offered version 0.1.34";
    const std::string unbound =
        "⚠️ The signature of update v0.1.34 names no version: the version is not bound by the signature";
    struct Case {
        const char* what;
        std::string signature;
        std::string path;  // where the manifest says the file is
        std::string error;  // empty: downloaded
        bool says_unbound = false;
    };
    // The third row names the offered version and, in the file name, an older one: a single name
    // that disagrees is enough for a refusal. A leading v is ignored, so version:v0.1.34 matches
    // 0.1.34.
    const Case cases[] = {
        {"minisign's own comment, older, under its own name", key_.sign(older), "/Quintavo-0.1.20-update.exe", refused},
        {"an older version named", key_.sign(older, false, "version:0.1.20"), kInstallerPath, refused},
        {"an older file and the offered version", key_.sign(older, false, "version:0.1.34\tfile:Quintavo-0.1.20-update.exe"),
         kInstallerPath, refused},
        {"minisign's own comment, the offered version", key_.sign(offered), "/Quintavo-0.1.34-update.exe", ""},
        {"the offered version named", key_.sign(offered, false, "version:v0.1.34"), kInstallerPath, ""},
        {"a free comment", good.signature, kInstallerPath, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts without the file and with an empty state. Otherwise an installer
        // accepted in one row could be reused in the next, which would answer "already downloaded"
        // instead of running the download.
        fs::remove(download_path("0.1.34"));
        ASSERT_TRUE(save_update_state(exe_path(), UpdateState{}));
        route_manifest(manifest("0.1.34", server_.url(c.path), c.signature));
        server_.route(c.path, {200, good.bytes, "application/octet-stream"});
        // A capture for each row keeps a warning from one case out of the next.
        testing::LogCapture log;
        auto answer = download();
        if (c.error.empty()) {
            EXPECT_TRUE(answer.ok) << answer.value.dump();
            EXPECT_EQ(answer.value, "Update v0.1.34 downloaded and verified successfully");
        } else {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.value, c.error);
            EXPECT_FALSE(fs::exists(download_path("0.1.34")));
            EXPECT_FALSE(state().pending);
        }
        // Checked both ways: the warning must appear for the free comment and must be absent for
        // the other rows, the refused ones included.
        EXPECT_EQ(log.contains(unbound), c.says_unbound);
    }
}

// Goes through the failures in the order of the steps: the check, the offer, the request for the
// installer, its size and the re-verification. The error that ends the command is the answer the
// caller gets.
TEST_F(DownloadCommand, AnswersTheFailureTexts) {
    // The two sizes meet different limits. One byte below the minimum is stopped as too small;
    // exactly the minimum gets past that test and is refused by the re-verification, which wants
    // more than the minimum, and the stored file is deleted again.
    const auto exact = installer(kMinInstallerBytes, 7);
    const auto small = installer(kMinInstallerBytes - 1, 8);
    const auto good = installer();
    struct Case {
        const char* what;
        // Null in the rows whose status is not 200, where no manifest is served.
        Json manifest;
        int manifest_status;
        ScriptedReply download;
        std::string error;
    };
    // The "not newer" row gives the same text as a 204, so the caller cannot tell the two apart.
    // Status 460 has no standard reason phrase and gets a fixed one, and the file: address is
    // refused for its scheme.
    const Case cases[] = {
        {"nothing offered", nullptr, 204, {}, "No update available"},
        {"not newer", manifest("0.1.33", server_.url(kInstallerPath), good.signature), 200, {}, "No update available"},
        {"check fails", nullptr, 500, {}, "Update check failed: the update server answered with status 500"},
        {"server error on the download", manifest("0.1.34", server_.url(kInstallerPath), good.signature), 200,
         {500, "down"}, "Download failed: `Download request failed with status: 500 Internal Server Error`"},
        {"unknown status", manifest("0.1.34", server_.url(kInstallerPath), good.signature), 200, {460, "odd"},
         "Download failed: `Download request failed with status: 460 <unknown status code>`"},
        {"no web address", manifest("0.1.34", "file:///etc/hostname", good.signature), 200, {},
         "Download failed: the download address must use http or https"},
        {"too small", manifest("0.1.34", server_.url(kInstallerPath), small.signature), 200,
         {200, small.bytes, "application/octet-stream"}, "Downloaded file too small, might be corrupted"},
        {"exactly the minimum", manifest("0.1.34", server_.url(kInstallerPath), exact.signature), 200,
         {200, exact.bytes, "application/octet-stream"},
         "Downloaded update failed re-verification - file deleted for security"},
    };
    for (const auto& c : cases) {
        route_manifest(c.manifest, c.manifest_status);
        server_.route(kInstallerPath, c.download);
        auto answer = download();
        ASSERT_FALSE(answer.ok) << c.what;
        EXPECT_EQ(answer.value, c.error) << c.what;
        EXPECT_FALSE(fs::exists(download_path("0.1.34"))) << c.what;
        // 0.1.33 is looked for because of the "not newer" row, which must not download the version
        // already running.
        EXPECT_FALSE(fs::exists(download_path("0.1.33"))) << c.what;
    }
    EXPECT_FALSE(state().pending);
    // state() also reads as not pending when no record exists, so the file is checked directly: a
    // failure must not write one.
    EXPECT_FALSE(fs::exists(exe_path().parent_path() / ".update_state.json"));
}

TEST_F(DownloadCommand, RecordingFailureKeepsTheFile) {
    offer("0.1.34", installer());
    // The state file's place is taken by a folder: the record cannot be written.
    fs::create_directories(exe_path().parent_path() / ".update_state.json" / "x");
    auto answer = download();
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value.get<std::string>().rfind("Failed to write update state: ", 0), 0u) << answer.value.dump();
    // The installer had passed its checks before the record was tried, so it stays, unlike one
    // that fails re-verification and is deleted.
    EXPECT_TRUE(fs::exists(download_path("0.1.34")));
}

// With nothing pending, cleanup goes by the file name. Both files have the same size and content,
// but the plain update.exe could belong to another program and is left alone.
TEST_F(DownloadCommand, CleanupDeletesOwnInstallers) {
    testing::write_file(home_.tmp() / "Quintavo-0.1.30-update.exe", std::string(kInstallerSize, 'x'));
    testing::write_file(home_.tmp() / "update.exe", std::string(kInstallerSize, 'x'));
    auto answer = commands_.call("cleanup_update_files");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, "Update files cleaned up successfully");
    EXPECT_FALSE(fs::exists(home_.tmp() / "Quintavo-0.1.30-update.exe"));
    EXPECT_TRUE(fs::exists(home_.tmp() / "update.exe"));
}

// The service itself, with limits a test can wait for.
class DownloadService : public testing::UpdateServerTest {
protected:
    // Members of the base go last, so http_ would otherwise outlive the runtime. It is let go
    // first, while the runtime still works.
    ~DownloadService() override {
        http_.reset();
        runtime_.stop();
    }
    // Returns at once with a future, so that a test can have two downloads under way. Both share
    // the downloads_ flag of the fixture.
    std::future<Result<std::string>> start(UpdaterLimits limits = {}) {
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        auto future = promise->get_future();
        // Host and promise are parameters and not captures: a coroutine keeps its parameters in
        // its own frame, while captures live in the lambda object, which is gone when start
        // returns and the task may still be running.
        auto task = [](UpdaterHost host, std::shared_ptr<std::promise<Result<std::string>>> p) -> async::Task<void> {
            p->set_value(co_await run_update_download(std::move(host)));
        };
        runtime_.spawn(task(host(sink_, limits), promise));
        return future;
    }

    std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
    async::Runtime runtime_{2};
};

TEST_F(DownloadService, StalledDownloadEndsAndReleasesTheFlag) {
    testing::LogCapture log;
    const auto file = installer();
    route_manifest(manifest("0.1.34", server_.url(kInstallerPath), file.signature));
    ScriptedReply stall{200, file.bytes.substr(0, 300'000), "application/octet-stream"};
    stall.mode = ScriptedReply::Mode::StallInBody;
    server_.route(kInstallerPath, stall);

    UpdaterLimits limits;
    // Long enough for the second call to find the first one still running, short enough for a test
    // to wait for.
    limits.download_timeout = std::chrono::milliseconds(1'500);
    auto first = start(limits);
    // The second request is the one for the installer, so from here on the first call is in its
    // transfer and holds the flag. Without this wait the other call could win the flag and become
    // the download itself.
    ASSERT_TRUE(server_.wait_for_requests(2));
    // While the first holds the flag a second call answers at once.
    auto second = start(limits).get();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Download already in progress");
    EXPECT_TRUE(log.contains("⚠️ download_update_exe called but download already in progress - ignoring"));
    EXPECT_TRUE(downloads_->in_progress());

    auto ended = first.get();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().rfind("Download failed: ", 0), 0u) << ended.error();
    EXPECT_NE(ended.error().find("timed out"), std::string::npos) << ended.error();
    // The promise is set only after run_update_download has returned, so the flag can be read
    // straight after get().
    EXPECT_FALSE(downloads_->in_progress());
    // The pieces that came were reported below 100, and no finish was.
    const auto events = sink_->named(kDownloadProgressEvent);
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) EXPECT_LT(e.payload.get<int>(), 100);
    EXPECT_FALSE(fs::exists(download_path("0.1.34")));

    // After a failed first call a third runs normally.
    offer("0.1.34", file);
    // The same short limit applies again, now with a server that sends the whole body.
    auto third = start(limits).get();
    ASSERT_TRUE(third.has_value()) << third.error();
    EXPECT_EQ(*third, "Update v0.1.34 downloaded and verified successfully");
}

TEST_F(DownloadService, BodyBeyondTheLimitFails) {
    offer("0.1.34", installer());
    UpdaterLimits limits;
    // One byte less than the body, so the transfer crosses the limit at its very end. The error
    // names the limit, not the size of the body.
    limits.max_download_bytes = kInstallerSize - 1;
    auto answer = start(limits).get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), fmt::format("Download failed: the response body exceeds {} bytes", kInstallerSize - 1));
    EXPECT_FALSE(fs::exists(download_path("0.1.34")));
    EXPECT_FALSE(downloads_->in_progress());
}

TEST_F(DownloadService, AbortedDownloadReleasesTheFlag) {
    const auto file = installer();
    route_manifest(manifest("0.1.34", server_.url(kInstallerPath), file.signature));
    ScriptedReply stall{200, "", "application/octet-stream"};
    stall.mode = ScriptedReply::Mode::StallBeforeHead;
    server_.route(kInstallerPath, stall);
    // start() returns only a future, and this test needs the task's handle to abort it, so it
    // spawns the task on its own and drops the result.
    auto task = [](UpdaterHost host) -> async::Task<void> { (void)co_await run_update_download(std::move(host)); };
    auto handle = runtime_.spawn(task(host(sink_)));
    ASSERT_TRUE(server_.wait_for_requests(2));
    EXPECT_TRUE(downloads_->in_progress());
    handle.abort();
    handle.wait();
    // Read after wait(), when the task has ended. The aborted download stops in the middle of a
    // wait, so the release of the flag cannot depend on reaching the last lines of the function.
    EXPECT_FALSE(downloads_->in_progress());
}

}  // namespace
}  // namespace quintavo::updater
