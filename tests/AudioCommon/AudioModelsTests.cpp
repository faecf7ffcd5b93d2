/*
 * Checks the default behaviour that the speech model interfaces give to their implementers, along
 * with the value semantics of the records they exchange. Small fakes implement the required
 * methods, and the tests call the inherited or free functions built on top: transcribeWithLanguage
 * over transcribe, generateStream over generate, and the four-argument push over the chunk-based
 * push. Each fake echoes, scripts or records its data, so a result can be traced back to the
 * arguments that reached it.
 */
#include "AudioCommon/AudioModels.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace AudioCommon;

namespace {

class EchoRecognizer : public SpeechRecognitionModel {
public:
    int inputSampleRate() const override { return 16000; }
    // The returned text contains the three inputs, so a lost or changed argument shows up in it.
    // An absent language prints as "-".
    std::string transcribe(const std::vector<float>& audio, int sampleRate,
                           const std::optional<std::string>& language) override {
        return std::to_string(audio.size()) + "@" + std::to_string(sampleRate) + ":" + language.value_or("-");
    }
};

class ScriptedGenerator : public SpeechGenerationModel {
public:
    explicit ScriptedGenerator(std::vector<float> samples, bool fails = false)
        : samples_(std::move(samples)), fails_(fails) {}
    int sampleRate() const override { return 24000; }
    // The failure flag is tested first, so a failing generator throws whatever samples it was
    // given.
    std::vector<float> generate(const std::string&, const std::optional<std::string>&) override {
        if (fails_) throw std::runtime_error("voice missing");
        return samples_;
    }
    // Delivers no chunks at all, so the chunk seen in the stream tests has to come from
    // generate().
    void generateIncrementally(const std::string&, const std::optional<std::string>&,
                               const std::function<void(const AudioChunk&)>&) override {}

private:
    std::vector<float> samples_;
    bool fails_;
};

class RecordingSession : public StreamingRecognitionSession {
public:
    using StreamingRecognitionSession::push;
    int inputSampleRate() const override { return 16000; }
    // Overriding one push hides the inherited overloads of that name, which is why the
    // using-declaration above is needed to call the other form on this type. The rate is checked
    // before the chunk is stored, so a refused chunk leaves no trace in pushed.
    std::vector<StreamingRecognitionUpdate> push(const CapturedAudioChunk& chunk) override {
        if (chunk.sampleRate != 16000) throw StreamingRecognitionError::sampleRateMismatch(16000, chunk.sampleRate);
        pushed.push_back(chunk);
        return {StreamingRecognitionUpdate{"x", chunk.isFinal, false, 0, 1.0f, std::nullopt, std::nullopt,
                                           std::nullopt, {}}};
    }
    std::vector<StreamingRecognitionUpdate> finish() override { return {}; }
    std::vector<CapturedAudioChunk> pushed;
};

} // namespace

TEST(AudioModels, DefaultTranscribeWithLanguageDropsTheHint) {
    EchoRecognizer model;
    const std::vector<float> audio(320, 0.1f);
    // The default passes the hint on to transcribe, as the "English" in the text shows, but
    // reports no language, zero confidence and no word list in the result.
    const auto result = model.transcribeWithLanguage(audio, 16000, "English");
    EXPECT_EQ(result.text, model.transcribe(audio, 16000, "English"));
    EXPECT_EQ(result.text, "320@16000:English");
    EXPECT_FALSE(result.language.has_value());
    EXPECT_EQ(result.confidence, 0.0f);
    EXPECT_FALSE(result.words.has_value());
}

TEST(AudioModels, RecordEqualityAndComputedDurations) {
    const CapturedAudioChunk a{{0.1f, 0.2f}, 16000, std::nullopt, 5, false};
    CapturedAudioChunk b = a;
    EXPECT_EQ(a, b);
    b.samples[1] = 0.25f;
    EXPECT_NE(a, b);
    CapturedAudioChunk c = a;
    // The host time takes part in equality too: an absent value differs from 7 although the
    // samples are the same.
    c.hostTime = 7;
    EXPECT_NE(a, c);

    TranscriptionResult absent{"t", std::nullopt, 0, std::nullopt};
    TranscriptionResult empty{"t", std::nullopt, 0, std::vector<WordConfidence>{}};
    // A missing word list and an empty one are distinct states that callers can tell apart.
    EXPECT_NE(absent.words.has_value(), empty.words.has_value());

    // The duration is end minus start with no clamping, so 1.25 - 1.5 gives -0.25 for a reversed
    // segment.
    EXPECT_FLOAT_EQ((SpeechSegment{1.5f, 1.25f}.duration()), -0.25f);
    EXPECT_FLOAT_EQ((DiarizedSegment{2.0f, 3.5f, 1}.duration()), 1.5f);
}

TEST(AudioModels, SampleRateMismatchDescription) {
    const auto error = StreamingRecognitionError::sampleRateMismatch(16000, 44100);
    EXPECT_STREQ(error.what(), "Streaming recognizer expects 16000 Hz audio, received 44100 Hz");
    EXPECT_EQ(error, StreamingRecognitionError::sampleRateMismatch(16000, 44100));
    EXPECT_FALSE(error == StreamingRecognitionError::sampleRateMismatch(16000, 48000));
}

TEST(AudioModels, GenerateStreamYieldsOneFinalChunk) {
    struct Case {
        std::vector<float> samples;
    };
    // The second case generates no samples and must still yield one final chunk, so a consumer
    // waiting for isFinal gets its end mark.
    for (const auto& c : {Case{{0.5f, -0.5f, 0.25f}}, Case{{}}}) {
        auto stream = generateStream(std::make_shared<ScriptedGenerator>(c.samples), "hello", std::nullopt);
        auto chunk = stream.next();
        ASSERT_TRUE(chunk.has_value());
        EXPECT_EQ(chunk->samples, c.samples);
        EXPECT_EQ(chunk->sampleRate, 24000);
        EXPECT_EQ(chunk->frameIndex, 0);
        EXPECT_TRUE(chunk->isFinal);
        EXPECT_FALSE(chunk->elapsedTime.has_value());
        EXPECT_TRUE(chunk->textTokens.empty());
        EXPECT_FALSE(stream.next().has_value());
    }
}

TEST(AudioModels, GenerateStreamEndsWithTheModelsError) {
    // Creating the stream lies outside the throw check, so the model's failure has to surface from
    // next() and not from generateStream().
    auto stream = generateStream(std::make_shared<ScriptedGenerator>(std::vector<float>{}, true), "x", "Japanese");
    // EXPECT_THROW can check just the type, so the inner handler checks the message and rethrows
    // for the outer check.
    EXPECT_THROW(
        {
            try {
                stream.next();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "voice missing");
                throw;
            }
        },
        std::runtime_error);
    // The error is delivered once. After it the stream counts as ended and returns nothing instead
    // of throwing again.
    EXPECT_FALSE(stream.next().has_value());
}

TEST(AudioModels, PushConvenienceBuildsAChunkWithoutHostTime) {
    RecordingSession session;
    const auto updates = session.push(std::vector<float>{0.1f, 0.2f}, 16000, 480, true);
    ASSERT_EQ(session.pushed.size(), 1u);
    EXPECT_EQ(session.pushed[0], (CapturedAudioChunk{{0.1f, 0.2f}, 16000, std::nullopt, 480, true}));
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_TRUE(updates[0].isFinal);
    // The fake's own rate check fires here, which shows that the convenience form passes the given
    // rate on unchanged and lets the error through.
    EXPECT_THROW(session.push(std::vector<float>{0.1f}, 8000, 0, false), StreamingRecognitionError);
}
