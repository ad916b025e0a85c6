#include "account/connect/websocket/connection_support.h"

namespace quintavo::connect {

std::string read_error_class(std::string_view error, std::string_view prefix) {
    auto has = [&](std::string_view word) { return error.find(word) != std::string_view::npos; };
    std::string_view kind = "failed";
    if (has("Connection reset"))
        kind = "rejected";
    else if (has("protocol error"))
        kind = "failed";
    else if (has("timeout"))
        kind = "timeout";
    return std::string(prefix) + " " + std::string(kind);
}

std::string_view excerpt(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Back off over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace quintavo::connect
