// The real executable has a body for every command of the table: a command
// the page can name never answers that it is missing from this build.
#include <string>

#include <gtest/gtest.h>

#include "command/command_table.h"
#include "support/ipc_client.h"
#include "support/temp_home.h"

namespace quintavo {
namespace {

using testing::IpcClient;
using testing::ProgramProcess;

TEST(CommandBodies, EveryCommandOfTheTableIsAnsweredByItsBody) {
    testing::TempHome home;
    const auto socket = home.root() / "quintavo.sock";
    ProgramProcess program(testing::program_path(), {"--headless", "--ipc", socket.string()}, home.root());
    auto client = IpcClient::connect(socket);
    ASSERT_TRUE(client) << program.output();

    std::size_t answered = 0;
    for (const auto& spec : command::command_table()) {
        const std::string name(spec.name);
        // No arguments: the availability check comes before the arguments
        // are read, so a command with a body fails on its arguments instead.
        auto reply = client->invoke(name);
        ASSERT_TRUE(reply) << name << "\n" << program.output();
        if (reply->contains("error")) {
            EXPECT_EQ((*reply)["error"].get<std::string>().find("is not available in this build"), std::string::npos)
                << (*reply)["error"].get<std::string>();
        }
        ++answered;
    }
    EXPECT_EQ(answered, 116u);

    program.terminate();
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << program.output();
}

}  // namespace
}  // namespace quintavo
