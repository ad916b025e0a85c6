// HTTPS through the web-request service: the system's authorities and
// those of the QUINTAVO_CA_FILE setting.
#include <cstdlib>

#include <gtest/gtest.h>

#include "account/connect/webrequest/http_client.h"
#include "account/connect/webrequest/webrequest_service.h"
#include "core/async/runtime.h"
#include "http_test_server.h"
#include "support/temp_home.h"
#include "account/connect/websocket/websocket_test_support.h"

namespace quintavo::testing {
namespace {

// Restores the setting as the test found it.
class CaFileSetting {
public:
    CaFileSetting() {
        // Copied at once, since a later setenv may invalidate the pointer that getenv returned.
        if (const char* v = std::getenv(kName)) saved_ = v;
    }
    // An empty optional means the variable was not set, which is restored by removing it; a
    // variable that was set but empty is put back as empty.
    ~CaFileSetting() {
        if (saved_) ::setenv(kName, saved_->c_str(), 1);
        else ::unsetenv(kName);
    }
    void set(const std::string& value) { ::setenv(kName, value.c_str(), 1); }
    void clear() { ::unsetenv(kName); }

private:
    static constexpr const char* kName = "QUINTAVO_CA_FILE";
    std::optional<std::string> saved_;
};

// One client serves all four requests while the setting changes between them, so the setting must
// take effect per request and not just when the client is built.
TEST(WebRequestTls, TrustsTheSettingsAuthoritiesBesideTheSystems) {
    TempHome home;
    CaFileSetting setting;
    const auto certs = wstest::make_test_certificates(home.root() / "certs");
    HttpTestServer server(TlsFiles{certs.server_cert.string(), certs.server_key.string()});
    server.route("/secure", {200, R"({"sealed":true})"});
    async::Runtime runtime(2);
    const connect::WebRequestService service(std::make_shared<connect::HttpClient>(), connect::WebRequestLimits{std::chrono::seconds(10)});
    auto get = [&] {
        return async::block_on(runtime, service.make_request(server.url("/secure"), "GET", {}, std::nullopt));
    };

    // Cleared first, so that a value from the developer's environment cannot make the test
    // authority known.
    setting.clear();
    auto unknown = get();
    ASSERT_FALSE(unknown.has_value());
    EXPECT_TRUE(unknown.error().starts_with("HTTP request failed: SSL certificate problem")) << unknown.error();

    setting.set(certs.ca.string());
    auto trusted = get();
    ASSERT_TRUE(trusted.has_value()) << trusted.error();
    EXPECT_EQ(*trusted, R"({"sealed":true})");

    // The same address has just been reached successfully; neither the authorities loaded then nor
    // the connection may carry over.
    setting.clear();
    EXPECT_FALSE(get().has_value()) << "trust ends with the setting";

    // A file that cannot be read fails the request; it is not passed over in silence.
    setting.set((home.root() / "no-such.pem").string());
    auto missing = get();
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("HTTP request failed: ")) << missing.error();
    runtime.stop();
}

}  // namespace
}  // namespace quintavo::testing
