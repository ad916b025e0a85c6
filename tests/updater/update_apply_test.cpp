// Applying an update inside the test: the host the commands use (made from
// an application whose updater settings name the loopback HTTPS server),
// an installation folder with a stand-in for the running executable, and
// releases signed with the minisign tool. Only the lock and the exit are the
// test's own, so that the test process neither gives up nor ends anything.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/connect/webrequest/http_client.h"
#include "command/state.h"
#include "framework/app.h"
#include "framework/headless_backend.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "updater/commands.h"
#include "updater/program_install.h"
#include "updater/startup_check.h"
#include "updater/update_apply.h"
#include "updater/update_status.h"

namespace quintavo::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProgramInstall;
using testing::read_file;
using testing::write_file;
using Strings = std::vector<std::string>;

class UpdateApply : public ::testing::Test {
protected:
    UpdateApply() : install(ProgramInstall::Program::StandIn) {
        framework::AppContext context;
        context.plugin_settings["updater"] =
            Json{{"endpoints", Json::array({install.server.url("/updates/latest.json")})}, {"pubkey", install.key.pubkey()}};
        command::AppServices services;
        services.http = std::make_shared<connect::HttpClient>();
        services.executable = install.program();
        framework::Builder builder;
        builder.manage(std::make_shared<command::AppState>(std::move(services)));
        auto built = builder.build(std::move(context), std::make_unique<framework::HeadlessBackend>());
        EXPECT_TRUE(built) << built.error();
        if (built) app = std::move(*built);
    }
    ~UpdateApply() override {
        app.reset();
        runtime.stop();
    }

    UpdaterHost host() {
        UpdaterHost made = updater_host(app->handle());
        made.events = sink;
        made.release_single_instance = [this] { ++releases; };
        made.exit = [this](int code) {
            std::lock_guard lock(mutex);
            exits.push_back(code);
        };
        return made;
    }
    std::vector<int> exit_codes() {
        std::lock_guard lock(mutex);
        return exits;
    }
    template <class T>
    T run(async::Task<T> task) {
        return async::block_on(runtime, std::move(task));
    }
    void record(const std::string& version, const std::optional<fs::path>& file) {
        UpdateState state;
        state.pending = true;
        state.version = version;
        if (file) state.downloaded_file_path = file->string();
        ASSERT_TRUE(save_update_state(install.exe(), state));
    }

    ProgramInstall install;
    async::Runtime runtime{2};
    std::unique_ptr<framework::App> app;
    std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
    std::atomic<int> releases{0};
    std::mutex mutex;
    std::vector<int> exits;  // guarded by mutex
};

TEST_F(UpdateApply, AppliedWithABackupTheRecordClearedAndTheVersionMarkedWithoutRestart) {
    const std::string release = install.offer(install.download());
    record("0.1.34", install.download());

    auto applied = run(apply_update_files(host()));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, "Update applied successfully. Restart to use new version.");
    EXPECT_EQ(read_file(install.program()), release);
    EXPECT_EQ(read_file(install.folder / "quintavo.backup"), "the running version\n");
    EXPECT_FALSE(install.has("quintavo.old"));
    EXPECT_FALSE(fs::exists(install.download()));
    const auto state = install.state();
    EXPECT_FALSE(state.pending);
    EXPECT_EQ(state.applied_versions, Strings{"0.1.34"});
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(releases, 0);
    EXPECT_TRUE(exit_codes().empty());
    EXPECT_TRUE(install.restarts(0, 0ms).empty());
}

TEST_F(UpdateApply, AnEmptyRecordedVersionLeavesTheAppliedVersionsAlone) {
    install.offer(install.download());
    record("", install.download());

    ASSERT_TRUE(run(apply_update_files(host())));
    EXPECT_TRUE(install.state().applied_versions.empty());
    EXPECT_FALSE(install.state().pending);
}

// What a refused or failed verification leaves: the texts of both commands,
// and whether the file is still there.
TEST_F(UpdateApply, ARefusedFileIsDeletedOnlyWhenItIsOursAndTheRecordIsCleared) {
    const testing::MinisignKey stranger(install.home.root() / "stranger");
    struct Case {
        std::string name;
        fs::path file;
        const testing::MinisignKey* signer;
        std::size_t size;  // 0: a full release
        bool stays;
    };
    const std::vector<Case> cases = {
        {"signed by another key", install.download(), &stranger, 0, false},
        {"not ours", install.home.tmp() / "update.exe", &stranger, 0, true},
        {"ours by name, outside the update folders", install.home.root() / "elsewhere" / "Quintavo-0.1.34-update.exe",
         &stranger, 0, true},
        {"exactly the minimum size", install.download(), nullptr, 1'000'000, false},
    };
    for (const bool restart : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (restart ? " (restart)" : " (apply)"));
            std::string script = ProgramInstall::release_script();
            if (c.size) script.resize(c.size, '#');
            install.offer(c.file, script, c.signer);
            record("0.1.34", c.file);

            const std::string error = restart ? run(restart_with_update(host())).error()
                                              : run(apply_update_files(host())).error();
            EXPECT_EQ(error, restart ? "Update file failed final verification"
                                     : "Update file failed verification before applying - update cancelled for security");
            EXPECT_EQ(fs::exists(c.file), c.stays);
            EXPECT_FALSE(install.state().pending);
            EXPECT_EQ(read_file(install.program()), "the running version\n");
            EXPECT_FALSE(install.has("quintavo.backup"));
            fs::remove(c.file);
        }
    }
    EXPECT_EQ(releases, 0);
}

TEST_F(UpdateApply, AnUnreachableServerCancelsTheUpdateWithTheReason) {
    install.offer(install.download());
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restart" : "apply");
        write_file(install.download(), ProgramInstall::release_script());
        record("0.1.34", install.download());
        install.server.route("/updates/latest.json", {500, "down"});

        const std::string error = restart ? run(restart_with_update(host())).error()
                                          : run(apply_update_files(host())).error();
        const std::string prefix = restart ? "Update verification failed: Update check failed: "
                                           : "Update verification error: Update check failed: ";
        EXPECT_TRUE(error.starts_with(prefix)) << error;
        if (!restart) {
            EXPECT_TRUE(error.ends_with(" - update cancelled")) << error;
        }
        EXPECT_FALSE(fs::exists(install.download()));
        EXPECT_FALSE(install.state().pending);
    }
}

TEST_F(UpdateApply, AFileRecordedOutsideTheUpdateFoldersIsLeftWithOneLineAndTheSwapCounts) {
    const fs::path elsewhere = install.home.root() / "elsewhere" / "Quintavo-0.1.34-update.exe";
    const std::string release = install.offer(elsewhere);
    record("0.1.34", elsewhere);
    testing::LogCapture log;

    auto applied = run(apply_update_files(host()));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, "Update applied successfully. Restart to use new version.");
    EXPECT_TRUE(log.contains("⚠️ Update file left in place: " + elsewhere.string() + " is not in an update folder"));
    EXPECT_EQ(read_file(install.program()), release);
    EXPECT_TRUE(fs::exists(elsewhere));
    const auto state = install.state();
    EXPECT_FALSE(state.pending);
    EXPECT_EQ(state.applied_versions, Strings{"0.1.34"});
}

// The bytes verified are the bytes installed: a file changed while the
// verification waits for the server is not what lands as "quintavo".
TEST_F(UpdateApply, AFileChangedAfterItsVerificationIsNotInstalled) {
    const std::string release = install.offer(install.download());
    record("0.1.34", install.download());
    install.hold_manifest(0, [&] { write_file(install.download(), ProgramInstall::tampered_script()); });

    auto applied = run(apply_update_files(host()));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(read_file(install.program()), release);
}

TEST_F(UpdateApply, RestartStartsTheProgramsOwnNameAfterReleasingTheLockAndExitsLater) {
    const std::string release = install.offer(install.download());
    record("0.1.34", install.download());

    const auto started = std::chrono::steady_clock::now();
    auto restarted = run(restart_with_update(host()));
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(install.restarts().size(), 1u);
    EXPECT_TRUE(exit_codes().empty()) << "the exit comes half a second later";
    ASSERT_TRUE(testing::eventually([&] { return !exit_codes().empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(exit_codes(), std::vector<int>{0});
    EXPECT_EQ(read_file(install.program()), release);
}

TEST_F(UpdateApply, StartupCheckClearsAPendingRecordWithoutAFileQuietlyAndAsksTheServer) {
    record("0.1.34", std::nullopt);
    testing::LogCapture log;

    auto checked = run(run_startup_update_check(host()));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, "No updates available - app is up to date");
    EXPECT_FALSE(install.state().pending);
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    EXPECT_TRUE(sink->events().empty());
}

TEST_F(UpdateApply, StartupCheckGoesOnToTheSearchForAnAppliedVersionThatIsNotItsOwn) {
    install.offer(install.home.root() / "signed" / "Quintavo-0.1.34-update.exe");
    ASSERT_TRUE(mark_update_applied(install.exe(), "0.1.34"));

    auto checked = run(run_startup_update_check(host()));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, "New version available");
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(sink->events()[0].name, "update-available");
    EXPECT_EQ(sink->events()[0].payload.dump(), R"({"version":"0.1.34","status":"available"})");
}

TEST_F(UpdateApply, StartupCheckLeavesAFileRecordedOutsideTheUpdateFoldersAndStillFinishes) {
    const fs::path elsewhere = install.home.root() / "elsewhere" / "Quintavo-0.1.34-update.exe";
    const std::string release = install.offer(elsewhere);
    record("0.1.34", elsewhere);
    testing::LogCapture log;

    auto checked = run(run_startup_update_check(host()));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, "Updated and relaunching...");
    EXPECT_EQ(install.restarts(), Strings{"0 free cleared"});
    EXPECT_TRUE(log.contains("⚠️ Update file left in place: " + elsewhere.string() + " is not in an update folder"));
    EXPECT_FALSE(log.contains("❌ Failed to apply update")) << log.lines().size();
    EXPECT_EQ(install.state().applied_versions, Strings{"0.1.34"});
    EXPECT_TRUE(fs::exists(elsewhere));
    ASSERT_TRUE(testing::eventually([&] { return !exit_codes().empty(); }));
    EXPECT_EQ(exit_codes(), std::vector<int>{0});
    EXPECT_EQ(read_file(install.program()), release);
    EXPECT_FALSE(install.state().pending) << "the new process must not apply it again";
}

}  // namespace
}  // namespace quintavo::updater
