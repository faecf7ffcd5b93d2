#pragma once
// Seven powerset classes of a three-speaker segmentation network (none; speaker 0, 1,
// 2 alone; pairs 0+1, 0+2, 1+2) to per-speaker activity. The winning class decides
// (the lower class on equal scores); there is no threshold.
//
//   Array activity = PowersetDecoder::hardSpeakerActivity(probs);   // [B, F, 7] -> [B, F, 3]

#include <array>

#include "MLXCommon/Array.h"

namespace SpeechVAD::PowersetDecoder {

// The local speakers of each class: kSpeakers[c][s] is 1 when speaker s is active in c.
inline constexpr std::array<std::array<float, 3>, 7> kSpeakers{{
    {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}}};

// Any leading shape with a last axis of 7 -> the same leading shape with 3, float32 0/1.
// A last axis of another size gives an empty [0] array.
MLXCommon::Array hardSpeakerActivity(const MLXCommon::Array& scores);

// The winning class of seven scores (the first of equal maxima).
int winningClass(const float* scores);

} // namespace SpeechVAD::PowersetDecoder
