// The providers' base addresses: a key goes with every request, so an
// address that is not https is refused once, at construction, and then
// every request fails without sending anything.
#include <functional>
#include <memory>

#include "ai/providers/gemini_provider.h"
#include "ai/providers/openai_provider.h"
#include "provider_fixture.h"

namespace quintavo::testing {
namespace {

class ProviderBaseAddress : public ProviderPeer {
protected:
    struct Provider {
        const char* variable;
        EnvSetting* base;
        EnvSetting* key;
        const char* key_value;
        std::function<std::unique_ptr<ai::AIProvider>(const connect::HttpClient&)> make;
    };
    std::vector<Provider> providers() {
        return {
            {"QUINTAVO_GEMINI_BASE_URL", &gemini_base_, &gemini_key_, "AIzaTestKey-0123456789",
             [](const connect::HttpClient& c) { return std::make_unique<ai::GeminiProvider>(c); }},
            {"QUINTAVO_OPENAI_BASE_URL", &openai_base_, &openai_key_, "sk-test-0123456789",
             [](const connect::HttpClient& c) { return std::make_unique<ai::OpenAIProvider>(c); }},
        };
    }
    HttpTestServer plain_;  // no TLS
};

TEST_F(ProviderBaseAddress, AnAddressThatIsNotHttpsIsRefusedAndNothingIsSent) {
    for (const auto& p : providers()) {
        p.key->set(p.key_value);
        for (const std::string& address : {plain_.url(""), std::string("ftp://127.0.0.1:1"), std::string("127.0.0.1:1"),
                                          std::string("https://")}) {
            SCOPED_TRACE(std::string(p.variable) + "=" + address);
            p.base->set(address);
            LogCapture log;
            auto provider = p.make(client_);
            EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                                       "⚠️ {} is not an https address: the assistant sends nothing to it", p.variable)});
            auto reply = ask(*provider, "hi");
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), fmt::format("{} is not an https address", p.variable));
        }
    }
    EXPECT_TRUE(plain_.requests().empty());
}

TEST_F(ProviderBaseAddress, AnHttpsAddressIsTakenWhateverTheSchemesCase) {
    for (const auto& p : providers()) {
        SCOPED_TRACE(p.variable);
        p.key->set(p.key_value);
        auto address = server_.url("");
        address.replace(0, 5, "HTTPS");
        p.base->set(address);
        LogCapture log;
        auto reply = ask(*p.make(client_), "hi");
        ASSERT_FALSE(reply);  // no route: the peer answers 404
        EXPECT_NE(reply.error().find("API error"), std::string::npos) << reply.error();
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
}  // namespace quintavo::testing
