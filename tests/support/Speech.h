#pragma once
// Speech for desktop tests: espeak-ng's Japanese voice written to a WAV file
// and read back as 16-bit mono samples with their rate.
//
//   auto speech = TestSupport::speak(folder.path(), "こんにちは");   // empty samples when espeak-ng failed

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

struct Speech {
    unsigned rate = 0;
    std::vector<std::int16_t> samples;
};

Speech speak(const std::filesystem::path& folder, const std::string& text);

}  // namespace TestSupport
