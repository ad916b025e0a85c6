// The real executable on files a user names: a pipe or a device is refused
// at once and the next command is still answered, a write through links lands
// on the file the system would open (or is refused when a link leads out of
// the workspace), and names the page cannot spell back never reach it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/eventually.h"
#include "support/ipc_client.h"
#include "support/temp_home.h"

namespace quintavo {
namespace {

namespace fs = std::filesystem;
using testing::IpcClient;
using testing::ProgramProcess;
using testing::read_file;
using testing::write_file;

class UserFiles : public ::testing::Test {
protected:
    UserFiles()
        : socket_(home_.root() / "quintavo.sock"),
          program_(testing::program_path(), {"--headless", "--ipc", socket_.string()}, home_.root()),
          client_(IpcClient::connect(socket_)) {}

    ~UserFiles() override {
        program_.terminate();
        (void)program_.wait(std::chrono::seconds(30));
    }

    fs::path root() const { return home_.documents() / "Quintavo" / "trading"; }

    // The answer to `cmd`; a missing answer fails the test.
    Json call(const std::string& cmd, const Json& args = Json::object()) {
        if (!client_) {
            ADD_FAILURE() << "no connection\n" << program_.output();
            return Json();
        }
        auto reply = client_->invoke(cmd, args);
        if (!reply) {
            ADD_FAILURE() << cmd << " got no answer\n" << program_.output();
            return Json();
        }
        return *reply;
    }

    // The error text of the answer, empty when it succeeded.
    std::string error_of(const std::string& cmd, const Json& args) {
        const Json reply = call(cmd, args);
        return reply.contains("error") ? reply["error"].get<std::string>() : std::string();
    }

    testing::TempHome home_;
    fs::path socket_;
    ProgramProcess program_;
    std::optional<IpcClient> client_;
};

// A pipe named as a compiled file used to block a worker for ever while it
// held the strategy service, so that every later compile, execution and
// metadata read hung; a link to /dev/zero filled memory.
TEST_F(UserFiles, CompiledFileCommandsRefuseAPipeAndADeviceAndTheNextCommandIsAnswered) {
    fs::create_directories(root() / "indicators");
    ASSERT_EQ(::mkfifo((root() / "indicators/p.tbc").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root() / "indicators/z.tbc");
    const std::string candles = R"([{"timestamp":1,"open":1,"high":2,"low":0.5,"close":1.5,"volume":10}])";
    for (const std::string name : {"indicators/p.tbc", "indicators/z.tbc"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of("extract_indicator_metadata", {{"tbcPath", name}}),
                  "Failed to extract metadata: Failed to read TBC file: not a regular file");
        EXPECT_EQ(error_of("execute_indicator_with_params", {{"tbcPath", name},
                                                             {"userParameters", Json::object()},
                                                             {"userDisplaySettings", nullptr},
                                                             {"symbol", "EURUSD"},
                                                             {"timeframe", "1m"},
                                                             {"ohlcvData", candles}}),
                  "Failed to read TBC file: not a regular file");
    }
    // A compile takes the strategy service exclusively: it is answered only
    // when no read above still holds it.
    const Json compiled = call("dsl_compile_and_save_rust_code", {{"source", "not a program ("},
                                                                  {"filePath", "indicators/broken.tdsl"}});
    ASSERT_TRUE(compiled.contains("result")) << compiled.dump();
    EXPECT_EQ(compiled["result"]["success"], false) << compiled.dump();
}

// Appending used to open a pipe for writing on the thread that delivers
// commands, which then waited for a reader for ever.
TEST_F(UserFiles, AppendingToAPipeOrADeviceIsRefusedAndTheNextCommandIsAnswered) {
    const fs::path pipe = home_.root() / "notes.txt";
    const fs::path device = home_.root() / "null.txt";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink("/dev/null", device);
    for (const fs::path& path : {pipe, device}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(error_of("append_to_file", {{"path", path.string()}, {"content", "line\n"}}),
                  "Failed to open file " + path.string() + ": not a regular file");
        EXPECT_EQ(call("file_exists", {{"path", path.string()}})["result"], true);
    }
    // A regular file is still appended to, and made when missing.
    const fs::path log = home_.root() / "log.txt";
    for (int i = 0; i < 2; ++i) EXPECT_EQ(call("append_to_file", {{"path", log.string()}, {"content", "a\n"}})["result"], true);
    EXPECT_EQ(read_file(log), "a\na\n");
}

// indicators/deep is a link to lib/x/deep, and g.md there a link to
// ../../strategies/g.md: from its real folder that is lib/strategies/g.md,
// the file the editor shows. Read from the path as spelled it would be the
// unrelated strategies/g.md, which a save used to overwrite.
TEST_F(UserFiles, ASaveThroughARelativeLinkInALinkedFolderWritesTheFileTheEditorShows) {
    write_file(root() / "strategies/g.md", "unrelated strategy");
    write_file(root() / "lib/strategies/g.md", "the linked note");
    fs::create_directories(root() / "lib/x/deep");
    fs::create_directories(root() / "indicators");
    fs::create_symlink("../../strategies/g.md", root() / "lib/x/deep/g.md");
    fs::create_directory_symlink("../lib/x/deep", root() / "indicators/deep");
    const std::string path = "indicators/deep/g.md";

    const Json opened = call("ide_open_file", {{"relativePath", path}});
    ASSERT_TRUE(opened.contains("result")) << opened.dump();
    EXPECT_EQ(opened["result"]["content"], "the linked note");
    ASSERT_TRUE(call("ide_update_content", {{"path", path}, {"content", "edited in the editor"}}).contains("result"));
    EXPECT_EQ(call("ide_save_file", {{"path", path}})["result"], true);
    EXPECT_EQ(read_file(root() / "lib/strategies/g.md"), "edited in the editor");

    EXPECT_EQ(call("fs_update_file", {{"relativePath", path}, {"content", "updated"}})["result"], true);
    EXPECT_EQ(read_file(root() / "lib/strategies/g.md"), "updated");

    EXPECT_EQ(read_file(root() / "strategies/g.md"), "unrelated strategy");
    EXPECT_TRUE(fs::is_symlink(root() / "lib/x/deep/g.md"));
}

// A folder link that leads out of the workspace is refused for every write,
// as a file link is; reading through it stays allowed.
TEST_F(UserFiles, WritesThroughAFolderLinkLeadingOutOfTheWorkspaceAreRefused) {
    const fs::path outside = home_.root() / "outside";
    write_file(outside / "n.md", "outside");
    fs::create_directories(root() / "indicators");
    fs::create_directory_symlink(outside, root() / "indicators/out");
    const std::string refused = "the link indicators/out leads out of the workspace";

    EXPECT_EQ(error_of("fs_update_file", {{"relativePath", "indicators/out/n.md"}, {"content", "x"}}),
              "Failed to update file: " + refused);
    EXPECT_EQ(error_of("fs_create_file", {{"relativePath", "indicators/out/new/m.md"}, {"content", "x"}}),
              "Failed to write file: " + refused);
    EXPECT_EQ(error_of("fs_create_folder", {{"relativePath", "indicators/out/made"}}),
              "Failed to create folder: " + refused);

    const Json opened = call("ide_open_file", {{"relativePath", "indicators/out/n.md"}});
    ASSERT_TRUE(opened.contains("result")) << opened.dump();
    EXPECT_EQ(opened["result"]["content"], "outside");
    ASSERT_TRUE(call("ide_update_content", {{"path", "indicators/out/n.md"}, {"content", "x"}}).contains("result"));
    EXPECT_NE(error_of("ide_save_file", {{"path", "indicators/out/n.md"}}).find(refused), std::string::npos);

    EXPECT_EQ(read_file(outside / "n.md"), "outside");
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_FALSE(fs::exists(outside / "made"));
}

// Two spellings of one file, one of them through a folder link, are two
// buffers but one file: an explicit save writes its own buffer (the user
// asked for it), and the file's other buffer becomes dirty.
TEST_F(UserFiles, TheEditorsWriteLockIsKeyedByTheRealFile) {
    write_file(root() / "lib/deep/k.md", "k0");
    fs::create_directories(root() / "indicators");
    fs::create_directory_symlink("../lib/deep", root() / "indicators/deep");
    const std::string linked = "indicators/deep/k.md", real = "lib/deep/k.md";
    for (const auto& path : {linked, real}) ASSERT_TRUE(call("ide_open_file", {{"relativePath", path}}).contains("result"));
    ASSERT_TRUE(call("ide_update_content", {{"path", linked}, {"content", "older"}}).contains("result"));
    ASSERT_TRUE(call("ide_update_content", {{"path", real}, {"content", "newer"}}).contains("result"));
    EXPECT_EQ(call("ide_save_file", {{"path", real}})["result"], true);
    EXPECT_EQ(read_file(root() / real), "newer");
    EXPECT_EQ(call("ide_is_file_dirty", {{"path", linked}})["result"], true);
    EXPECT_EQ(call("ide_save_file", {{"path", linked}})["result"], true);
    EXPECT_EQ(read_file(root() / real), "older");
    EXPECT_EQ(call("ide_is_file_dirty", {{"path", real}})["result"], true);
}

// "caf\xE9.md" is not UTF-8; the page would get it as "caf\uFFFD.md", the
// name of a second file, and deleting the listed item trashed that one.
TEST_F(UserFiles, NamesThatAreNotUtf8AreNeitherListedNorReportedAndDeletingTheListNeverTouchesThem) {
    const std::string replacement = "caf\xEF\xBF\xBD.md";
    write_file(root() / "strategies/caf\xE9.md", "not UTF-8");
    write_file(root() / "strategies" / replacement, "the second file");
    write_file(root() / "strategies/\xFF/inner.md", "in a folder whose name is not UTF-8");
    write_file(root() / "strategies/plain.md", "plain");

    const Json scanned = call("fs_scan_workspace");
    ASSERT_TRUE(scanned.contains("result")) << scanned.dump();
    std::vector<std::string> listed;
    for (const auto& top : scanned["result"])
        if (top["name"] == "strategies")
            for (const auto& item : top["children"]) listed.push_back(item["path"].get<std::string>());
    EXPECT_EQ(listed, (std::vector<std::string>{"strategies/" + replacement, "strategies/plain.md"}));
    for (const auto& path : listed) EXPECT_EQ(call("fs_delete_item", {{"relativePath", path}})["result"], true) << path;
    EXPECT_EQ(read_file(root() / "strategies/caf\xE9.md"), "not UTF-8");
    EXPECT_EQ(read_file(root() / "strategies/\xFF/inner.md"), "in a folder whose name is not UTF-8");
    EXPECT_FALSE(fs::exists(root() / "strategies" / replacement));
    EXPECT_FALSE(fs::exists(root() / "strategies/plain.md"));

    // The watcher (inotify): a new file so named is not reported; one that
    // follows it is.
    ASSERT_EQ(call("fs_start_watching")["result"], true);
    write_file(root() / "strategies/na\xEFve.md", "");
    write_file(root() / "strategies/after.md", "");
    auto reported = [](const Json& message, const std::string& path) {
        return message["event"] == "file-system-changed" && message["payload"]["path"] == path;
    };
    std::vector<Json> seen(client_->events().begin(), client_->events().end());
    while (std::none_of(seen.begin(), seen.end(), [&](const Json& m) { return reported(m, "strategies/after.md"); })) {
        auto message = client_->receive();
        ASSERT_TRUE(message) << "no event for strategies/after.md\n" << program_.output();
        seen.push_back(*message);
    }
    for (const auto& message : seen) {
        if (message["event"] != "file-system-changed") continue;
        EXPECT_TRUE(reported(message, "strategies/after.md")) << message.dump();
    }
    const std::string line = "⚠️ Left out " + paths::path_to_string(root() / "strategies/na\xEFve.md") +
                             ": its name is not UTF-8, which the page would read as another name";
    EXPECT_TRUE(testing::eventually([&] { return program_.output().find(line) != std::string::npos; },
                                    std::chrono::seconds(30)))
        << program_.output();
}

// Rename, delete and delete-to-trash (the tree's and the assistant's) take
// the item's folder as a write does: through a folder link leading out they
// are refused and nothing outside moves; the link itself is an item like any.
TEST_F(UserFiles, ChangesThroughAFolderLinkLeadingOutOfTheWorkspaceAreRefused) {
    const fs::path outside = home_.root() / "outside";
    write_file(outside / "victim.md", "victim");
    write_file(outside / "sub/inner.md", "inner");
    fs::create_directories(root() / "strategies");
    fs::create_directory_symlink(outside, root() / "strategies/out");
    const std::string refused = "the link strategies/out leads out of the workspace";
    for (const auto& [cmd, args, error] : std::vector<std::tuple<std::string, Json, std::string>>{
             {"fs_rename_item", {{"relativePath", "strategies/out/victim.md"}, {"newName", "v2.md"}},
              "Failed to rename: " + refused},
             {"fs_rename_item", {{"relativePath", "strategies/out/sub"}, {"newName", "s2"}}, "Failed to rename: " + refused},
             {"fs_delete_item", {{"relativePath", "strategies/out/victim.md"}}, "Failed to move to recycle bin: " + refused},
             {"fs_delete_item_to_recycle_bin", {{"relativePath", "strategies/out/sub"}},
              "Failed to move to recycle bin: " + refused},
             {"ai_delete_file", {{"path", "strategies/out/victim.md"}}, "Failed to move to recycle bin: " + refused},
         }) {
        EXPECT_EQ(error_of(cmd, args), error) << cmd << " " << args.dump();
    }
    const auto untouched = [&] {
        EXPECT_EQ(read_file(outside / "victim.md"), "victim");
        EXPECT_EQ(read_file(outside / "sub/inner.md"), "inner");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
    };
    untouched();
    EXPECT_FALSE(fs::exists(home_.local_data() / "Trash/files"));

    EXPECT_EQ(call("fs_rename_item", {{"relativePath", "strategies/out"}, {"newName", "elsewhere"}})["result"], true);
    EXPECT_TRUE(fs::is_symlink(root() / "strategies/elsewhere"));
    EXPECT_EQ(call("ai_delete_file", {{"path", "strategies/elsewhere"}})["result"], true);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "strategies/elsewhere")));
    untouched();
}

// A folder of the workspace swapped again and again for a link to a folder
// outside while an item in it is trashed: whatever each answer says, no
// outside file reaches the trash, the outside folder stays whole, and every
// refusal names the workspace path.
TEST_F(UserFiles, TrashingWhileAFolderIsSwappedForALinkOutNeverMovesAnOutsideFile) {
    const fs::path outside = home_.root() / "outside";
    write_file(outside / "victim.md", "outside");
    const fs::path box = root() / "strategies/box", parked = root() / "strategies/parked";
    write_file(box / "victim.md", "inside");
    // Follows the real folder through its renames.
    const int real = ::open(box.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(real, 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) {
            if (::rename(box.c_str(), parked.c_str()) != 0) continue;
            (void)::symlink(outside.c_str(), box.c_str());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            (void)::unlink(box.c_str());
            (void)::rename(parked.c_str(), box.c_str());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::map<std::string, int> answers;
    for (int i = 0; i < 400; ++i) {
        const int fd = ::openat(real, "victim.md", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "inside", 6), 6);
        ::close(fd);
        const Json reply = call(i % 2 ? "fs_delete_item" : "fs_delete_item_to_recycle_bin",
                                {{"relativePath", "strategies/box/victim.md"}});
        ++answers[reply.contains("error") ? reply["error"].get<std::string>() : "moved"];
    }
    stop = true;
    swapper.join();
    ::close(real);

    EXPECT_EQ(read_file(outside / "victim.md"), "outside");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    std::size_t trashed = 0;
    for (const auto& entry : fs::directory_iterator(home_.local_data() / "Trash/files")) {
        ++trashed;
        EXPECT_EQ(read_file(entry.path()), "inside") << entry.path();
    }
    EXPECT_EQ(trashed, static_cast<std::size_t>(answers["moved"]));
    EXPECT_GT(answers["moved"], 0);
    const std::string absolute = home_.root().string();
    for (const auto& [answer, times] : answers) {
        EXPECT_TRUE(answer == "moved" || answer == "Failed to move to recycle bin: the link strategies/box leads out of the workspace" ||
                    answer == "File or folder does not exist: " + paths::path_to_string(box / "victim.md") ||
                    answer.starts_with("Failed to move to recycle bin: strategies/box/victim.md: "))
            << answer << " (" << times << " times)";
        if (answer.starts_with("Failed")) {
            EXPECT_EQ(answer.find(absolute), std::string::npos) << answer;
        }
    }
}

// An item on another file system than the trash is refused, never copied
// or deleted; the refusal names the workspace path.
TEST_F(UserFiles, AnItemOnAnotherFileSystemThanTheTrashIsRefusedAndStays) {
    const fs::path mounted = root() / "exports";
    fs::create_directories(mounted);
    if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "another file system needs mounting rights: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mounted.string()};
    write_file(mounted / "report.md", "report");
    for (const char* cmd : {"fs_delete_item", "fs_delete_item_to_recycle_bin"})
        EXPECT_EQ(error_of(cmd, {{"relativePath", "exports\\report.md"}}),
                  "Failed to move to recycle bin: exports/report.md lies on another file system than the trash")
            << cmd;
    EXPECT_EQ(read_file(mounted / "report.md"), "report");
    EXPECT_FALSE(fs::exists(home_.local_data() / "Trash/files/report.md"));
}

// The system stops at a NUL: "keep.txt\0.bak" named keep.txt. Each plain
// command answers its own failure and touches nothing.
TEST_F(UserFiles, APathHoldingANulNamesNoFile) {
    const fs::path folder = home_.root() / "plain";
    write_file(folder / "keep.txt", "keep");
    const std::string nul = (folder / "keep.txt").string() + std::string(1, '\0') + ".bak";
    const std::string made = (folder / "made").string() + std::string(1, '\0') + "x";
    const std::string cause = ": Invalid path: it contains a NUL character";
    for (const auto& [cmd, args, answer] : std::vector<std::tuple<std::string, Json, Json>>{
             {"create_directory", {{"path", made}}, {{"result", false}}},
             {"file_exists", {{"path", nul}}, {{"result", false}}},
             {"read_file", {{"path", nul}}, {{"error", "Failed to read file " + nul + cause}}},
             {"append_to_file", {{"path", nul}, {"content", "x"}}, {{"error", "Failed to open file " + nul + cause}}},
             {"prepend_to_file", {{"path", nul}, {"content", "x"}},
              {{"error", "Failed to prepend to file " + nul + cause}}},
             {"delete_file", {{"path", nul}}, {{"result", false}}},
         }) {
        Json reply = call(cmd, args);
        reply.erase("id");
        EXPECT_EQ(reply, answer) << cmd;
    }
    EXPECT_EQ(read_file(folder / "keep.txt"), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// Text cut inside an emoji, as the page's JSON.stringify writes it: the call
// is answered under its id and the half is stored as U+FFFD.
TEST_F(UserFiles, ALoneSurrogateInATextIsAnsweredUnderItsId) {
    fs::create_directories(root() / "strategies");
    ASSERT_TRUE(client_->send_raw(
        R"({"id":41,"cmd":"fs_create_file","args":{"relativePath":"strategies/cut.md","content":"ab\ud83d"}})"
        "\n"));
    const auto answer = client_->receive();
    ASSERT_TRUE(answer) << program_.output();
    EXPECT_EQ((*answer)["id"], 41) << answer->dump();
    EXPECT_TRUE(answer->contains("result")) << answer->dump();
    EXPECT_EQ(read_file(root() / "strategies/cut.md"), "ab\xEF\xBF\xBD");
}

// A local client that sends no line end is answered once its line passes
// the bound and closed; the program stays for the others.
TEST_F(UserFiles, AnEndlessLineIsBoundedAndTheProgramStaysForOtherClients) {
    auto flood = IpcClient::connect(socket_);
    ASSERT_TRUE(flood);
    const std::string chunk(1 << 20, 'x');
    std::size_t sent = 0;
    while (sent < (std::size_t{256} << 20) && flood->send_raw(chunk)) sent += chunk.size();
    EXPECT_LT(sent, std::size_t{256} << 20) << "the program took every byte";
    const auto answer = flood->receive();
    ASSERT_TRUE(answer) << program_.output();
    EXPECT_EQ(answer->dump(), R"({"id":null,"error":"invalid request: a line is longer than 67108864 bytes"})");
    EXPECT_TRUE(flood->closed_by_peer());
    EXPECT_EQ(call("file_exists", {{"path", home_.root().string()}})["result"], true);
    EXPECT_TRUE(program_.running());
}

}  // namespace
}  // namespace quintavo
