#include "core/sodium.h"

#include <cstdint>

#include <fmt/format.h>
#include <sodium.h>

#include "core/log.h"

namespace quintavo {

bool start_sodium() {
    static const bool ready = [] {
        if (sodium_init() >= 0) return true;
        log_line("❌ Security: random generator unavailable");
        return false;
    }();
    return ready;
}

std::string random_uuid() {
    start_sodium();
    std::uint8_t b[16];
    randombytes_buf(b, sizeof b);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                       "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

}  // namespace quintavo
