#pragma once
// A loopback HTTPS update server whose certificate authority only this test
// trusts (through QUINTAVO_CA_FILE), installers signed by the minisign tool,
// and a stand-in executable in the test's own folder.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "account/connect/webrequest/http_client.h"
#include "account/connect/webrequest/http_test_server.h"
#include "core/json.h"
#include "minisign_fixture.h"
#include "support/https_peer.h"
#include "support/temp_home.h"
#include "updater/commands.h"
#include "updater/update_client.h"
#include "updater/updater.h"

namespace quintavo::testing {

inline constexpr const char* kManifestPath = "/updates/latest.json";
inline constexpr const char* kInstallerPath = "/download/Quintavo-setup.exe";
inline constexpr std::size_t kInstallerSize = 1'200'000;

class UpdateServerTest : public ::testing::Test {
protected:
    UpdateServerTest() : server_(tls()) {
        std::filesystem::create_directories(home_.tmp());
        write_file(exe_path(), "running binary");
    }

    TlsFiles tls() const { return ca_.tls(); }
    std::filesystem::path exe_path() const { return home_.root() / "app" / "quintavo"; }
    // Where downloads go: the user's private folder, not the temporary one.
    std::filesystem::path download_path(const std::string& version) const {
        return home_.local_data() / "Quintavo" / "updates" / ("Quintavo-" + version + "-update.exe");
    }

    // An installer of `size` bytes (its content set by `seed`) and its
    // signature by `key`.
    struct Installer {
        std::string bytes;
        std::string signature;
    };
    Installer installer(std::size_t size = kInstallerSize, int seed = 1, const MinisignKey* key = nullptr,
                        bool legacy = false) {
        std::string bytes(size, '\0');
        std::uint32_t x = 2'463'534'242u + static_cast<std::uint32_t>(seed);
        for (auto& c : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        const auto file = home_.root() / "release" / ("installer-" + std::to_string(++serial_) + ".exe");
        write_file(file, bytes);
        // The trusted comment names the file as the server offers it.
        return {bytes, (key ? *key : key_).sign(file, legacy, "timestamp:1797414228\tfile:Quintavo-setup.exe")};
    }

    static Json manifest(const std::string& version, const std::string& url, const std::string& signature) {
        return Json{{"version", version},
                    {"notes", "fixes"},
                    {"pub_date", "2026-12-01T10:00:00Z"},
                    {"platforms", {{"linux-x86_64", {{"signature", signature}, {"url", url}}},
                                   {"windows-x86_64", {{"signature", "x"}, {"url", "https://elsewhere/x.exe"}}}}}};
    }

    // The server offers `version` with the installer at kInstallerPath.
    void offer(const std::string& version, const Installer& file, bool chunked = false) {
        route_manifest(manifest(version, server_.url(kInstallerPath), file.signature));
        ScriptedReply reply{200, file.bytes, "application/octet-stream"};
        reply.chunked = chunked;
        server_.route(kInstallerPath, reply);
    }
    void route_manifest(const Json& body, int status = 200) {
        server_.route(kManifestPath, ScriptedReply{status, body.is_null() ? "" : body.dump(), "application/json"});
    }

    updater::UpdaterSettings settings() const { return {{server_.url(kManifestPath)}, key_.pubkey(), false}; }
    updater::UpdaterSource source(updater::UpdaterLimits limits = {}) const {
        return {settings(), updater::http_fetch(http_), limits};
    }
    updater::UpdaterHost host(EventSinkPtr events, updater::UpdaterLimits limits = {}) const {
        updater::UpdaterHost h;
        h.events = std::move(events);
        h.executable = exe_path();
        h.source = source(limits);
        h.downloads = downloads_;
        return h;
    }

    // The application context with the updater plug-in's settings.
    framework::AppContext context() const {
        framework::AppContext c;
        c.plugin_settings["updater"] =
            Json{{"active", true}, {"dialog", false}, {"endpoints", {server_.url(kManifestPath)}}, {"pubkey", key_.pubkey()}};
        return c;
    }

    std::size_t requests_to(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) n += r.target == path;
        return n;
    }

    TempHome home_;
    TrustedTestCa ca_{home_.root() / "certs"};
    HttpTestServer server_;
    MinisignKey key_{home_.root() / "keys" / "release"};
    std::shared_ptr<connect::HttpClient> http_ = std::make_shared<connect::HttpClient>();
    // The downloads of every host the fixture makes share this gate.
    std::shared_ptr<updater::DownloadGate> downloads_ = std::make_shared<updater::DownloadGate>();
    int serial_ = 0;
};

}  // namespace quintavo::testing
