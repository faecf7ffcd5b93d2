/*
 * Drives StreamingVADProcessor with scripted speech probabilities and checks which events come
 * out, at which chunk and with which times. The voice provider answers by chunk index and a second
 * scripted provider plays the turn model, so the audio content matters only where a test inspects
 * what was passed on. Most tests build a processor, feed it chunks in order, and then look at the
 * events and at the calls the providers recorded. Both keep state between calls, so each scenario
 * needs fresh ones.
 */
#include "SpeechVAD/StreamingVADProcessor.h"

#include <gtest/gtest.h>

#include "AudioCommon/AudioModelError.h"
#include "support/ScriptedVADProviders.h"

using namespace SpeechVAD;
using TestSupport::ScriptedTurnProvider;
using TestSupport::ScriptedVADProvider;

namespace {

// Seconds per chunk: 512 samples at 16000 Hz.
constexpr float d = 0.032f;
// Start time of a chunk, which is also the end of the one before: at(10) is 0.32 s.
float at(int chunk) { return d * static_cast<float>(chunk); }

// Probabilities as runs: {count, p}; chunks beyond the script are 0.1.
std::function<float(std::size_t)> runs(std::vector<std::pair<int, float>> list) {
    // The runs are spread out to one value per chunk, and the returned function holds its own
    // copy, so it outlives this call.
    std::vector<float> probs;
    for (auto [n, p] : list) probs.insert(probs.end(), static_cast<std::size_t>(n), p);
    return [probs](std::size_t k) { return k < probs.size() ? probs[k] : 0.1f; };
}

// An event together with the chunk whose processing returned it, so a test checks when something
// was reported as well as what. Equality compares the times exactly, with no tolerance, so
// expected times must be the very floats the processor computes.
struct Emitted {
    int chunk;
    VADEvent event;
    friend bool operator==(const Emitted&, const Emitted&) = default;
};

// Lets GoogleTest print readable events when two lists differ.
std::ostream& operator<<(std::ostream& os, const Emitted& e) {
    if (e.event.kind == VADEvent::Kind::speechStarted) return os << "chunk " << e.chunk << ": started " << e.event.time;
    return os << "chunk " << e.chunk << ": ended [" << e.event.segment.startTime << ", " << e.event.segment.endTime
              << "]";
}

Emitted started(int chunk, float time) { return {chunk, VADEvent::speechStarted(time)}; }
Emitted ended(int chunk, float start, float end) { return {chunk, VADEvent::speechEnded({start, end})}; }

// Feeds `chunks` chunks one at a time and records the chunk index of every event.
std::vector<Emitted> feed(StreamingVADProcessor& vad, int chunks, int firstChunk = 0) {
    std::vector<Emitted> out;
    // firstChunk only shifts the recorded indices, for going on with a processor that was fed
    // before; the processor itself never sees it. Silence will do as audio because the script
    // looks at the index alone.
    for (int k = firstChunk; k < firstChunk + chunks; ++k) {
        for (const auto& e : vad.process(std::vector<float>(512, 0.0f))) out.push_back({k, e});
    }
    return out;
}

} // namespace

TEST(StreamingVADProcessor, BuffersUntilAChunkIsComplete) {
    auto provider = std::make_shared<ScriptedVADProvider>(runs({}));
    StreamingVADProcessor vad(provider, VADConfig::sileroDefault());
    std::vector<float> piece(300);
    // Samples count from 1, so a zero in a recorded chunk can only be padding.
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<float>(i + 1);
    EXPECT_TRUE(vad.process(piece).empty());
    EXPECT_TRUE(provider->chunks.empty());
    // 600 samples have now arrived: 300 + 212 fill the first chunk and 88 stay buffered.
    vad.process(piece);
    ASSERT_EQ(provider->chunks.size(), 1u);
    EXPECT_EQ(provider->chunks[0][300], 1.0f);  // the second piece continues the chunk
    EXPECT_FLOAT_EQ(vad.currentTime(), d);
    vad.flush();
    ASSERT_EQ(provider->chunks.size(), 2u);  // 88 buffered samples, then zeros
    // The 88 leftovers are samples 213 to 300 of the second piece, so index 87 holds the last of
    // them and the padding starts at 88.
    EXPECT_EQ(provider->chunks[1][87], 300.0f);
    EXPECT_EQ(provider->chunks[1][88], 0.0f);
    EXPECT_EQ(provider->chunks[1].size(), 512u);
    // The padded chunk counts in full, so time moves to 0.064 s although only 600 samples came in.
    EXPECT_FLOAT_EQ(vad.currentTime(), 2 * d);
}

TEST(StreamingVADProcessor, StateTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, float>> probs;
        int chunks;
        std::vector<float> turnAnswers;  // no provider when empty and !throwing
        // A provider with an empty answer list is the throwing turn model.
        bool turnProvider;
        TurnCompletionConfig turn;
        std::vector<Emitted> expected;
        bool holdingAtEnd;
    };
    const TurnCompletionConfig deflt = TurnCompletionConfig::defaultConfig();
    TurnCompletionConfig noLimit = deflt;
    // Zero switches the limit off: the row using it still holds the turn after 200 chunks, 6.4 s.
    noLimit.maxSilenceDuration = 0;
    // A turn answer of 0.2 holds the pause and 0.5 ends it. A held pause from chunk 10 runs out at
    // chunk 72: by its end 63 chunks, 2.016 s, have passed, against 1.984 s one chunk earlier.
    // When speech returns at chunk 70, that limit still closes the old segment at 72, and the new
    // one is reported at 77 once it has eight chunks of its own.
    const Case cases[] = {
        {"speech then a confirmed pause", {{10, 0.9f}, {4, 0.1f}}, 20, {}, false, deflt,
         {started(7, 0.0f), ended(13, 0.0f, at(10))}, false},
        {"seven chunks of speech are too short", {{7, 0.9f}}, 20, {}, false, deflt, {}, false},
        {"pending speech dropped below offset", {{3, 0.9f}, {1, 0.2f}, {3, 0.9f}}, 20, {}, false, deflt, {}, false},
        {"a chunk between offset and onset does not interrupt the pause",
         {{10, 0.9f}, {1, 0.1f}, {2, 0.4f}}, 20, {}, false, deflt, {started(7, 0.0f), ended(13, 0.0f, at(10))}, false},
        {"a chunk at onset resumes the speech", {{10, 0.9f}, {1, 0.1f}, {1, 0.5f}}, 20, {}, false, deflt,
         {started(7, 0.0f), ended(15, 0.0f, at(12))}, false},
        {"unfinished turn is held until the silence limit", {{10, 0.9f}}, 80, {0.2f}, true, deflt,
         {started(7, 0.0f), ended(72, 0.0f, at(10))}, false},
        {"finished turn ends the pause at once", {{10, 0.9f}}, 20, {0.5f}, true, deflt,
         {started(7, 0.0f), ended(13, 0.0f, at(10))}, false},
        {"a throwing turn model ends the pause", {{10, 0.9f}}, 20, {}, true, deflt,
         {started(7, 0.0f), ended(13, 0.0f, at(10))}, false},
        {"without a limit a held pause stays open", {{10, 0.9f}}, 200, {0.2f}, true, noLimit, {started(7, 0.0f)},
         true},
        {"speech returning in a held pause continues the segment",
         {{10, 0.9f}, {4, 0.1f}, {8, 0.9f}}, 40, {0.2f, 0.9f}, true, deflt,
         {started(7, 0.0f), ended(25, 0.0f, at(22))}, false},
        {"a short return is dropped back into the held pause", {{10, 0.9f}, {10, 0.1f}, {3, 0.9f}}, 40, {0.2f}, true,
         deflt, {started(7, 0.0f)}, true},
        {"the limit reached while speech returns ends and restarts",
         {{10, 0.9f}, {60, 0.1f}, {10, 0.9f}}, 80, {0.2f}, true, deflt,
         {started(7, 0.0f), ended(72, 0.0f, at(10)), started(77, at(70))}, false},
        {"the limit reached while speech fades ends the segment",
         {{10, 0.9f}, {61, 0.1f}, {1, 0.9f}, {1, 0.1f}}, 80, {0.2f}, true, deflt,
         {started(7, 0.0f), ended(72, 0.0f, at(10))}, false},
    };
    for (const auto& c : cases) {
        auto provider = std::make_shared<ScriptedVADProvider>(runs(c.probs));
        std::shared_ptr<ScriptedTurnProvider> turn;
        // Otherwise turn stays null, which the processor takes as having no turn model.
        if (c.turnProvider) turn = std::make_shared<ScriptedTurnProvider>(c.turnAnswers);
        StreamingVADProcessor vad(provider, VADConfig::sileroDefault(), turn, c.turn);
        EXPECT_EQ(feed(vad, c.chunks), c.expected) << c.name;
        EXPECT_EQ(vad.isHoldingTurn(), c.holdingAtEnd) << c.name;
    }
}

TEST(StreamingVADProcessor, TurnProbabilityIsRecordedAndClearedByAFailure) {
    auto provider = std::make_shared<ScriptedVADProvider>(runs({{10, 0.9f}}));
    auto turn = std::make_shared<ScriptedTurnProvider>(std::vector<float>{0.2f});
    StreamingVADProcessor vad(provider, VADConfig::sileroDefault(), turn);
    EXPECT_FALSE(vad.lastTurnCompletionProbability());
    // Chunks 0 to 13, just enough to confirm the pause that starts at chunk 10 and so to ask the
    // turn model.
    feed(vad, 14);
    EXPECT_TRUE(vad.isHoldingTurn());
    EXPECT_EQ(vad.lastTurnCompletionProbability(), 0.2f);
    ASSERT_EQ(turn->calls.size(), 1u);  // once per pause
    // Goes on to chunk 43, well before the silence limit, so the pause is still held and a second
    // question would show in calls.
    feed(vad, 30, 14);
    EXPECT_EQ(turn->calls.size(), 1u);
    EXPECT_EQ(turn->rates, std::vector<int>{16000});

    // With no answers the provider throws. The call is still recorded, the exception does not
    // reach the caller, and no probability is left behind.
    auto failing = std::make_shared<ScriptedTurnProvider>(std::vector<float>{});
    StreamingVADProcessor vad2(std::make_shared<ScriptedVADProvider>(runs({{10, 0.9f}})), VADConfig::sileroDefault(),
                               failing);
    feed(vad2, 14);
    EXPECT_FALSE(vad2.lastTurnCompletionProbability());
    EXPECT_EQ(failing->calls.size(), 1u);
}

// Numbers every sample, so the first and last values handed to the turn model tell exactly which
// stretch of audio it got.
TEST(StreamingVADProcessor, TurnAudioStartsWithThePreRollOrTheOldestRetainedSample) {
    struct Case {
        const char* name;
        int speechChunks;
        std::int64_t firstSample;  // -1: the oldest of 8 retained seconds
    };
    // Speech from chunk 100 begins at sample 51200, and 43200 lies 8000 samples, half a second,
    // before it. In the long case 404 chunks make 206848 samples, so the oldest one kept is 78848
    // and the pre-roll is already gone.
    const Case cases[] = {
        {"pre-roll before chunk 100", 20, 43200},
        {"a turn longer than eight seconds", 300, -1},
    };
    for (const auto& c : cases) {
        auto provider = std::make_shared<ScriptedVADProvider>(runs({{100, 0.1f}, {c.speechChunks, 0.9f}}));
        auto turn = std::make_shared<ScriptedTurnProvider>(std::vector<float>{0.9f});
        StreamingVADProcessor vad(provider, VADConfig::sileroDefault(), turn);
        std::int64_t sample = 0;
        // Four quiet chunks confirm the pause on the very last chunk, so the turn model is asked
        // once, with audio up to the final sample.
        const int chunks = 100 + c.speechChunks + 4;
        for (int k = 0; k < chunks; ++k) {
            std::vector<float> chunk(512);
            // Indices stay far below 2^24, so each is exact as a float.
            for (auto& v : chunk) v = static_cast<float>(sample++);  // each sample holds its index
            vad.process(chunk);
        }
        ASSERT_EQ(turn->calls.size(), 1u) << c.name;
        const auto& audio = turn->calls[0];
        const std::int64_t expectedFirst = c.firstSample >= 0 ? c.firstSample : sample - 128000;
        EXPECT_EQ(audio.front(), static_cast<float>(expectedFirst)) << c.name;
        EXPECT_EQ(audio.back(), static_cast<float>(sample - 1)) << c.name;  // to the end of the current chunk
        EXPECT_LE(audio.size(), 128000u) << c.name;
    }
}

// A flush has to finish whatever is open: a partial chunk, reported speech, speech still too
// short, or a held pause.
TEST(StreamingVADProcessor, FlushClosesOpenSpeech) {
    struct Case {
        const char* name;
        float ninthChunk;
        std::vector<VADEvent> expected;
    };
    const Case cases[] = {
        {"the padded chunk stays speech", 0.9f, {VADEvent::speechEnded({0.0f, at(9)})}},
        {"the padded chunk falls quiet", 0.1f, {VADEvent::speechEnded({0.0f, at(8)})}},
    };
    for (const auto& c : cases) {
        auto provider = std::make_shared<ScriptedVADProvider>(runs({{8, 0.9f}, {1, c.ninthChunk}}));
        StreamingVADProcessor vad(provider, VADConfig::sileroDefault());
        // 4400 samples are eight full chunks and 304 samples over. The start is reported at the
        // eighth, and the ninth is not evaluated until the flush pads it.
        const auto events = vad.process(std::vector<float>(4400, 0.5f));
        EXPECT_EQ(events, std::vector<VADEvent>{VADEvent::speechStarted(0.0f)}) << c.name;
        // The padded chunk is judged like any other: as speech it moves the end to 0.288 s, as
        // silence it leaves the end at 0.256 s. The pause needs no confirmation here.
        EXPECT_EQ(vad.flush(), c.expected) << c.name;
        EXPECT_FLOAT_EQ(vad.currentTime(), 0.288f) << c.name;
        EXPECT_TRUE(vad.flush().empty()) << c.name;  // closed: nothing more to say
    }

    // Pending speech of 0.096 s is too short to report; a held pause ends at its start.
    auto provider = std::make_shared<ScriptedVADProvider>(runs({{10, 0.1f}, {3, 0.9f}}));
    StreamingVADProcessor vad(provider, VADConfig::sileroDefault());
    feed(vad, 13);
    EXPECT_TRUE(vad.flush().empty());

    auto turn = std::make_shared<ScriptedTurnProvider>(std::vector<float>{0.1f});
    StreamingVADProcessor held(std::make_shared<ScriptedVADProvider>(runs({{10, 0.9f}})), VADConfig::sileroDefault(),
                               turn);
    // 30 chunks are past the confirmation at chunk 13 but short of the limit at 72, so the turn is
    // still held. No samples are left over, so the flush adds no padded chunk and the time stays
    // at 0.96 s.
    feed(held, 30);
    ASSERT_TRUE(held.isHoldingTurn());
    EXPECT_EQ(held.flush(), std::vector<VADEvent>{VADEvent::speechEnded({0.0f, at(10)})});
    EXPECT_FALSE(held.isHoldingTurn());
    EXPECT_EQ(turn->calls.size(), 1u);  // flush does not ask the turn model
    // The timeline goes on after a flush.
    EXPECT_FLOAT_EQ(held.currentTime(), at(30));
}

TEST(StreamingVADProcessor, ResetRestartsTheTimelineAndTheProvider) {
    auto provider = std::make_shared<ScriptedVADProvider>([](std::size_t k) { return k % 40 < 10 ? 0.9f : 0.1f; });
    StreamingVADProcessor vad(provider, VADConfig::sileroDefault());
    EXPECT_EQ(provider->resets, 0);  // construction leaves the provider's state alone
    feed(vad, 5);
    // Leaves a partial chunk behind, so the reset has buffered samples to drop.
    vad.process(std::vector<float>(100));
    vad.reset();
    EXPECT_EQ(provider->resets, 1);
    EXPECT_EQ(vad.currentTime(), 0.0f);
    const std::size_t before = provider->chunks.size();
    // One sample short of a chunk. Had the earlier 100 survived, 611 samples would have completed
    // one and reached the provider.
    vad.process(std::vector<float>(511));
    EXPECT_EQ(provider->chunks.size(), before);  // the 100 buffered samples were dropped
}

// Events may depend only on the samples, not on how they are cut. The same audio goes in once
// whole and once in small pieces, each time with a new provider because the script counts chunks
// from zero.
TEST(StreamingVADProcessor, PieceSizeDoesNotChangeTheEvents) {
    // Speech and silence alternate every 15 chunks, both long enough to be confirmed.
    auto script = [](std::size_t k) { return (k / 15) % 2 == 0 ? 0.9f : 0.1f; };
    std::vector<float> audio(512 * 100 + 77, 0.25f);
    auto whole = std::make_shared<ScriptedVADProvider>(script);
    StreamingVADProcessor a(whole, VADConfig::sileroDefault());
    auto expected = a.process(audio);
    for (auto& e : a.flush()) expected.push_back(e);

    auto pieces = std::make_shared<ScriptedVADProvider>(script);
    StreamingVADProcessor b(pieces, VADConfig::sileroDefault());
    std::vector<VADEvent> got;
    // 37 does not divide 512, so pieces straddle chunk borders at changing offsets; the last piece
    // is cut to what remains.
    for (std::size_t i = 0; i < audio.size(); i += 37) {
        std::vector<float> piece(audio.begin() + static_cast<std::ptrdiff_t>(i),
                                 audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), i + 37)));
        for (auto& e : b.process(piece)) got.push_back(e);
    }
    for (auto& e : b.flush()) got.push_back(e);
    EXPECT_EQ(got, expected);
    // Four segments, starting at chunks 0, 30, 60 and 90, with a start and an end each. The last
    // is still open when the audio runs out, so its end comes from the flush. The fixed count also
    // keeps two empty lists from passing as equal.
    EXPECT_EQ(expected.size(), 8u);
}

// A provider whose chunks have no length (or whose rate is none) would make every
// piece of audio loop for ever: it is refused when the processor is made.
TEST(StreamingVADProcessor, RefusesAProviderWithoutUsableChunks) {
    // Zero and negative values are tried for each of the two settings while the other stays valid,
    // so each check is exercised by itself.
    const struct {
        int chunkSize, sampleRate;
    } cases[] = {{0, 16000}, {-512, 16000}, {512, 0}, {512, -16000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.chunkSize) + " samples at " + std::to_string(c.sampleRate) + " Hz");
        auto provider = std::make_shared<ScriptedVADProvider>([](std::size_t) { return 0.9f; }, c.chunkSize, c.sampleRate);
        try {
            StreamingVADProcessor vad(provider, VADConfig::sileroDefault());
            // Reached only if the constructor did not throw. It records a failure without leaving
            // the loop, so the other cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const AudioCommon::AudioModelError& e) {
            EXPECT_EQ(e.kind(), AudioCommon::AudioModelError::Kind::invalidConfiguration);
        }
    }
}
