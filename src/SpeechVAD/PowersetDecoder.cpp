/*
 * Turns seven class scores per frame into three 0/1 speaker flags: winningClass picks the row of
 * kSpeakers and hardSpeakerActivity copies it out.
 */
#include "SpeechVAD/PowersetDecoder.h"

#include <cstddef>
#include <vector>

namespace SpeechVAD::PowersetDecoder {

int winningClass(const float* scores) {
    int best = 0;
    for (int c = 1; c < 7; ++c) {
        if (scores[c] > scores[best]) best = c;
    }
    return best;
}

MLXCommon::Array hardSpeakerActivity(const MLXCommon::Array& scores) {
    // The rank test comes first because a scalar has no last axis to ask for.
    if (scores.ndim() < 1 || scores.dim(-1) != 7) return MLXCommon::Array();
    const std::vector<float> values = scores.toFloats();
    // All leading axes are flattened, so [2, 5, 7] is 70 values and 10 frames.
    const std::size_t frames = values.size() / 7;
    std::vector<float> out(frames * 3);
    for (std::size_t f = 0; f < frames; ++f) {
        const auto& speakers = kSpeakers[static_cast<std::size_t>(winningClass(&values[f * 7]))];
        for (std::size_t s = 0; s < 3; ++s) out[f * 3 + s] = speakers[s];
    }
    MLXCommon::Shape shape = scores.shape();
    shape.back() = 3;
    return MLXCommon::Array::fromFloats(std::move(shape), out);
}

} // namespace SpeechVAD::PowersetDecoder
