#include "updater/update_client.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "quintavo/version.h"
#include "updater/verify.h"

namespace quintavo::updater {
namespace {

std::string user_agent() { return fmt::format("quintavo-framework-updater/{}", kVersion); }

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The scheme of an absolute address with a host, lower-cased; empty when
// the text is no such address.
std::string scheme_of(std::string_view address) {
    auto url = boost::urls::parse_absolute_uri(address);
    if (!url || !url->has_authority() || url->encoded_host().empty()) return {};
    return lower_ascii(url->scheme());
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string reason_phrase(long status) {
    const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
    if (status < 0 || status > 999 || reason == "<unknown-status>") return "<unknown status code>";
    return std::string(reason);
}

bool two_digits(std::string_view s, std::size_t at, int max) {
    if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
        !std::isdigit(static_cast<unsigned char>(s[at + 1])))
        return false;
    return (s[at] - '0') * 10 + (s[at + 1] - '0') <= max;
}

// RFC 3339: 2026-12-16T09:30:00Z, with optional fraction and an offset.
Result<void> check_date_time(std::string_view s) {
    const auto bad = [&](const char* why) { return tl::make_unexpected(fmt::format("{}: {}", why, s)); };
    if (s.size() < 20) return bad("premature end of input");
    for (std::size_t i : {0u, 1u, 2u, 3u})
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return bad("invalid year");
    if (s[4] != '-' || !two_digits(s, 5, 12) || s.substr(5, 2) == "00") return bad("invalid month");
    if (s[7] != '-' || !two_digits(s, 8, 31) || s.substr(8, 2) == "00") return bad("invalid day");
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return bad("invalid separator");
    if (!two_digits(s, 11, 23) || s[13] != ':' || !two_digits(s, 14, 59) || s[16] != ':' || !two_digits(s, 17, 60))
        return bad("invalid time");
    std::size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        const auto start = ++at;
        while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
        if (at == start) return bad("invalid fraction");
    }
    const auto zone = s.substr(at);
    if (zone == "Z" || zone == "z") return {};
    if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && two_digits(zone, 1, 23) && zone[3] == ':' &&
        two_digits(zone, 4, 59))
        return {};
    return bad("invalid offset");
}

Result<std::optional<std::string>> optional_text(const Json& manifest, std::string_view key) {
    const Json* value = find_member(manifest, key);
    if (!value || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return tl::make_unexpected(fmt::format("invalid type for `{}`, expected a string", key));
    return std::optional<std::string>(value->get<std::string>());
}

struct Download {
    std::string url;
    std::string signature;
};

Result<Download> platform_entry(const Json& entry) {
    if (!entry.is_object()) return tl::make_unexpected(std::string("invalid type for a platform entry, expected an object"));
    auto url = optional_text(entry, "url");
    if (!url) return tl::make_unexpected(url.error());
    auto signature = optional_text(entry, "signature");
    if (!signature) return tl::make_unexpected(signature.error());
    if (!*url) return tl::make_unexpected(std::string("missing field `url`"));
    if (!*signature) return tl::make_unexpected(std::string("missing field `signature`"));
    return Download{**url, **signature};
}

// The versions a trusted comment names: "version:V", and the signed file's
// name as minisign writes it by default, "file:Quintavo-V-update.exe".
std::vector<std::string> signed_versions(std::string_view comment) {
    constexpr std::string_view kFilePrefix = "file:Quintavo-", kFileSuffix = "-update.exe", kVersion = "version:";
    std::vector<std::string> named;
    std::string_view rest = comment;
    while (true) {
        const auto end = rest.find('\t');
        const std::string_view part = rest.substr(0, end);
        if (part.starts_with(kVersion)) {
            named.emplace_back(part.substr(kVersion.size()));
        } else if (part.starts_with(kFilePrefix) && part.ends_with(kFileSuffix) &&
                   part.size() > kFilePrefix.size() + kFileSuffix.size()) {
            named.emplace_back(part.substr(kFilePrefix.size(), part.size() - kFilePrefix.size() - kFileSuffix.size()));
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return named;
}

bool is_offered_version(std::string_view named, const Release& release) {
    while (named.starts_with('v')) named.remove_prefix(1);
    if (const auto version = parse_semver(named)) return *version == release.version;
    return named == release.version_text;
}

}  // namespace

Result<bool> verify_release_signature(std::string_view bytes, const Release& release, std::string_view pubkey) {
    std::string comment;
    if (auto verified = verify_minisign(bytes, release.signature, pubkey, &comment); !verified)
        return tl::make_unexpected(std::move(verified.error()));
    // The file's name in the address is the manifest's choice, as the
    // version is: only a version the signature names binds anything.
    const auto named = signed_versions(comment);
    for (const auto& version : named) {
        if (!is_offered_version(version, release))
            return tl::make_unexpected(fmt::format("the signature was made for version {}, not for the offered version {}",
                                                   version, release.version_text));
    }
    return !named.empty();
}

Result<Updater> get_updater(const UpdaterSource& source) {
    if (!source.settings) return tl::make_unexpected(source.settings.error());
    const UpdaterSettings& settings = *source.settings;
    if (settings.endpoints.empty()) return tl::make_unexpected(std::string("Updater does not have any endpoints set."));
    for (const auto& endpoint : settings.endpoints) {
        const auto scheme = scheme_of(fill_endpoint(endpoint));
        if (scheme != "https" && !(settings.dangerous_insecure_transport_protocol && scheme == "http"))
            return tl::make_unexpected(std::string("The configured updater endpoint must use a secure protocol like `https`."));
    }
    if (!source.fetch) return tl::make_unexpected(std::string("the updater has no HTTP client"));
    auto current = parse_semver(kVersion);
    if (!current) return tl::make_unexpected(std::string("the current version is not a semantic version"));
    return Updater{settings, source.fetch, source.limits, *current};
}

std::string fill_endpoint(std::string endpoint) {
    const std::pair<std::string_view, std::string_view> placeholders[] = {
        {"{{current_version}}", kVersion},
        {"{{target}}", kTarget},
        {"{{arch}}", kArch},
        {"%7B%7Bcurrent_version%7D%7D", kVersion},
        {"%7B%7Btarget%7D%7D", kTarget},
        {"%7B%7Barch%7D%7D", kArch},
    };
    for (const auto& [from, to] : placeholders) replace_all(endpoint, from, to);
    return endpoint;
}

Result<std::optional<Release>> read_manifest(std::string_view body, const SemanticVersion& current) {
    auto parsed = parse_json(body);
    if (!parsed) return tl::make_unexpected(parsed.error());
    const Json& manifest = *parsed;
    if (!manifest.is_object()) return tl::make_unexpected(std::string("the release manifest is not a JSON object"));

    const Json* version = find_member(manifest, "version");
    if (!version) return tl::make_unexpected(std::string("missing field `version`"));
    if (!version->is_string()) return tl::make_unexpected(std::string("invalid type for `version`, expected a string"));
    std::string version_text = version->get<std::string>();
    version_text.erase(0, version_text.find_first_not_of('v'));
    auto semver = parse_semver(version_text);
    if (!semver) return tl::make_unexpected(fmt::format("invalid value for `version`: {}", version_text));

    Release release;
    release.version = *semver;
    release.version_text = version_text;
    auto notes = optional_text(manifest, "notes");
    if (!notes) return tl::make_unexpected(notes.error());
    release.notes = std::move(*notes);
    auto pub_date = optional_text(manifest, "pub_date");
    if (!pub_date) return tl::make_unexpected(pub_date.error());
    if (*pub_date) {
        if (auto valid = check_date_time(**pub_date); !valid)
            return tl::make_unexpected("invalid value for `pub_date`: " + valid.error());
    }
    release.pub_date = std::move(*pub_date);

    const Json* platforms = find_member(manifest, "platforms");
    if (platforms && !platforms->is_null()) {
        if (!platforms->is_object()) return tl::make_unexpected(std::string("invalid type for `platforms`, expected a map"));
        for (const auto& entry : platforms->items())
            if (auto checked = platform_entry(entry.value()); !checked) return tl::make_unexpected(checked.error());
        if (!(release.version > current)) return std::optional<Release>{};
        const Json* mine = find_member(*platforms, kPlatformKey);
        if (!mine)
            return tl::make_unexpected(
                fmt::format("the platform `{}` was not found on the response `platforms` object", kPlatformKey));
        auto download = platform_entry(*mine);
        release.download_url = std::move(download->url);
        release.signature = std::move(download->signature);
    } else {
        auto url = optional_text(manifest, "url");
        if (!url) return tl::make_unexpected(url.error());
        auto signature = optional_text(manifest, "signature");
        if (!signature) return tl::make_unexpected(signature.error());
        if (!*url) return tl::make_unexpected(std::string("the `url` field was not set on the updater response"));
        if (!*signature) return tl::make_unexpected(std::string("the `signature` field was not set on the updater response"));
        if (!(release.version > current)) return std::optional<Release>{};
        release.download_url = std::move(**url);
        release.signature = std::move(**signature);
    }
    return std::optional<Release>(std::move(release));
}

async::Task<Result<std::optional<Release>>> check_for_update(Updater updater) {
    std::string last_error = "Could not fetch a valid release JSON from the remote";
    for (const auto& endpoint : updater.settings.endpoints) {
        FetchRequest request;
        request.url = fill_endpoint(endpoint);
        request.headers = {{"Accept", "application/json"}, {"User-Agent", user_agent()}};
        request.timeout = updater.limits.check_timeout;
        request.max_body_bytes = updater.limits.max_manifest_bytes;
        request.https_only = scheme_of(request.url) == "https";
        auto response = co_await updater.fetch(std::move(request));
        if (!response) {
            last_error = std::move(response.error());
            continue;
        }
        if (response->status < 200 || response->status > 299) {
            last_error = fmt::format("the update server answered with status {}", response->status);
            continue;
        }
        if (response->status == 204) co_return std::optional<Release>{};
        co_return read_manifest(response->body, updater.current_version);
    }
    co_return tl::make_unexpected(std::move(last_error));
}

async::Task<Result<std::string>> download_release(Updater updater, Release release, OnChunk on_chunk,
                                                  OnFinish on_finish) {
    // Only web addresses are fetched, whatever the manifest names.
    const auto scheme = scheme_of(release.download_url);
    if (scheme != "https" && scheme != "http")
        co_return tl::make_unexpected(std::string("the download address must use http or https"));
    FetchRequest request;
    request.url = release.download_url;
    request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", user_agent()}};
    request.timeout = updater.limits.download_timeout;
    request.max_body_bytes = updater.limits.max_download_bytes;
    request.on_chunk = std::move(on_chunk);
    auto response = co_await updater.fetch(std::move(request));
    if (!response) co_return tl::make_unexpected(std::move(response.error()));
    if (response->status < 200 || response->status > 299)
        co_return tl::make_unexpected(
            fmt::format("`Download request failed with status: {} {}`", response->status, reason_phrase(response->status)));
    if (on_finish) on_finish();
    auto verified = verify_release_signature(response->body, release, updater.settings.pubkey);
    if (!verified) co_return tl::make_unexpected(std::move(verified.error()));
    if (!*verified)
        logf("⚠️ The signature of update v{} names no version: the version is not bound by the signature",
             release.version_text);
    co_return std::move(response->body);
}

}  // namespace quintavo::updater
