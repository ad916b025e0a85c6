// The TCP reader's view of a byte stream: frame lengths and message payloads
// over arbitrary bytes. No crash, no hang, no allocation the input does not
// justify; whatever decodes encodes to bytes that decode to the same
// encoding again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "account/connect/tcp/binary_message.h"

using namespace quintavo::connect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> stream(data, size);
    while (stream.size() >= kFrameHeaderSize) {
        std::array<std::uint8_t, 4> header{stream[0], stream[1], stream[2], stream[3]};
        auto length = frame_length(header);
        if (!length) return 0;
        stream = stream.subspan(kFrameHeaderSize);
        if (stream.size() < *length) return 0;  // the reader would wait for more
        auto message = decode_binary_message(stream.first(*length));
        stream = stream.subspan(*length);
        if (!message) {
            if (message.error().empty()) __builtin_trap();
            return 0;
        }
        const auto bytes = encode_binary_message(*message);
        if (bytes.size() > *length) __builtin_trap();  // a decoded message never grows
        auto again = decode_binary_message(bytes);
        if (!again || encode_binary_message(*again) != bytes) __builtin_trap();
        const auto frame = encode_frame(*message);
        if (frame.size() != bytes.size() + kFrameHeaderSize) __builtin_trap();
    }
    return 0;
}
