// A text frame received on a market-data socket, read as the connection
// reads it: its packet kind on a plain and on a Socket.IO socket, an event's
// data message, a refusal's reason, and a handshake reply's session id with
// its form for the log. No crash, no hang; the logged form never shows the
// session id, however the packet spells it, and an event this client would
// send classifies as an event whose data is ["message", payload].
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/connect/websocket/engine_io.h"
#include "core/json.h"

namespace engine_io = quintavo::connect::engine_io;
using engine_io::Packet;

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

void read_frame(std::string_view frame, bool socket_io) {
    switch (engine_io::classify(frame, socket_io)) {
        case Packet::Event:
            require(frame.starts_with("42"));
            (void)quintavo::parse_json(frame.substr(2));
            break;
        case Packet::Data:
            (void)quintavo::parse_json(frame);
            break;
        case Packet::Disconnected:
            require(socket_io);
            (void)engine_io::refusal_reason(frame);
            break;
        case Packet::Connected:
        case Packet::Ignored:
            require(socket_io);
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    read_frame(frame, false);
    read_frame(frame, true);

    auto sid = engine_io::session_id(frame);
    const auto logged = engine_io::redact_open_packet(frame);
    if (sid && !sid->empty() && sid->find('*') == std::string::npos) {
        require(logged.find(*sid) == std::string::npos);
        // Nor in another spelling: reading the logged form gives it back.
        auto again = engine_io::session_id(logged);
        require(!again || *again != *sid);
    }

    const auto sent = quintavo::connect::socket_io_message(std::string(frame));
    require(engine_io::classify(sent, true) == Packet::Event);
    auto message = quintavo::parse_json(std::string_view(sent).substr(2));
    require(message && message->is_array() && message->size() == 2 && (*message)[0] == "message");
    return 0;
}
