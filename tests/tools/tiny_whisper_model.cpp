// Writes a tiny random-weight multilingual Whisper model for tests that need
// a model file outside a test process (e.g. whisper.cpp's example server).
//   tiny_whisper_model <output path>

#include <cstdio>
#include <exception>

#include "support/TinyWhisperModel.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output path>\n", argv[0]);
        return 2;
    }
    try {
        TestSupport::writeTinyWhisperModel(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tiny_whisper_model: %s\n", e.what());
        return 1;
    }
    return 0;
}
