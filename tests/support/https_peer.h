#pragma once
// What a loopback HTTPS peer needs from the test: certificates of a test
// authority, and the program trusting only that authority (through
// QUINTAVO_CA_FILE) while the test runs. The server itself is
// account/connect/webrequest/http_test_server's.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "account/connect/webrequest/http_test_server.h"
#include "account/connect/websocket/websocket_test_support.h"

namespace quintavo::testing {

// Sets an environment variable for the test and restores it as found.
class EnvSetting {
public:
    explicit EnvSetting(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) saved_ = v;
    }
    ~EnvSetting() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvSetting(const EnvSetting&) = delete;
    EnvSetting& operator=(const EnvSetting&) = delete;
    void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
    void unset() { ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// The test certificates made in `folder`, their authority the one the
// program trusts until this ends.
class TrustedTestCa {
public:
    explicit TrustedTestCa(const std::filesystem::path& folder) : certs_(wstest::make_test_certificates(folder)) {
        trust();
    }

    // Points QUINTAVO_CA_FILE at the authority again (after a test unset it).
    void trust() { ca_.set(certs_.ca.string()); }
    // The server's certificate and key, for an HttpTestServer.
    TlsFiles tls() const { return {certs_.server_cert.string(), certs_.server_key.string()}; }
    const wstest::TestCertificates& certs() const { return certs_; }

private:
    EnvSetting ca_{"QUINTAVO_CA_FILE"};
    wstest::TestCertificates certs_;
};

}  // namespace quintavo::testing
