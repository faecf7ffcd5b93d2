#pragma once
// The speaker models' embedding comparison: dot(a, b) / (|a| |b|); 0 for empty vectors,
// vectors of different lengths and a zero vector.

#include <vector>

namespace SpeechVAD {
float cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);
}
