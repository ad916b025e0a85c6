// Reading a compiled strategy file over arbitrary bytes, with the built-in
// keys: the container, its protection and the payload. As a forged file
// rarely passes the signature, the bytes are also taken as a payload that is
// protected and read back, so the payload decoding sees them too. No crash,
// no hang, no allocation the input does not justify; whatever decodes
// encodes to bytes that decode to the same encoding again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dsl/tbc/tbc_file.h"

using namespace quintavo::tbc;

namespace {

const TbcKeys& keys() {
    static const TbcKeys built_in = tbc_keys_from_settings();
    return built_in;
}

void require(bool condition) {
    if (!condition) __builtin_trap();
}

void read_payload(std::span<const std::uint8_t> payload) {
    auto bytecode = decode_indicator_bytecode(payload);
    if (!bytecode) {
        require(!bytecode.error().empty());
        return;
    }
    const auto bytes = encode_indicator_bytecode(*bytecode);
    auto again = decode_indicator_bytecode(bytes);
    require(again && encode_indicator_bytecode(*again) == bytes);
}

void read_file(std::span<const std::uint8_t> file_bytes) {
    auto file = decode_secure_tbc_file(file_bytes);
    if (!file) {
        require(!file.error().empty());
        return;
    }
    const auto bytes = encode_secure_tbc_file(*file);
    auto again = decode_secure_tbc_file(bytes);
    require(again && encode_secure_tbc_file(*again) == bytes);
    auto payload = unprotect_native_module(keys(), *file);
    if (!payload) {
        (void)payload.error().to_string();
        return;
    }
    read_payload(*payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    read_file(input);

    auto sealed = protect_native_module(keys(), input);
    require(static_cast<bool>(sealed));
    auto file = decode_secure_tbc_file(encode_secure_tbc_file(*sealed));
    require(static_cast<bool>(file));
    auto payload = unprotect_native_module(keys(), *file);
    require(payload && *payload == Bytes(input.begin(), input.end()));
    read_payload(*payload);
    return 0;
}
