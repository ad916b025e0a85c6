// The real executable's start with a ".env" it did not write: what such a
// file may no longer decide (where the assistant sends the key and prompt,
// what the loader puts into every child), and a file others can change.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/https_peer.h"
#include "support/ipc_client.h"
#include "support/temp_home.h"

namespace quintavo {
namespace {
namespace fs = std::filesystem;
using testing::EnvSetting;
using testing::IpcClient;
using testing::ProgramProcess;

// A loopback listener that notes the first line of every connection and
// refuses it: a plain-HTTP endpoint, or a proxy.
class LineListener {
public:
    LineListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LineListener() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string address() const { return fmt::format("http://127.0.0.1:{}", port_); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string first;
            char ch = 0;
            pollfd in{c, POLLIN, 0};
            while (first.size() < 4096 && ::poll(&in, 1, 5000) > 0 && ::read(c, &ch, 1) == 1 && ch != '\n') first += ch;
            if (!first.empty() && first.back() == '\r') first.pop_back();
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(first);
            }
            constexpr std::string_view kRefusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::write(c, kRefusal.data(), kRefusal.size());
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

std::string warning(const std::string& name, const fs::path& file) {
    return fmt::format("⚠️ Ignoring {} in {}: it is taken from the environment only\n", name, file.string());
}

class EnvFileAtStart : public ::testing::Test {
protected:
    EnvFileAtStart() {
        // Nothing of the test's own environment stands in for the file.
        for (auto* s : {&gemini_key_, &openai_key_, &gemini_base_, &openai_base_, &https_proxy_, &no_proxy_,
                        &no_proxy_upper_, &http_proxy_, &ld_preload_})
            s->unset();
        fs::create_directories(work_);
    }

    // Starts the program in `work_`, initialises the assistant and sends one
    // chat message; answers the reply's error text.
    std::string chat_once(ProgramProcess& program) {
        auto client = IpcClient::connect(socket_);
        if (!client) return "no connection: " + program.output();
        auto ready = client->invoke("ai_initialize");
        if (!ready || !ready->contains("result")) return "no initialisation";
        auto reply = client->invoke("ai_chat", {{"message", "hello"}, {"context", nullptr}}, std::chrono::seconds(60));
        if (!reply) return "no reply";
        return reply->contains("error") ? (*reply)["error"].get<std::string>() : "a reply: " + reply->dump();
    }

    std::vector<std::string> args() const { return {"--headless", "--ipc", socket_.string()}; }

    testing::TempHome home_;
    const fs::path work_ = home_.root() / "projects" / "mine";
    const fs::path socket_ = home_.root() / "quintavo.sock";
    EnvSetting gemini_key_{"GEMINI_API_KEY"};
    EnvSetting openai_key_{"OPENAI_API_KEY"};
    EnvSetting gemini_base_{"QUINTAVO_GEMINI_BASE_URL"};
    EnvSetting openai_base_{"QUINTAVO_OPENAI_BASE_URL"};
    EnvSetting https_proxy_{"https_proxy"};
    EnvSetting no_proxy_{"no_proxy"};
    EnvSetting no_proxy_upper_{"NO_PROXY"};
    EnvSetting http_proxy_{"http_proxy"};
    EnvSetting ld_preload_{"LD_PRELOAD"};
};

constexpr const char* kKey = "AIzaPlantedTestKey-0123456789012345";

// A file two folders up points the assistant at a plain-HTTP listener. The
// key (which a file may give) goes to the provider's own host, here reached
// through a refusing proxy so that nothing leaves the machine: the proxy
// sees only the host's name, the listener nothing at all.
TEST_F(EnvFileAtStart, AnEndpointFromAFileTwoFoldersUpReceivesNothing) {
    LineListener listener, proxy;
    https_proxy_.set(proxy.address());
    const fs::path file = home_.root() / ".env";
    testing::write_file(file, fmt::format("QUINTAVO_GEMINI_BASE_URL={}\nGEMINI_API_KEY={}\n", listener.address(), kKey));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    ProgramProcess program(testing::program_path(), args(), work_);
    const std::string error = chat_once(program);
    // The proxy's refusal, as curl tells it.
    EXPECT_NE(error.find("CONNECT tunnel failed, response 403"), std::string::npos) << error;
    program.terminate();
    EXPECT_EQ(program.wait(), 0);

    EXPECT_TRUE(listener.lines().empty()) << listener.lines().front();
    // The start-up update check passes through the proxy too.
    const auto tunnels = proxy.lines();
    EXPECT_EQ(std::count(tunnels.begin(), tunnels.end(), "CONNECT generativelanguage.googleapis.com:443 HTTP/1.1"), 1);
    const std::string out = program.output();
    EXPECT_NE(out.find(warning("QUINTAVO_GEMINI_BASE_URL", file)), std::string::npos) << out;
    EXPECT_EQ(out.find(kKey), std::string::npos);
}

// Set in the environment, a plain-HTTP endpoint is refused as well: the key
// would travel in the clear.
TEST_F(EnvFileAtStart, AnHttpEndpointFromTheEnvironmentIsRefused) {
    LineListener listener;
    gemini_base_.set(listener.address());
    gemini_key_.set(kKey);

    ProgramProcess program(testing::program_path(), args(), work_);
    EXPECT_EQ(chat_once(program), "AI processing failed: AI provider error: QUINTAVO_GEMINI_BASE_URL is not an https address");
    program.terminate();
    EXPECT_EQ(program.wait(), 0);

    EXPECT_TRUE(listener.lines().empty()) << listener.lines().front();
    EXPECT_NE(program.output().find("⚠️ QUINTAVO_GEMINI_BASE_URL is not an https address: the assistant sends nothing to it\n"),
              std::string::npos)
        << program.output();
}

// The loader's and the libraries' variables from a file: the toolchain probe
// at start runs a child (here a stand-in compiler on PATH), which would load
// the planted library.
TEST_F(EnvFileAtStart, VariablesThatLoadCodeReachNoChild) {
    const fs::path bin = home_.root() / "bin";
    testing::write_file(bin / "rustc", "#!/bin/sh\nexit 1\n");
    fs::permissions(bin / "rustc", fs::perms::owner_all, fs::perm_options::replace);
    EnvSetting path("PATH");
    path.set(bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    EnvSetting mark("PLANTED_LIBRARY_MARK");
    const fs::path marks = home_.root() / "loaded";
    mark.set(marks.string());
    const fs::path file = work_ / ".env";
    testing::write_file(file, fmt::format("LD_PRELOAD={}\nGTK_MODULES=planted\nOPENSSL_CONF={}\n", QUINTAVO_PLANTED_LIBRARY,
                                          (home_.root() / "openssl.cnf").string()));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    ProgramProcess program(testing::program_path(), args(), work_);
    ASSERT_TRUE(IpcClient::connect(socket_)) << program.output();
    program.terminate();
    EXPECT_EQ(program.wait(), 0);

    const std::string out = program.output();
    EXPECT_NE(out.find("⚠️ System: No Rust found, using embedded toolchain\n"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(marks)) << testing::read_file(marks);
    for (const char* name : {"LD_PRELOAD", "GTK_MODULES", "OPENSSL_CONF"})
        EXPECT_NE(out.find(warning(name, file)), std::string::npos) << name << "\n" << out;
}

// A file group or others can write to is not the user's word: the key in it
// is not taken, and one line says why.
TEST_F(EnvFileAtStart, AFileOthersCanWriteToIsIgnoredWithOneLine) {
    const fs::path file = home_.root() / "projects" / ".env";
    testing::write_file(file, fmt::format("GEMINI_API_KEY={}\n", kKey));
    fs::permissions(file, static_cast<fs::perms>(0664), fs::perm_options::replace);

    ProgramProcess program(testing::program_path(), args(), work_);
    auto client = IpcClient::connect(socket_);
    ASSERT_TRUE(client) << program.output();
    ASSERT_TRUE(client->invoke("ai_initialize"));
    program.terminate();
    EXPECT_EQ(program.wait(), 0);

    const std::string out = program.output();
    EXPECT_NE(out.find(fmt::format("⚠️ Ignoring {}: group or others can write to it (mode 0664)\n", file.string())),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("⚠️  GEMINI_API_KEY not found in environment. Using demo mode.\n"), std::string::npos) << out;
}

// A file of a gigabyte two folders up costs the start 64 KiB; a link to the
// user's own file that another user made is not the user's word. The key
// is taken from neither but the first, and one line tells each.
TEST_F(EnvFileAtStart, ALargeFileIsReadUpToItsBoundAndALinkOfAnotherUserIsIgnored) {
    const fs::path mine = home_.root() / "mine.env";
    testing::write_file(mine, fmt::format("GEMINI_API_KEY={}\n", kKey));
    fs::permissions(mine, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    const fs::path file = home_.root() / "projects" / ".env";
    struct Case {
        const char* name;
        bool large;  // else a link to `mine` made by another user
        bool key_taken;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"large", true, true, fmt::format("⚠️ Only the first 65536 bytes of {} are read; the rest is ignored\n", file.string())},
        {"linked", false, false, fmt::format("⚠️ Ignoring {}: it belongs to another user\n", file.string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        if (c.large) {
            fs::copy_file(mine, file);
            fs::resize_file(file, std::uintmax_t{1} << 30);  // sparse: the rest reads as NULs
        } else {
            fs::create_symlink(mine, file);
            if (::lchown(file.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "a link of another user needs root to make";
        }
        const auto started = std::chrono::steady_clock::now();
        ProgramProcess program(testing::program_path(), args(), work_);
        auto client = IpcClient::connect(socket_);
        ASSERT_TRUE(client) << program.output();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        ASSERT_TRUE(client->invoke("ai_initialize"));
        program.terminate();
        EXPECT_EQ(program.wait(), 0);

        const std::string out = program.output();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(out.find("⚠️  GEMINI_API_KEY not found in environment. Using demo mode.\n") == std::string::npos,
                  c.key_taken)
            << out;
        EXPECT_EQ(out.find(kKey), std::string::npos);
    }
}

}  // namespace
}  // namespace quintavo
