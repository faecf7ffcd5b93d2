// libFuzzer target for the safetensors reader: any bytes as a whole file. A file it
// accepts must describe tensors that lie inside it.
//   cmake --build build-fuzz --target fuzz_safetensors_reader
//   build-fuzz/fuzz_safetensors_reader -max_len=4096 corpus/
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "MLXCommon/Safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto weights = MLXCommon::Safetensors::parse(bytes, "fuzz");
        std::size_t total = 0;
        for (const auto& [name, array] : weights) total += array.nbytes();
        if (total > size) __builtin_trap();
    } catch (const MLXCommon::Safetensors::SafetensorsError&) {
    }
    return 0;
}
