#include "SpeechVAD/Community1Fixtures.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "support/ModelFixtures.h"

namespace Community1Fixtures {

std::string manifest(const std::map<std::string, std::string>& replace) {
    std::map<std::string, std::string> values{
        {"model_type", "\"pyannote-community-1-coreml\""},
        {"sample_rate", "16000"},
        {"segmentation", R"({"model": "segmentation.mlmodelc", "input_name": "waveform", "output_name": "scores"})"},
        {"embedding", R"({"model": "embedding.mlmodelc", "waveform_input_name": "waveform",)"
                      R"( "weights_input_name": "weights", "output_name": "embeddings"})"},
        {"plda", R"({"dimension": 128, "weights": "plda.safetensors"})"},
    };
    for (const auto& [key, value] : replace) values[key] = value;
    std::string text = "{";
    for (const auto& [key, value] : values) {
        if (value.empty()) continue;  // an empty text drops the key
        if (text.size() > 1) text += ", ";
        text += "\"" + key + "\": " + value;
    }
    return text + "}";
}

std::string safetensorsBytes(const std::string& header, const std::string& data) {
    std::string bytes(8, '\0');
    const std::uint64_t length = header.size();
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
    return bytes + header + data;
}

std::string pldaBytes(const SpeechVAD::Community1PLDA& plda) {
    const std::vector<std::pair<std::string, std::pair<const std::vector<float>*, std::vector<int>>>> tensors{
        {"xvector.mean1", {&plda.xvectorMean1, {256}}},   {"xvector.mean2", {&plda.xvectorMean2, {128}}},
        {"xvector.lda", {&plda.xvectorLDA, {256, 128}}},  {"plda.mean", {&plda.pldaMean, {128}}},
        {"plda.transform", {&plda.pldaTransform, {128, 128}}}, {"plda.phi", {&plda.phi, {128}}},
    };
    nlohmann::json header = {{"__metadata__", {{"format", "pt"}}}};
    std::string data;
    for (const auto& [name, entry] : tensors) {
        const auto& values = *entry.first;
        header[name] = {{"dtype", "F32"}, {"shape", entry.second}, {"data_offsets", {data.size(), data.size() + 4 * values.size()}}};
        data.append(reinterpret_cast<const char*>(values.data()), 4 * values.size());
    }
    std::string text = header.dump();
    text.append((8 - text.size() % 8) % 8, ' ');
    return safetensorsBytes(text, data);
}

SpeechVAD::Community1PLDA simplePLDA() {
    SpeechVAD::Community1PLDA p;
    p.xvectorMean1.assign(256, 0.0f);
    p.xvectorMean2.assign(128, 0.0f);
    p.xvectorLDA.assign(256 * 128, 0.0f);
    for (std::size_t k = 0; k < 128; ++k) p.xvectorLDA[k * 128 + k] = 1.0f;
    p.pldaMean.assign(128, 0.0f);
    p.pldaTransform.assign(128 * 128, 0.0f);
    for (std::size_t i = 0; i < 128; ++i) p.pldaTransform[i * 128 + i] = 1.0f;
    p.phi.assign(128, 2.0f);
    return p;
}

void writeBundle(const std::filesystem::path& folder, const std::string& manifestText,
                 const SpeechVAD::Community1PLDA& plda) {
    ModelFixtures::writeFile(folder / "config.json", manifestText);
    ModelFixtures::writeFile(folder / "plda.safetensors", pldaBytes(plda));
    ModelFixtures::writeFile(folder / "segmentation.mlmodelc" / "model.mil", "m");
    ModelFixtures::writeFile(folder / "embedding.mlmodelc" / "model.mil", "m");
}

} // namespace Community1Fixtures
