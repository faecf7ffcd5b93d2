/*
 * Runs espeak-ng through the shell and reads 16-bit samples and their rate from the chunks of the
 * WAV it leaves in the folder.
 */
#include "support/Speech.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace TestSupport {

// espeak-ng's WAV (16-bit mono), read from its "fmt " and "data" chunks.
Speech speak(const std::filesystem::path& folder, const std::string& text) {
    const auto wav = folder / "speech.wav";
    const std::string command = "espeak-ng -v ja -w '" + wav.string() + "' '" + text + "'";
    if (std::system(command.c_str()) != 0)
        return {};
    std::ifstream in(wav, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Speech speech;
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    // Chunks follow the 12-byte RIFF header, each led by a 4-byte id and a 4-byte size.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const std::uint32_t size = u32(at + 4);
        if (id == "fmt ")
            speech.rate = u32(at + 12);
        if (id == "data") {
            // A size beyond the end of the file is cut to the bytes read.
            const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
            speech.samples.resize(n);
            std::memcpy(speech.samples.data(), bytes.data() + at + 8, n * 2);
            break;
        }
        // Odd chunks carry a pad byte: size 5 at 12 leads to 26.
        at += 8 + size + (size & 1);
    }
    return speech;
}

}  // namespace TestSupport
