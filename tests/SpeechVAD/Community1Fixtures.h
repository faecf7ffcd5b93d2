#pragma once
// Community-1 bundles for tests: manifests, PLDA weight files written byte by byte, and
// scripted segmentation and embedding models answering from a known set of turns.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "AudioCommon/AudioModels.h"
#include "SpeechVAD/Community1PLDA.h"

namespace Community1Fixtures {

// A manifest with the standard names; `edit` pairs replace "key": value texts verbatim.
std::string manifest(const std::map<std::string, std::string>& replace = {});

// 8-byte length, `header` as given, then `data`.
std::string safetensorsBytes(const std::string& header, const std::string& data);
// The six PLDA tensors laid out contiguously (header padded to 8 bytes).
std::string pldaBytes(const SpeechVAD::Community1PLDA& plda);
// A PLDA whose transform is nearly the identity and whose means are small: features
// keep the embeddings' directions.
SpeechVAD::Community1PLDA simplePLDA();

// <folder>/config.json, plda.safetensors and the two (empty) model folders.
void writeBundle(const std::filesystem::path& folder, const std::string& manifestText,
                 const SpeechVAD::Community1PLDA& plda);

} // namespace Community1Fixtures
