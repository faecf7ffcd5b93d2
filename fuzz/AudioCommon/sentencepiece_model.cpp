// libFuzzer target for the SentencePiece reader: any bytes either decode to pieces whose
// texts are valid UTF-8 or throw emptyModel; nothing is read outside the buffer.
//   cmake --build build-fuzz --target fuzz_sentencepiece_model
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "AudioCommon/SentencePieceModel.h"
#include "AudioCommon/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // libFuzzer hands in exactly `size` heap bytes, so the sanitizer sees any read past them.
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto model = AudioCommon::SentencePieceModel::fromData(bytes);
        for (const auto& piece : model.pieces()) {
            if (!AudioCommon::Utf8::isValid(piece.text)) std::abort();
        }
        if (model.count() == 0 || model[-1] || model[static_cast<std::int64_t>(model.count())]) std::abort();
    } catch (const AudioCommon::SentencePieceModelError& e) {
        if (e.kind() != AudioCommon::SentencePieceModelError::Kind::emptyModel) std::abort();
    }
    return 0;
}
