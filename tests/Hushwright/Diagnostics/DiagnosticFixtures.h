#pragma once
// What the tests of the measuring modes share: real engines on tiny models
// (whisper.cpp on the generated Whisper file, its geometry and size checks set for it; the Qwen3-ASR engine's folder
// checks over a scripted recogniser), spoken fixtures made with espeak-ng and
// sox, raw PCM files, and a mode run to its end on a real-clock queue.
//
//   DiagnosticFixtures::Engines engines;               // engines.factory() for the router
//   DiagnosticFixtures::speech(folder / "ja.aiff", "ja", "こんにちは、今日は良い天気です。");
//   int status = DiagnosticFixtures::runOnQueue([&](auto& q) { return Diagnostics::run(q, args, options); });

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Hushwright/Recognition/Qwen3ASREngine.h"
#include "Hushwright/Recognition/QwenBundleFixture.h"
#include "Hushwright/Recognition/SpeechEngine.h"
#include "Hushwright/Recognition/WhisperEngine.h"
#include "Platform/MainQueue.h"
#include "support/FakeQwen3ASRModel.h"
#include "support/ModelFixtures.h"
#include "support/TinyWhisperModel.h"

namespace DiagnosticFixtures {

namespace fs = std::filesystem;

// Fails every preview recognition, so that a run stops at its first preview.
class PreviewRefusingEngine final : public Hushwright::SpeechRecognitionEngine {
public:
    explicit PreviewRefusingEngine(std::shared_ptr<Hushwright::SpeechRecognitionEngine> inner)
        : inner_(std::move(inner)) {}
    void load(const std::string& path, VoiceCore::EngineID id) override { inner_->load(path, id); }
    std::string transcribe(std::span<const float> samples, const VoiceCore::RecognitionLanguagePreferences& languages,
                           bool preview, Hushwright::CancellationFlag& cancellation, std::stop_token stop) override {
        if (preview) throw Hushwright::EngineError::inferenceFailed(-7);
        return inner_->transcribe(samples, languages, preview, cancellation, std::move(stop));
    }
    void unload() override { inner_->unload(); }

private:
    std::shared_ptr<Hushwright::SpeechRecognitionEngine> inner_;
};

// The Whisper engine's checks for the tiny file: its geometry, any size.
inline Hushwright::WhisperEngineOptions tinyWhisper() {
    return {Hushwright::WhisperGeometry{1, 8, 1, 8, 80, 51865}, {1, 1024, 1ull << 34}, 2};
}

// A tiny Whisper file and a Qwen3-ASR folder in one temporary folder.
struct Engines {
    ModelFixtures::TemporaryFolder dir;
    fs::path whisper = dir.path() / "ggml-tiny.bin";
    fs::path qwen = dir.path() / "qwen06";
    TestSupport::FakeQwen3ASRLoader recogniser;
    bool refusePreviews = false;

    Engines() {
        TestSupport::writeTinyWhisperModel(whisper);
        QwenBundleFixture::write(qwen, VoiceCore::EngineID::qwen06);
    }
    Hushwright::EngineFactory factory() {
        return [this](VoiceCore::EngineID id, bool gpu) -> std::shared_ptr<Hushwright::SpeechRecognitionEngine> {
            std::shared_ptr<Hushwright::SpeechRecognitionEngine> engine;
            if (id == VoiceCore::EngineID::whisperTurbo)
                engine = std::make_shared<Hushwright::WhisperEngine>(gpu, tinyWhisper());
            else
                engine = std::make_shared<Hushwright::QwenEngine>(
                    Hushwright::QwenEngine::Runtime{.fromPretrained = recogniser.loader(), .clearCache = [] {}});
            if (refusePreviews) return std::make_shared<PreviewRefusingEngine>(engine);
            return engine;
        };
    }
};

inline int shell(const std::string& command) { return std::system(command.c_str()); }

// Spoken text as a 22.05 kHz AIFF; with `seconds` cut or padded to that length.
inline void speech(const fs::path& file, const std::string& voice, const std::string& text, double seconds = 0) {
    const fs::path wav = file.string() + ".wav";
    ASSERT_EQ(shell("espeak-ng -v " + voice + " -w '" + wav.string() + "' '" + text + "' 2>/dev/null"), 0);
    std::string effects;
    if (seconds > 0) effects = " pad 0 " + std::to_string(seconds) + " trim 0 " + std::to_string(seconds);
    ASSERT_EQ(shell("sox '" + wav.string() + "' '" + file.string() + "'" + effects), 0);
    fs::remove(wav);
}

// The two fixtures of the preview benchmark, nine seconds each unless said otherwise.
inline void speechFixtures(const fs::path& folder, double japaneseSeconds = 9) {
    fs::create_directories(folder);
    speech(folder / "ja.aiff", "ja", "こんにちは、今日はとても良い天気ですね。", japaneseSeconds);
    speech(folder / "en.aiff", "en", "The quick brown fox jumps over the lazy dog near the river bank.", 9);
}

inline void writePCM(const fs::path& file, std::span<const float> samples) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size_bytes()));
}

// A second of a quiet tone.
inline std::vector<float> tone(std::size_t count = 16000) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.3f * static_cast<float>(((i / 20) % 2) ? 1 : -1);
    return samples;
}

// An environment of the given variables only, for the modes' variable lookup.
inline std::function<const char*(const char*)> environmentOf(const std::map<std::string, std::string>& variables) {
    return [&variables](const char* name) -> const char* {
        auto it = variables.find(name);
        return it == variables.end() ? nullptr : it->second.c_str();
    };
}

inline nlohmann::json readJSON(const fs::path& file) {
    std::ifstream in(file);
    return nlohmann::json::parse(in);
}

// Runs a mode's coroutine on a real-clock queue of its own until its status is there.
template <class Start>
int runOnQueue(Start start) {
    Platform::RunLoopMainQueue queue;
    auto status = start(queue);
    if (!queue.runUntil([&] { return status.ready(); }, std::chrono::minutes(10))) {
        ADD_FAILURE() << "the mode never ended";
        return -1;
    }
    return status.outcome().value();
}

} // namespace DiagnosticFixtures
