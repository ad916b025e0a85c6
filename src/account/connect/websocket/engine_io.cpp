#include "account/connect/websocket/engine_io.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/json.h"

namespace quintavo::connect::engine_io {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Query values are percent-encoded; the token may hold any character.
std::string encode_component(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Appends `query` to the URL's query (or starts one), before any fragment.
std::string with_query(std::string_view url, std::string_view query) {
    const auto fragment = std::min(url.find('#'), url.size());
    const auto base = url.substr(0, fragment);
    std::string out(base);
    out += base.find('?') == std::string_view::npos ? '?' : '&';
    out.append(query).append(url.substr(fragment));
    return out;
}

std::string token_query(const std::optional<std::string>& token) {
    return token ? "&access_token=" + encode_component(*token) : std::string();
}

bool secret_name(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "sid") return true;
    for (std::string_view word : {"token", "key", "secret", "password", "signature"})
        if (name.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

bool uses_socket_io(std::string_view url, std::string_view provider_id) {
    return url.find("socketio") != std::string_view::npos || provider_id == "fxcm";
}

std::string handshake_url(std::string_view url, const std::optional<std::string>& access_token) {
    std::string rewritten(url);
    replace_all(rewritten, "wss://", "https://");
    replace_all(rewritten, "ws://", "http://");
    return with_query(rewritten, "EIO=4&transport=polling" + token_query(access_token));
}

std::string handshake_url_for_log(std::string_view url) { return redact_url(handshake_url(url, std::nullopt)); }

std::string upgrade_url(std::string_view url, std::string_view session_id,
                        const std::optional<std::string>& access_token) {
    return with_query(url, "EIO=4&transport=websocket&sid=" + encode_component(session_id) + token_query(access_token));
}

std::string upgrade_url_for_log(std::string_view url) { return redact_url(upgrade_url(url, kMask, std::nullopt)); }

std::string rest_url(std::string_view url, std::string_view path) {
    std::string base(url.substr(0, std::min(url.find_first_of("?#"), url.size())));
    if (base.starts_with("wss://")) base.replace(0, 3, "https");
    else if (base.starts_with("ws://")) base.replace(0, 2, "http");
    const auto scheme_end = base.find("://");
    const auto authority_end = scheme_end == std::string::npos ? std::string::npos : base.find('/', scheme_end + 3);
    if (authority_end != std::string::npos) base.resize(authority_end);
    return base + std::string(path);
}

std::string redact_url(std::string_view url) {
    const auto query = url.find('?');
    if (query == std::string_view::npos) return std::string(url);
    const auto end = std::min(url.find('#', query), url.size());
    std::string out(url.substr(0, query + 1));
    std::string_view rest = url.substr(query + 1, end - query - 1);
    bool first = true;
    while (true) {
        const auto amp = std::min(rest.find('&'), rest.size());
        const auto pair = rest.substr(0, amp);
        if (!first) out += '&';
        first = false;
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && secret_name(std::string(pair.substr(0, eq))))
            out.append(pair.substr(0, eq + 1)).append(kMask);
        else
            out.append(pair);
        if (amp == rest.size()) break;
        rest.remove_prefix(amp + 1);
    }
    out.append(url.substr(end));
    return out;
}

tl::expected<std::string, std::string> session_id(std::string_view body) {
    if (body.empty() || body.front() != '0')
        return tl::make_unexpected(fmt::format("Invalid Socket.IO handshake response format: {}", body));
    // A polling payload may carry further packets after a record separator.
    auto packet = body.substr(1);
    packet = packet.substr(0, packet.find('\x1e'));
    auto open = parse_json(packet);
    if (!open) return tl::make_unexpected(fmt::format("Failed to parse Socket.IO handshake JSON: {}", open.error()));
    const Json* sid = find_member(*open, "sid");
    if (!sid || !sid->is_string()) return tl::make_unexpected(std::string("Socket.IO handshake response missing session ID"));
    return sid->get<std::string>();
}

std::string redact_open_packet(std::string_view body) {
    std::string out(body);
    auto sid = session_id(body);
    if (!sid || sid->empty()) return out;
    replace_all(out, *sid, kMask);
    // The text search misses an id the packet spells with escapes ("a\/b"):
    // such a packet is written again with its "sid" members masked.
    const auto rest = std::string_view(out).substr(1);
    const auto end = std::min(rest.find('\x1e'), rest.size());
    auto open = parse_json(rest.substr(0, end));
    if (!open || !open->is_object()) return out;
    bool masked = false;
    for (auto it = open->begin(); it != open->end(); ++it) {
        if (it.key() == "sid" && it->is_string() && it->get_ref<const std::string&>() == *sid) {
            *it = std::string(kMask);
            masked = true;
        }
    }
    if (!masked) return out;
    return "0" + open->dump(-1, ' ', false, Json::error_handler_t::replace) + std::string(rest.substr(end));
}

Packet classify(std::string_view frame, bool socket_io) {
    if (frame == "3") return Packet::Pong;
    if (frame == "2") return Packet::Ping;
    if (socket_io) {
        if (frame == "3probe" || frame == "6" || frame.starts_with("40")) return Packet::Connected;
        if (frame.starts_with("41") || frame.starts_with("44")) return Packet::Disconnected;
        if (frame.starts_with("43") || frame.starts_with("45") || frame.starts_with("46")) return Packet::Ignored;
    }
    if (frame.starts_with('0')) return Packet::Open;
    if (frame.starts_with('1')) return Packet::Close;
    if (frame.starts_with("42")) return Packet::Event;
    return Packet::Data;
}

std::string refusal_reason(std::string_view frame) {
    auto reason = parse_json(frame.substr(std::min<std::size_t>(2, frame.size())));
    if (reason) {
        if (const Json* message = find_member(*reason, "message"); message && message->is_string())
            return message->get<std::string>();
    }
    return std::string(frame);
}

}  // namespace quintavo::connect::engine_io

namespace quintavo::connect {

std::string socket_io_message(const std::string& payload) {
    auto parsed = parse_json(payload);
    return "42" + Json::array({"message", parsed ? std::move(*parsed) : Json(payload)})
                      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quintavo::connect
