// The real executable, started headless on a socket, as scripts drive it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/ipc_client.h"
#include "support/temp_home.h"

namespace quintavo {
namespace {

using testing::IpcClient;
using testing::ProgramProcess;

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(Startup, HeadlessProgramAnswersOnItsSocketAndInitialisesOnce) {
    testing::TempHome home;
    const auto socket = home.root() / "quintavo.sock";
    ProgramProcess program(testing::program_path(), {"--headless", "--ipc", socket.string()}, home.root());
    auto client = IpcClient::connect(socket);
    ASSERT_TRUE(client) << program.output();

    auto reply = client->invoke("Order");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"], "command Order not found");
    // Found and run: a malformed order is refused by its argument reader, a
    // whole one by the command itself, as nothing is connected.
    reply = client->invoke("order", Json{{"params", Json::object()}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"], "invalid args `params` for command `order`: missing field `symbol`") << *reply;
    const Json order = {{"symbol", "BTCUSDT"}, {"side", "buy"}, {"order", "market"}, {"quantity", 1.0}};
    reply = client->invoke("order", Json{{"params", order}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"], "Not connected. Please establish connection first.") << *reply;
    EXPECT_FALSE(reply->contains("result"));

    program.terminate();
    EXPECT_EQ(program.wait(), 0);
    const std::string out = program.output();
    EXPECT_EQ(count_of(out, "Trading platform initialized: true\n"), 1u) << out;
    EXPECT_NE(out.find("❌ WebView2 DEBUG: NOT FOUND at FIXED path: " +
                       (home.local_data() / "Programs/Halvoryn/app/bundles/msedgewebview2.exe").string() + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("🌐 WebView2 DEBUG: No bundled WebView found at FIXED path, will use system WebView2\n"),
              std::string::npos);
}

TEST(Startup, ASecondStartHandsOverAndExitsWithZero) {
    testing::TempHome home;
    const auto socket = home.root() / "quintavo.sock";
    ProgramProcess first(testing::program_path(), {"--headless", "--ipc", socket.string()}, home.root());
    ASSERT_TRUE(IpcClient::connect(socket)) << first.output();

    // The headless first instance has no window to bring to the front.
    ProgramProcess second(testing::program_path(), {"--headless"}, home.root());
    ASSERT_EQ(second.wait(), 0);
    const std::string out = second.output();
    EXPECT_NE(out.find("🔍 Searching for existing Quintavo window to bring to front...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("👀 Looking for windows containing: [\"Quintavo\", \"quintavo\", \"Quin\"]\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Trading platform initialized"), std::string::npos) << out;

    // The first instance is undisturbed.
    auto client = IpcClient::connect(socket);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->invoke("Order"));
}

// The page's socket opens while the application is still being built; a
// termination request from then on is an orderly exit, never the signal's
// default death.
TEST(Startup, ATerminationAsSoonAsTheSocketExistsIsAnOrderlyExit) {
    for (int trial = 0; trial < 8; ++trial) {
        testing::TempHome home;
        const auto socket = home.root() / "quintavo.sock";
        ProgramProcess program(testing::program_path(), {"--headless", "--ipc", socket.string()}, home.root());
        while (!std::filesystem::exists(socket) && program.running())
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        program.terminate();
        EXPECT_EQ(program.wait(), 0) << "trial " << trial << "\n" << program.output();
    }
}

}  // namespace
}  // namespace quintavo
