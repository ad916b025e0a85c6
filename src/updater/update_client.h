#pragma once
// The updater of the desktop framework's updater plug-in: built from the
// plug-in's settings (endpoints and public key), it asks the update server
// for the offered release and downloads and verifies an installer. HTTP goes
// through a fetch function that the caller hands in (the program's HTTP
// client; only http and https are spoken, also after a redirect); every
// request has a time-out and a body limit. The manifest is never taken from
// plain http when the endpoint is https, not even through a redirect.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/task.h"
#include "core/result.h"
#include "updater/semver.h"

namespace quintavo::updater {

inline constexpr const char* kTarget = "linux";
inline constexpr const char* kArch = "x86_64";
inline constexpr const char* kPlatformKey = "linux-x86_64";

struct FetchRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout{30'000};
    std::size_t max_body_bytes = 1u << 20;
    // Each piece of the body as it arrives, with the announced length.
    std::function<void(std::size_t bytes, std::optional<std::uint64_t> announced)> on_chunk;
    // No redirect may lead to another scheme than https.
    bool https_only = false;
};

struct FetchResponse {
    long status = 0;
    std::string body;
};

// A transport failure is the error text.
using Fetch = std::function<async::Task<Result<FetchResponse>>(FetchRequest)>;

// The updater plug-in's settings.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a minisign public-key file
    bool dangerous_insecure_transport_protocol = false;
};

struct UpdaterLimits {
    std::chrono::milliseconds check_timeout{30'000};
    std::size_t max_manifest_bytes = 1u << 20;
    std::chrono::milliseconds download_timeout{30 * 60'000};
    std::size_t max_download_bytes = 512u << 20;
};

// What the updater is made from: the settings as the plug-in read them (or
// why it could not), the transport and the limits.
struct UpdaterSource {
    Result<UpdaterSettings> settings = tl::make_unexpected(std::string("the updater has no settings"));
    Fetch fetch;
    UpdaterLimits limits;
};

struct Updater {
    UpdaterSettings settings;
    Fetch fetch;
    UpdaterLimits limits;
    SemanticVersion current_version;
};

struct Release {
    SemanticVersion version;
    std::string version_text;  // the manifest's version without leading "v"s
    std::string download_url;
    std::string signature;  // base64 of a minisign signature file
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

// "Updater does not have any endpoints set." or "The configured updater
// endpoint must use a secure protocol like `https`."; else the settings'
// own error. Callers prefix "Failed to get updater: ".
[[nodiscard]] Result<Updater> get_updater(const UpdaterSource& source);

// The endpoint with its placeholders filled in.
[[nodiscard]] std::string fill_endpoint(std::string endpoint);

// Reads a release manifest; none when its version is not newer than
// `current`.
[[nodiscard]] Result<std::optional<Release>> read_manifest(std::string_view body, const SemanticVersion& current);

// The offered release, or none for 204 and for a release that is not newer.
// Callers prefix "Update check failed: ".
[[nodiscard]] async::Task<Result<std::optional<Release>>> check_for_update(Updater updater);

// The release's signature over `bytes` with the key (base64 of a minisign
// key file). The signature binds bytes; the manifest chooses the version and
// the address. Where the trusted comment names a version ("version:V", or
// the file "Quintavo-V-update.exe" as minisign's default "file:NAME"
// comment writes it) it must be the offered version, so that an older
// signed build cannot be offered as a newer one. True when it named the
// version; false when it names none (a free comment), which binds nothing.
[[nodiscard]] Result<bool> verify_release_signature(std::string_view bytes, const Release& release,
                                                    std::string_view pubkey);

// GETs the release's installer, calling `on_chunk` for every piece (with the
// announced length) and `on_finish` after the last, then checks its
// signature with the configured key. The whole body, or the error text.
using OnChunk = std::function<void(std::size_t bytes, std::optional<std::uint64_t> announced)>;
using OnFinish = std::function<void()>;
[[nodiscard]] async::Task<Result<std::string>> download_release(Updater updater, Release release, OnChunk on_chunk,
                                                                OnFinish on_finish);

}  // namespace quintavo::updater
