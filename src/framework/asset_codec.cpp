#include "framework/asset_codec.h"

#include <cstdint>
#include <memory>

#include <brotli/decode.h>

namespace quintavo::framework {

tl::expected<std::string, std::string> decode_brotli(std::string_view compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!decoder) return tl::make_unexpected(std::string("out of memory"));
    std::string out;
    auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
    std::size_t available_in = compressed.size();
    uint8_t buffer[64 * 1024];
    for (;;) {
        uint8_t* next_out = buffer;
        std::size_t available_out = sizeof buffer;
        const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                                          &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean this is not the stream we stored.
            if (available_in != 0) return tl::make_unexpected(std::string("trailing bytes after the stream"));
            return out;
        }
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return tl::make_unexpected(std::string("truncated"));
        return tl::make_unexpected(std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
    }
}

}  // namespace quintavo::framework
