#pragma once
// The Community-1 PLDA weights: whitening of 256-value speaker embeddings (two means, an
// LDA projection, length normalisation) into 128 PLDA features, and the across-class
// variances phi that VBx uses. Read from a safetensors file by a parser of our own over
// a memory map.
//
//   Community1PLDA plda = Community1PLDA::load(bundle / "plda.safetensors");   // throws Community1Error
//   std::vector<std::vector<double>> features = plda.transform(embeddings);
//
// A plain value: any thread may read it.

#include <filesystem>
#include <vector>

namespace SpeechVAD {

struct Community1PLDA {
    std::vector<float> xvectorMean1;   // [256]
    std::vector<float> xvectorMean2;   // [128]
    std::vector<float> xvectorLDA;     // [256, 128], (k, i) at 128k + i
    std::vector<float> pldaMean;       // [128]
    std::vector<float> pldaTransform;  // [128, 128], (i, v) at 128i + v
    std::vector<float> phi;            // [128]

    // Throws Community1Error::invalidBundle naming the cause.
    static Community1PLDA load(const std::filesystem::path& file);

    // The first 256 values of each embedding to 128 features, in double precision.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings) const;
};

} // namespace SpeechVAD
