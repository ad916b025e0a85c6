// The real program, installed in a folder of the test's own, finishing an
// update: at its start and through the page's commands, against a loopback
// HTTPS update server and a release signed with the minisign tool.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "account/connect/tcp/broker_server.h"
#include "account/trademanager/storage/history_storage.h"
#include "support/history_shards.h"
#include "support/ipc_client.h"
#include "updater/executable_swap.h"
#include "updater/program_install.h"

namespace quintavo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

bool wait_for_output(ProgramProcess& program, std::string_view text, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (program.output().find(text) == std::string::npos) {
        if (!program.running() || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool executable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) == 0111;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(StartupUpdate, AVerifiedPendingUpdateIsSwappedInStartedWithTheLockFreeAndTheProgramEnds) {
    ProgramInstall install;
    const std::string release = install.offer(install.download());
    install.record_pending(install.download());

    ProgramProcess program(install.program(), {"--headless"}, install.home.root());
    ASSERT_EQ(program.wait(60s), 0) << program.output();
    const std::string out = program.output();
    EXPECT_TRUE(contains(out, "🔓 Releasing single instance mutex before restart...\n")) << out;
    EXPECT_TRUE(contains(out, "✅ Startup update check: Updated and relaunching...\n")) << out;

    // The release ran without arguments while the lock was free, and it
    // found the update no longer pending, so its own check would not swap again.
    EXPECT_EQ(install.restarts(), Strings{"0 free cleared"});
    EXPECT_EQ(read_file(install.program()), release);
    EXPECT_TRUE(executable(install.program()));
    EXPECT_FALSE(install.has("quintavo.backup"));
    EXPECT_FALSE(install.has("quintavo.old"));  // the running file may go on Linux
    EXPECT_FALSE(fs::exists(install.download()));
    const auto state = install.state();
    EXPECT_FALSE(state.pending);
    EXPECT_EQ(state.applied_versions, Strings{"0.1.34"});
    EXPECT_EQ(install.manifest_requests(), 2u) << "the file is verified twice";
}

TEST(StartupUpdate, AReleaseThatCannotStartPutsTheProgramBackKeepsTheUpdatePendingAndRunsTheCheck) {
    ProgramInstall install;
    install.offer(install.download(), ProgramInstall::release_script("/nonexistent/interpreter"));
    install.record_pending(install.download());

    ProgramProcess program(install.program(), {"--headless"}, install.home.root());
    ASSERT_TRUE(wait_for_output(program, "✅ Startup update check: New version available\n")) << program.output();
    EXPECT_TRUE(contains(program.output(),
                         "❌ Failed to apply update: Failed to launch new exe: No such file or directory\n"))
        << program.output();
    EXPECT_TRUE(program.running()) << "no exit is scheduled when the new version does not run";
    EXPECT_TRUE(install.program_is_original());
    EXPECT_FALSE(install.has("quintavo.old"));
    EXPECT_TRUE(fs::exists(install.download()));
    const auto state = install.state();
    EXPECT_TRUE(state.pending);
    EXPECT_EQ(state.version, "0.1.34");
    EXPECT_TRUE(state.applied_versions.empty());
    program.terminate();
    EXPECT_EQ(program.wait(60s), 0) << program.output();
}

TEST(StartupUpdate, AFileSignedByAnotherKeyIsRemovedAndTheUpdateIsOfferedAgain) {
    ProgramInstall install;
    const MinisignKey stranger(install.home.root() / "stranger");
    install.offer(install.download(), ProgramInstall::release_script(), &stranger);
    install.record_pending(install.download());

    ProgramProcess program(install.program(), {"--headless"}, install.home.root());
    ASSERT_TRUE(wait_for_output(program, "✅ Startup update check: New version available\n")) << program.output();
    EXPECT_TRUE(contains(program.output(), "❌ Pending update failed verification - removing...\n")) << program.output();
    EXPECT_FALSE(contains(program.output(), "Releasing single instance mutex")) << program.output();
    EXPECT_TRUE(install.program_is_original());
    EXPECT_FALSE(fs::exists(install.download()));
    EXPECT_FALSE(install.state().pending);
}

TEST(StartupUpdate, AnUnreachableServerRemovesThePendingFileAndFailsTheCheck) {
    ProgramInstall install;
    install.offer(install.download());
    install.record_pending(install.download());
    install.env.set("QUINTAVO_UPDATER_ENDPOINT", "https://127.0.0.1:1/updates/latest.json");

    ProgramProcess program(install.program(), {"--headless"}, install.home.root());
    ASSERT_TRUE(wait_for_output(program, "❌ Startup update check failed: Update check failed: ")) << program.output();
    EXPECT_TRUE(contains(program.output(), "❌ Pending update verification error: Update check failed: "))
        << program.output();
    EXPECT_TRUE(contains(program.output(), " - removing...\n")) << program.output();
    EXPECT_FALSE(fs::exists(install.download()));
    EXPECT_FALSE(install.state().pending);
    EXPECT_TRUE(install.program_is_original());
}

TEST(StartupUpdate, ALeftoverOldFileGoesSilentlyWhenNothingIsPending) {
    ProgramInstall install;
    write_file(install.folder / "quintavo.old", "the version before");

    ProgramProcess program(install.program(), {"--headless"}, install.home.root());
    ASSERT_TRUE(wait_for_output(program, "✅ Startup update check: No updates available - app is up to date\n"))
        << program.output();
    EXPECT_FALSE(install.has("quintavo.old"));
    EXPECT_FALSE(contains(program.output(), "quintavo.old")) << program.output();
    EXPECT_TRUE(install.program_is_original());
}

// A download killed while it was written leaves its partial file in the
// private download folder; the next start removes it, and nothing else
// there (a link under such a name, another file).
TEST(StartupUpdate, APartialDownloadOfAKilledRunIsRemovedAtTheNextStart) {
    ProgramInstall install;
    const fs::path folder = install.home.local_data() / "Quintavo" / "updates";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path partial = folder / ".Quintavo-download-2f1c0b7e-5d3a-4c61-9a7e-0d2b8c4f6a11";
    write_file(partial, std::string(100000, 'p'));
    const fs::path outside = install.home.root() / "outside.bin";
    write_file(outside, "not the program's");
    fs::create_symlink(outside, folder / ".Quintavo-download-link");
    write_file(folder / "notes.txt", "the user's");

    ProgramProcess program(install.program(), {"--headless"}, install.home.root());
    ASSERT_TRUE(wait_for_output(program, "✅ Startup update check: No updates available - app is up to date\n"))
        << program.output();
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
    EXPECT_TRUE(fs::is_symlink(folder / ".Quintavo-download-link"));
    EXPECT_EQ(read_file(outside), "not the program's");
    EXPECT_EQ(read_file(folder / "notes.txt"), "the user's");
    program.terminate();
    EXPECT_EQ(program.wait(), 0);
}

// The bytes verified are the bytes installed: the file is put in the
// release's place while the server holds its answer to the second
// verification, and what lands as "quintavo" and starts is the release.
TEST(StartupUpdate, AFileChangedWhileTheServerHoldsTheSecondAnswerIsNotInstalled) {
    ProgramInstall install;
    const std::string release = install.offer(install.download());
    install.record_pending(install.download());
    install.hold_manifest(1, [&] { write_file(install.download(), ProgramInstall::tampered_script()); });

    ProgramProcess program(install.program(), {"--headless"}, install.home.root());
    ASSERT_EQ(program.wait(60s), 0) << program.output();
    EXPECT_EQ(install.restarts(), Strings{"0 free cleared"});
    EXPECT_EQ(read_file(install.program()), release);
}

// A swap killed after each of its steps (in a child that runs the swap and
// is killed by the step's report) leaves a "quintavo" to start, and that
// start finishes the update.
TEST(StartupUpdate, AKillAtEachStepOfTheSwapLeavesARunnableProgramAndTheNextStartRecovers) {
    using updater::SwapStep;
    struct Case {
        const char* name;
        SwapStep step;
        bool new_in_place;
    };
    const Case cases[] = {
        {"new file written", SwapStep::NewFileWritten, false},
        {"backup kept", SwapStep::BackupKept, false},
        {"old file kept", SwapStep::OldKept, false},
        {"new file in place", SwapStep::NewFileInPlace, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramInstall install;
        const std::string release = install.offer(install.download());
        install.record_pending(install.download());
        const updater::ProgramFiles files{install.program(), install.folder};

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)updater::swap_in_update(files, release, updater::KeepBackup::Yes, [&](SwapStep done) {
                if (done == c.step) ::raise(SIGKILL);
            });
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_TRUE(executable(install.program()));
        EXPECT_EQ(install.program_is_original(), !c.new_in_place);

        ProgramProcess program(install.program(), {"--headless"}, install.home.root());
        ASSERT_EQ(program.wait(60s), 0) << program.output();
        // The new version in place starts as itself, the update still
        // recorded; else the old program applies it and starts the release.
        // (Started by the test, the release sees the test's one argument.)
        EXPECT_EQ(install.restarts(), Strings{c.new_in_place ? "1 free pending" : "0 free cleared"});
        EXPECT_EQ(read_file(install.program()), release);
        if (!c.new_in_place) {
            EXPECT_FALSE(install.state().pending);
            for (const auto& entry : fs::directory_iterator(install.folder))
                EXPECT_FALSE(entry.path().filename().string().starts_with(updater::kSwapTempPrefix)) << entry.path();
        }
    }
}

// Files another account could have put there are never taken: folders
// others can write, folders and files of another user, links out of the
// walked folder (one of them to "/"). The test runs as root, so "another
// user" is a folder or file given to another uid.
TEST(StartupUpdate, FilesPlantedWhereAnotherAccountCanWriteAreNeverTaken) {
    constexpr uid_t kOtherUid = 65534;
    struct Case {
        const char* name;
        // Plants the signed release and answers where.
        std::function<fs::path(ProgramInstall&)> plant;
        // Whether the update is recorded as pending, with that file or
        // without a path (the search of the update folders must find it).
        enum class Record { No, File, WithoutPath } record;
    };
    using Record = Case::Record;
    const auto in_tmp = [](ProgramInstall& i, const char* folder) { return i.home.tmp() / folder / "Quintavo-0.1.34-update.exe"; };
    const std::vector<Case> cases = {
        {"a folder open to everyone",
         [&](ProgramInstall& i) {
             const auto file = in_tmp(i, "Quintavo-updater-0.1.34");
             i.offer(file);
             fs::permissions(file.parent_path(), fs::perms(0777));
             return file;
         },
         Record::No},
        {"a folder of another user",
         [&](ProgramInstall& i) {
             const auto file = in_tmp(i, "Quintavo-updater-0.1.34");
             i.offer(file);
             EXPECT_EQ(::chown(file.parent_path().c_str(), kOtherUid, kOtherUid), 0);
             EXPECT_EQ(::chown(file.c_str(), kOtherUid, kOtherUid), 0);
             return file;
         },
         Record::No},
        {"a link out of the folder, beside a link to the root",
         [&](ProgramInstall& i) {
             const auto outside = i.home.root() / "outside";
             i.offer(outside / "Quintavo-0.1.34-update.exe");
             fs::create_directory_symlink("/", i.home.tmp() / "root-link");
             fs::create_directory_symlink(outside, i.home.tmp() / "Quintavo-updater-0.1.34");
             return i.home.tmp() / "Quintavo-updater-0.1.34" / "Quintavo-0.1.34-update.exe";
         },
         Record::No},
        {"the whole temporary tree searched, with links to the root and out",
         [&](ProgramInstall& i) {
             const auto outside = i.home.root() / "outside";
             i.offer(outside / "Quintavo-0.1.34-update.exe");
             fs::create_directory_symlink("/", i.home.tmp() / "root-link");
             fs::create_directory_symlink(outside, i.home.tmp() / "outside-link");
             return fs::path();
         },
         Record::WithoutPath},
        {"recorded, in a folder open to everyone",
         [&](ProgramInstall& i) {
             const auto file = in_tmp(i, "shared");
             i.offer(file);
             fs::permissions(file.parent_path(), fs::perms(0777));
             return file;
         },
         Record::File},
        {"recorded, a file of another user",
         [&](ProgramInstall& i) {
             i.offer(i.download());
             EXPECT_EQ(::chown(i.download().c_str(), kOtherUid, kOtherUid), 0);
             return i.download();
         },
         Record::File},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramInstall install;
        const fs::path planted = c.plant(install);
        if (c.record == Record::File) install.record_pending(planted);
        if (c.record == Record::WithoutPath) {
            updater::UpdateState state;
            state.pending = true;
            state.version = ProgramInstall::kNewVersion;
            ASSERT_TRUE(updater::save_update_state(install.exe(), state));
        }

        ProgramProcess program(install.program(), {"--headless"}, install.home.root());
        ASSERT_TRUE(wait_for_output(program, "✅ Startup update check: New version available\n")) << program.output();
        EXPECT_FALSE(contains(program.output(), "Releasing single instance mutex")) << program.output();
        if (c.record == Record::File) {
            EXPECT_TRUE(contains(program.output(), "❌ Pending update verification error: Failed to read update file: "))
                << program.output();
        }
        EXPECT_TRUE(install.program_is_original());
        EXPECT_FALSE(install.state().pending);
        EXPECT_TRUE(install.restarts(0, 0ms).empty());
        program.terminate();
        EXPECT_EQ(program.wait(60s), 0) << program.output();
    }
}

// The answer of one command: its result, or {"error": text}.
Json answer(IpcClient& client, const std::string& command) {
    auto reply = client.invoke(command, Json::object(), 60s);
    if (!reply) return Json{{"error", "no reply"}};
    if (reply->contains("result")) return (*reply)["result"];
    return Json{{"error", (*reply)["error"]}};
}

Json status(const std::string& state, const std::string& version, const std::string& details) {
    return Json{{"status", state}, {"version", version}, {"details", details}};
}

TEST(UpdateCommands, StatusApplyAndRestartThroughThePagesCommands) {
    ProgramInstall install;
    const auto socket = install.home.root() / "quintavo.sock";
    ProgramProcess program(install.program(), {"--headless", "--ipc", socket.string()}, install.home.root());
    auto client = IpcClient::connect(socket);
    ASSERT_TRUE(client) << program.output();
    ASSERT_TRUE(wait_for_output(program, "✅ Startup update check: No updates available - app is up to date\n"))
        << program.output();

    // Nothing pending: both commands refuse and touch no file.
    const Json nothing = {{"error", "No pending update to apply"}};
    EXPECT_EQ(answer(*client, "apply_pending_update"), nothing);
    EXPECT_EQ(answer(*client, "restart_with_update"), nothing);
    EXPECT_TRUE(install.program_is_original());
    EXPECT_FALSE(install.has("quintavo.old"));
    EXPECT_FALSE(install.has("quintavo.backup"));

    EXPECT_EQ(answer(*client, "check_update_available_custom"), status("up-to-date", "0.1.33", "App is up to date"));

    // Offered, signed, but downloaded nowhere the updater looks.
    const std::string release = install.offer(install.home.root() / "signed" / "Quintavo-0.1.34-update.exe");
    EXPECT_EQ(answer(*client, "check_update_available_custom"), status("available", "0.1.34", "New version available"));
    EXPECT_EQ(answer(*client, "startup_update_check"), Json("New version available"));
    bool announced = false;
    for (const auto& event : client->events())
        announced |= event == Json{{"event", "update-available"},
                                   {"payload", {{"version", "0.1.34"}, {"status", "available"}}}};
    EXPECT_TRUE(announced) << Json(client->events()).dump();

    // Downloaded into an updater folder of that version: found and recorded.
    const fs::path found = install.home.tmp() / "Quintavo-updater-0.1.34" / "Quintavo-0.1.34-update.exe";
    write_file(found, release);
    EXPECT_EQ(answer(*client, "check_update_available_custom"),
              status("downloaded", "0.1.34", "Update downloaded and ready to install"));
    EXPECT_TRUE(install.state().pending);
    // The record names the file found, so the apply takes it and not the
    // first installer of another walk (here one in the first update folder).
    EXPECT_EQ(install.state().downloaded_file_path, found.string());
    const fs::path decoy = install.home.local_data() / "Quintavo" / "updates" / "Quintavo-0.1.33-update.exe";
    write_file(decoy, std::string(1'200'000, 'x'));
    fs::permissions(decoy.parent_path(), fs::perms::owner_all);
    const std::size_t asked = install.manifest_requests();
    EXPECT_EQ(answer(*client, "check_update_available_custom"),
              status("pending-restart", "Unknown", "v0.1.34 (downloaded just now)"));
    EXPECT_EQ(install.manifest_requests(), asked) << "a pending record answers without the server";

    // Applied without a restart: new version in place, backup of the old.
    EXPECT_EQ(answer(*client, "apply_pending_update"), Json("Update applied successfully. Restart to use new version."));
    EXPECT_EQ(read_file(install.program()), release);
    EXPECT_TRUE(executable(install.program()));
    EXPECT_EQ(fs::file_size(install.folder / "quintavo.backup"), install.original_size);
    EXPECT_FALSE(fs::exists(found));
    auto state = install.state();
    EXPECT_FALSE(state.pending);
    EXPECT_EQ(state.applied_versions, Strings{"0.1.34"});
    EXPECT_TRUE(install.restarts(0).empty());
    EXPECT_TRUE(program.running());
    EXPECT_EQ(answer(*client, "restart_with_update"), nothing);

    // Offered again while this program is another version: the applied
    // entry is stale and goes.
    EXPECT_EQ(answer(*client, "check_update_available_custom"), status("available", "0.1.34", "New version available"));
    EXPECT_TRUE(install.state().applied_versions.empty());

    install.server.route("/updates/latest.json", {500, "down"});
    const Json failed = answer(*client, "check_update_available_custom");
    ASSERT_TRUE(failed.contains("error")) << failed.dump();
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Update check failed: ")) << failed.dump();

    // The start-up check finds the download and records it for the next start.
    install.offer(install.home.root() / "signed" / "Quintavo-0.1.34-update.exe");
    write_file(found, release);
    client->events().clear();
    EXPECT_EQ(answer(*client, "startup_update_check"), Json("Update v0.1.34 ready for restart"));
    EXPECT_EQ(client->events(), (std::vector<Json>{{{"event", "update-download-complete"},
                                                    {"payload", {{"status", "download-complete"}}}}}));
    state = install.state();
    EXPECT_TRUE(state.pending);
    EXPECT_EQ(state.version, "0.1.34");

    // While a download runs, that is the answer, whatever else is known.
    // (The found file goes first, or the download would take it again.)
    fs::remove(found);
    install.server.route("/Quintavo-0.1.34-update.exe",
                         {200, std::string(4096, 'x'), "application/octet-stream", "", false,
                          ScriptedReply::Mode::StallInBody});
    client->send(Json{{"id", 100}, {"cmd", "download_update_exe"}, {"args", Json::object()}});
    const auto download_started = [&] {
        for (const auto& r : install.server.requests())
            if (r.target == "/Quintavo-0.1.34-update.exe") return true;
        return false;
    };
    for (int i = 0; i < 500 && !download_started(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(download_started()) << program.output();
    EXPECT_EQ(answer(*client, "check_update_available_custom"),
              status("downloading", "Downloading...", "Update is currently downloading"));

    program.terminate();
    EXPECT_EQ(program.wait(60s), 0) << program.output();
}

TEST(UpdateCommands, RestartSwapsKeepsABackupStartsTheNewVersionAndEndsAfterTheHistoryIsWritten) {
    ProgramInstall install;
    BrokerServer broker;
    broker.start();
    const auto socket = install.home.root() / "quintavo.sock";
    ProgramProcess program(install.program(), {"--headless", "--ipc", socket.string()}, install.home.root());
    auto client = IpcClient::connect(socket);
    ASSERT_TRUE(client) << program.output();
    ASSERT_TRUE(wait_for_output(program, "✅ Startup update check: ")) << program.output();

    const Json credentials = {{"account_number", "31"}, {"password", "secret"}};
    auto switched = client->invoke("rust_tcp_switch_provider",
                                   {{"providerId", "zephrel"}, {"tcpAddress", broker.address()}, {"credentials", credentials}});
    ASSERT_TRUE(switched && switched->contains("result")) << (switched ? switched->dump() : "no reply") << program.output();
    ASSERT_TRUE(broker.wait_until([](const auto& frames) { return count_of<connect::Login>(frames) == 1; }, 60s))
        << program.output();
    // Closed positions keep arriving through the restart, so some are still
    // on their way to the store when the program is told to end.
    constexpr std::uint64_t kPositions = 10;
    struct Sender {
        std::atomic<bool> sending{true};
        std::thread thread;
        ~Sender() {
            sending = false;
            thread.join();
        }
    } sender;
    sender.thread = std::thread([&] {
        for (std::uint64_t batch = 0; sender.sending; ++batch) {
            broker.send(closed_positions(batch, kPositions));
            std::this_thread::sleep_for(2ms);
        }
    });
    std::size_t seen = 0;
    while (seen < 20) {
        auto message = client->receive();
        ASSERT_TRUE(message) << "history updates seen: " << seen << "\n" << program.output();
        seen += (*message)["event"] == "history_update";
    }

    const std::string release = install.offer(install.download());
    install.record_pending(install.download());
    auto restarted = client->invoke("restart_with_update", Json::object(), 60s);
    ASSERT_TRUE(restarted) << program.output();
    EXPECT_EQ(*restarted, (Json{{"id", 2}, {"result", nullptr}}));
    for (const auto& event : client->events()) seen += event["event"] == "history_update";
    while (auto message = client->receive(10s)) seen += (*message)["event"] == "history_update";
    ASSERT_EQ(program.wait(60s), 0) << program.output();

    // Every batch the page heard of is stored: its positions and its own key.
    EXPECT_GE(stored_keys(history::history_shard_folder()), seen * (kPositions + 1)) << program.output();
    EXPECT_EQ(install.restarts(), Strings{"0 free cleared"});
    EXPECT_EQ(read_file(install.program()), release);
    EXPECT_EQ(fs::file_size(install.folder / "quintavo.backup"), install.original_size);
    EXPECT_FALSE(fs::exists(install.download()));
    EXPECT_EQ(install.state().applied_versions, Strings{"0.1.34"});
    EXPECT_EQ(install.manifest_requests(), 3u) << "verified once by the restart and once by the apply, after the start-up check";
}

// restart_with_update installs what it verified: the file is put in the
// release's place while the server holds its answer to the apply's
// verification.
TEST(UpdateCommands, RestartInstallsTheVerifiedBytesNotAFileChangedMeanwhile) {
    ProgramInstall install;
    const auto socket = install.home.root() / "quintavo.sock";
    ProgramProcess program(install.program(), {"--headless", "--ipc", socket.string()}, install.home.root());
    auto client = IpcClient::connect(socket);
    ASSERT_TRUE(client) << program.output();
    ASSERT_TRUE(wait_for_output(program, "✅ Startup update check: ")) << program.output();

    const std::string release = install.offer(install.download());
    install.record_pending(install.download());
    install.hold_manifest(1, [&] { write_file(install.download(), ProgramInstall::tampered_script()); });
    EXPECT_EQ(answer(*client, "restart_with_update"), Json(nullptr));
    ASSERT_EQ(program.wait(60s), 0) << program.output();
    EXPECT_EQ(install.restarts(), Strings{"0 free cleared"});
    EXPECT_EQ(read_file(install.program()), release);
}

// Overlapping restarts: the second finds the first holding the update and
// refuses; one swap, one launch.
TEST(UpdateCommands, OverlappingRestartsSwapAndLaunchOnce) {
    ProgramInstall install;
    const auto socket = install.home.root() / "quintavo.sock";
    ProgramProcess program(install.program(), {"--headless", "--ipc", socket.string()}, install.home.root());
    auto client = IpcClient::connect(socket);
    ASSERT_TRUE(client) << program.output();
    ASSERT_TRUE(wait_for_output(program, "✅ Startup update check: ")) << program.output();

    install.offer(install.download());
    install.record_pending(install.download());
    std::atomic<bool> second_answered{false};
    install.hold_manifest(0, [&] {
        for (int i = 0; i < 3000 && !second_answered; ++i) std::this_thread::sleep_for(10ms);
    });
    const std::size_t asked = install.manifest_requests();
    client->send(Json{{"id", 100}, {"cmd", "restart_with_update"}, {"args", Json::object()}});
    for (int i = 0; i < 1000 && install.manifest_requests() == asked; ++i) std::this_thread::sleep_for(10ms);
    client->send(Json{{"id", 101}, {"cmd", "restart_with_update"}, {"args", Json::object()}});
    std::optional<Json> second;
    std::optional<Json> first;
    while (auto message = client->receive(60s)) {
        if (message->value("id", 0) == 101) {
            second = message;
            second_answered = true;
        }
        if (message->value("id", 0) == 100) first = message;
        if (first && second) break;
    }
    second_answered = true;
    ASSERT_TRUE(second) << program.output();
    EXPECT_EQ(*second, (Json{{"id", 101}, {"error", "Another update is being applied"}}));
    ASSERT_TRUE(first) << program.output();
    EXPECT_EQ(*first, (Json{{"id", 100}, {"result", nullptr}}));
    ASSERT_EQ(program.wait(60s), 0) << program.output();
    EXPECT_EQ(install.restarts(), Strings{"0 free cleared"});
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(install.restarts(2, 0ms).size(), 1u) << "one launch";
}

// Downloads go to the user's private folder: a name taken first in the
// shared temporary folder, or a temporary folder whose name is not UTF-8,
// no longer makes the download fail.
TEST(UpdateCommands, DownloadsGoToThePrivateFolderWhateverTheTemporaryFolderHolds) {
    struct Case {
        const char* name;
        std::function<void(ProgramInstall&)> prepare;
    };
    const std::vector<Case> cases = {
        {"the name taken by another user",
         [](ProgramInstall& i) {
             fs::create_directories(i.download() / "taken");
             EXPECT_EQ(::chown(i.download().c_str(), 65534, 65534), 0);
             fs::permissions(i.home.tmp(), fs::perms(01777));
         }},
        {"a temporary folder that is not UTF-8",
         [](ProgramInstall& i) {
             const fs::path odd = i.home.root() / "tmp-\xff";
             fs::create_directories(odd);
             i.env.set("TMPDIR", odd.string());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramInstall install;
        const std::string release = install.offer(install.home.root() / "signed" / "Quintavo-0.1.34-update.exe");
        install.server.route("/Quintavo-0.1.34-update.exe", {200, release, "application/octet-stream"});
        c.prepare(install);
        const auto socket = install.home.root() / "quintavo.sock";
        ProgramProcess program(install.program(), {"--headless", "--ipc", socket.string()}, install.home.root());
        auto client = IpcClient::connect(socket);
        ASSERT_TRUE(client) << program.output();

        EXPECT_EQ(answer(*client, "download_update_exe"), Json("Update v0.1.34 downloaded and verified successfully"));
        const fs::path folder = install.home.local_data() / "Quintavo" / "updates";
        EXPECT_EQ(read_file(folder / "Quintavo-0.1.34-update.exe"), release);
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_TRUE(install.state().pending);
        program.terminate();
        EXPECT_EQ(program.wait(60s), 0) << program.output();
    }
}

}  // namespace
}  // namespace quintavo::testing
