// libFuzzer target for the safetensors header check. The input is the start
// of a weight file (8-byte length and header); the first input bytes also
// choose how long the whole file claims to be, so that data-length rules are
// exercised for lengths around the header's end.
//
// Build the library instrumented too, in a separate folder:
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DHUSHWRIGHT_FUZZ=ON \
//     -DHUSHWRIGHT_BUILD_TESTS=OFF -DHUSHWRIGHT_BUILD_BENCH=OFF \
//     -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined
//   cmake --build build-fuzz --target fuzz_safetensors_header
//   build-fuzz/fuzz_safetensors_header -max_len=4096 corpus/

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "VoiceCore/ModelValidator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Claimed data section: 0...65535 bytes beyond the prefix.
    const std::uint64_t extra = static_cast<std::uint64_t>(data[0]) | (static_cast<std::uint64_t>(data[1]) << 8);
    const std::string_view prefix(reinterpret_cast<const char*>(data + 2), size - 2);
    try {
        auto names = VoiceCore::ModelValidator::validateSafetensorsHeader(prefix, prefix.size() + extra, "fuzz");
        if (names.empty()) __builtin_trap(); // success always names a tensor
    } catch (const VoiceCore::ModelValidationError& e) {
        if (e.kind() != VoiceCore::ModelValidationError::Kind::invalidAsset) __builtin_trap();
    }
    return 0;
}
