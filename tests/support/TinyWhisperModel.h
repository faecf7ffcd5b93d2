#pragma once
// A tiny random-weight Whisper model in whisper.cpp's GGML file layout (magic,
// hyper-parameters, mel filters, vocabulary, tensors), about 1.5 MB with the
// defaults. whisper.cpp loads and runs it like a real model - log-mel,
// language detection, encoder, greedy decoding, segments. Its weights are
// random except that decoding always yields one chosen word (" w200") and
// detection one chosen language (ja): assert on mechanics, not on words.
//
//   auto path = dir / "tiny.bin";
//   TestSupport::writeTinyWhisperModel(path);                   // multilingual, 1+1 layers
//   TestSupport::writeTinyWhisperModel(path, {.n_vocab = 51864});  // English-only
//
// Also usable from the command line: tiny_whisper_model <output path> (built
// with the tests), e.g. to give whisper.cpp's example server a model.

#include <cstdint>
#include <filesystem>
#include <string>

namespace TestSupport {

struct TinyWhisperGeometry {
    // At least 51864 (whisper.cpp's minimum); 51865 and more is multilingual.
    std::int32_t n_vocab = 51865;
    // Encoder positions (twice as many mel frames): 512 keeps the test model
    // fast while leaving room for the preview's audio_ctx of 256 and 512.
    std::int32_t n_audio_ctx = 512;
    std::int32_t n_audio_state = 8;
    std::int32_t n_audio_head = 2;
    std::int32_t n_audio_layer = 1;
    std::int32_t n_text_ctx = 448;
    std::int32_t n_text_state = 8;
    std::int32_t n_text_head = 2;
    std::int32_t n_text_layer = 1;
    std::int32_t n_mels = 80;
    bool f16 = true;  // weights in 16-bit floats (file type 1), else 32-bit (0)
    // Greedy decoding of any audio gives this one token of the file's
    // vocabulary (ids 95-255 are " w95" to " w255") and then ends.
    int wordToken = 200;
    // The language detection picks: whisper.cpp's language index (0 en, 7 ja).
    int detectedLanguageIndex = 7;
    std::uint32_t seed = 1;
};

// The whole file's bytes.
std::string tinyWhisperModelBytes(const TinyWhisperGeometry& geometry = {});
void writeTinyWhisperModel(const std::filesystem::path& path, const TinyWhisperGeometry& geometry = {});

}  // namespace TestSupport
