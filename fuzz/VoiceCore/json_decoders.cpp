// Arbitrary bytes as stored JSON for every record decoder: each either decodes
// (and then re-encodes and decodes to an equal value) or throws JsonDecodingError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "VoiceCore/AppVersionOrder.h"
#include "VoiceCore/Models.h"
#include "VoiceCore/RecognitionLanguage.h"
#include "VoiceCore/SessionGate.h"

using namespace VoiceCore;

namespace {

template <class T>
void roundTrip(const JsonValue& value) {
    try {
        const T decoded = T::fromJSON(value);
        std::string text;
        try {
            text = json::dump(decoded.toJSON());
        } catch (const JsonEncodingError&) {
            return;  // e.g. a string that is not valid UTF-8 cannot be written back
        }
        if (!(T::fromJSON(json::parse(text)) == decoded)) __builtin_trap();
    } catch (const JsonDecodingError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)AppVersionOrder::components(text);
    (void)AppVersionOrder::isNewer(text, text, "1.0", "1");
    JsonValue value;
    try {
        value = json::parse(text);
    } catch (const JsonDecodingError&) {
        return 0;
    }
    roundTrip<DictionaryEntry>(value);
    roundTrip<DictionaryApplication>(value);
    roundTrip<TranscriptRecord>(value);
    roundTrip<RecognitionLanguagePreferences>(value);
    roundTrip<SessionToken>(value);
    return 0;
}
