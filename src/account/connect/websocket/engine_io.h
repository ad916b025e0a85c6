#pragma once
// The text side of the Socket.IO v4 client (Engine.IO protocol 4): the
// handshake and upgrade addresses, the open packet, the packets of an open
// connection, and the forms of these texts that may be logged (the access
// token left out, the session id and secret-looking query values masked).

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quintavo::connect::engine_io {

inline constexpr std::string_view kMask = "***";

// Socket.IO when the URL contains "socketio" (case-sensitive) or the
// provider is "fxcm"; a plain WebSocket otherwise.
[[nodiscard]] bool uses_socket_io(std::string_view url, std::string_view provider_id);

// The polling handshake: "wss://" and then "ws://" rewritten to "https://"
// and "http://" anywhere in the text, then the Engine.IO query, joined with
// "&" when the URL has a query already, and the access token.
[[nodiscard]] std::string handshake_url(std::string_view url, const std::optional<std::string>& access_token);
// The same without the token, for the log.
[[nodiscard]] std::string handshake_url_for_log(std::string_view url);

// The WebSocket upgrade: the URL unchanged, then the Engine.IO query with
// the session id and the access token.
[[nodiscard]] std::string upgrade_url(std::string_view url, std::string_view session_id,
                                      const std::optional<std::string>& access_token);
// The same with the session id masked and without the token, for the log.
[[nodiscard]] std::string upgrade_url_for_log(std::string_view url);

// The HTTP address of `path` on the server of `url`: its scheme (ws and wss
// as http and https) and authority, then `path`.
[[nodiscard]] std::string rest_url(std::string_view url, std::string_view path);

// `url` with the values of query parameters that look secret (names with
// "token", "key", "secret", "password", "signature", and "sid") masked.
[[nodiscard]] std::string redact_url(std::string_view url);

// The session id of a handshake reply body ("0" then a JSON object with a
// string "sid"). The error is the system's text for the reply.
[[nodiscard]] tl::expected<std::string, std::string> session_id(std::string_view body);

// `body` with the session id masked, for the log.
[[nodiscard]] std::string redact_open_packet(std::string_view body);

// What a text frame on an open connection is. A plain WebSocket knows only
// the first five and Data; the others are Socket.IO's.
enum class Packet {
    Pong,          // "3"
    Ping,          // "2": answered with "3"
    Open,          // "0…": logged
    Close,         // "1…": logged
    Event,         // "42…": its data message follows the two characters
    Connected,     // "40…", "3probe", "6": the protocol's own, consumed
    Disconnected,  // "41…", "44…": the server ended the session
    Ignored,       // acknowledgements and binary attachments (this client asks for neither)
    Data,          // anything else: the whole text is a data message
};

[[nodiscard]] Packet classify(std::string_view frame, bool socket_io);

// The reason of a "44" refusal: its "message" member, else the whole text.
[[nodiscard]] std::string refusal_reason(std::string_view frame);

}  // namespace quintavo::connect::engine_io

namespace quintavo::connect {

// `payload` (a JSON text, else sent as a string) as the Socket.IO event
// "message", the form a standard client's send() gives it.
[[nodiscard]] std::string socket_io_message(const std::string& payload);

}  // namespace quintavo::connect
