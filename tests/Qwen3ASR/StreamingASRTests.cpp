// Streaming recognition: the segment logic over scripted speech events and a
// recogniser that records the ranges it is given, then the whole road on spoken
// sentences with inserted silences through the real Silero weights and the tiny Qwen3.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "AudioCommon/AudioFileLoader.h"
#include "Qwen3ASR/StreamingASR.h"
#include "TinyQwenModel.h"
#include "VoiceCore/TextTrimming.h"
#include "support/ModelFixtures.h"

using namespace Qwen3ASR;
using SpeechVAD::VADEvent;
namespace fs = std::filesystem;

namespace {

// One detector chunk is 512 samples at 16 kHz, or 0.032 s. Cuts and partials fall on multiples of
// it.
constexpr float chunkSeconds = 512.0f / 16000.0f;

// Events handed out after given 512-sample chunks (counted from 0), and by the flush.
class ScriptedEvents : public SpeechEventSource {
public:
    // The sample counter belongs to the caller and must outlive this object, which only adds to
    // it.
    ScriptedEvents(std::map<int, std::vector<VADEvent>> script, std::vector<VADEvent> atFlush, std::size_t* samples)
        : script_(std::move(script)), atFlush_(std::move(atFlush)), samples_(samples) {}
    // Each full chunk looks up its own number and then raises it. Events listed under 70 are
    // therefore handed out when the 71st chunk arrives, with the clock at 2.272 s.
    std::vector<VADEvent> process(const std::vector<float>& samples) override {
        *samples_ += samples.size();
        // A short rest at the end is counted as samples but has no chunk number and does not move
        // the clock. 3 s are 48000 samples: 93 full chunks and a rest of 384.
        if (samples.size() < 512) return {};
        const auto found = script_.find(chunks_++);
        return found == script_.end() ? std::vector<VADEvent>{} : found->second;
    }
    std::vector<VADEvent> flush() override { return atFlush_; }
    // Time moves in whole chunks and uses the same arithmetic as nowAfter(), so the tests can
    // predict a cut to the exact float.
    float currentTime() const override { return chunkSeconds * static_cast<float>(chunks_); }

private:
    std::map<int, std::vector<VADEvent>> script_;
    std::vector<VADEvent> atFlush_;
    std::size_t* samples_;
    int chunks_ = 0;
};

// Sample positions at 16 kHz, with to just past the last sample, so that neighbouring ranges share
// a border: {0, 512} is followed by {512, 1024}.
struct Range {
    std::int64_t from, to;
    friend bool operator==(const Range&, const Range&) = default;
};

// Sample k of the audio holds k, so each recognised range names itself.
struct Recorder {
    std::vector<Range> ranges;
    // The default text has blanks at both ends and a run of three inside, so a test can see what
    // is trimmed or joined. Tests replace it to return other texts.
    std::function<std::string(const Range&)> text = [](const Range& r) {
        return "  r" + std::to_string(r.from) + "   to " + std::to_string(r.to) + "\n";
    };
    // Adds up over the calls of run() and is not reset, so a test that checks it uses a new
    // Recorder.
    std::size_t detectorSamples = 0;

    // Plays a script through a real StreamingASR with a fake detector and a fake recogniser and
    // returns all segments. The ranges that reached the recogniser stay in the ranges field, in
    // the order of the calls.
    std::vector<TranscriptionSegment> run(std::map<int, std::vector<VADEvent>> script, std::vector<VADEvent> atFlush,
                                          float seconds, StreamingASRConfig config = StreamingASRConfig::defaultConfig(),
                                          int rate = 16000) {
        // For a rate of 0 or below the length is worked out at 16 kHz, so the audio is not empty
        // and the stream has to turn it away because of its rate alone.
        std::vector<float> audio(static_cast<std::size_t>(seconds * static_cast<float>(rate > 0 ? rate : 16000)));
        // A float holds whole numbers exactly up to 16,777,216, far above the 480000 samples of a
        // 30 s run, so each position can be read back without loss.
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i);
        StreamingASR asr(
            [this](std::span<const float> a, int sampleRate, const std::optional<std::string>&, int,
                   const std::optional<std::string>&) {
                EXPECT_EQ(sampleRate, 16000);
                // The first value is the start, and the last value plus one is the end. An empty
                // span gives {0, 0}, because front() and back() may not be called on it.
                const Range r{a.empty() ? 0 : static_cast<std::int64_t>(a.front()),
                              a.empty() ? 0 : static_cast<std::int64_t>(a.back()) + 1};
                ranges.push_back(r);
                return text(r);
            },
            [&, script, atFlush](const StreamingASRConfig&) {
                // Each stream gets a new source with its chunk count at 0. The script is copied
                // into the lambda, while the counter is shared with the Recorder.
                return std::make_unique<ScriptedEvents>(script, atFlush, &detectorSamples);
            });
        auto stream = asr.transcribeStream(audio, rate, config);
        // Segments are pulled one at a time until next() returns nothing. The audio and the
        // StreamingASR both stay alive until then.
        std::vector<TranscriptionSegment> out;
        while (auto s = stream.next()) out.push_back(*s);
        return out;
    }
};

// Cuts off the fraction of a sample, so 0.5 s is sample 8000.
std::int64_t sampleAt(float seconds) { return static_cast<std::int64_t>(seconds * 16000.0f); }
// The detector's clock once that many chunks have been processed: 376 chunks give 12.032 s. The
// argument is a count, one more than the number of the last chunk.
float nowAfter(int chunks) { return chunkSeconds * static_cast<float>(chunks); }

std::vector<TranscriptionSegment> finals(const std::vector<TranscriptionSegment>& all) {
    std::vector<TranscriptionSegment> out;
    for (const auto& s : all) {
        if (s.isFinal) out.push_back(s);
    }
    return out;
}

} // namespace

TEST(StreamingASR, CutsALongRegionAtTheMaximumLength) {
    // Speech from 2.01 s to 27.01 s, announced after chunk 70, closed after chunk 850.
    Recorder recorder;
    // The start event arrives with the clock at 2.272 s but names 2.01 s, so the segment has to
    // reach back to audio from before the announcement.
    const auto segments = recorder.run({{70, {VADEvent::speechStarted(2.01f)}},
                                        {850, {VADEvent::speechEnded({2.01f, 27.01f})}}},
                                       {}, 30.0f);
    // The first chunk boundary 10 s past the start: 0.032 * 376 = 12.032 s; then 22.048 s.
    const float cut1 = nowAfter(376), cut2 = nowAfter(689);
    ASSERT_EQ(segments.size(), 3u);
    // The second part starts at 12.032 s, so its limit is 22.032 s, and the next chunk boundary
    // after that is 689 * 0.032 = 22.048 s. The ranges meet exactly, so no sample is lost or
    // recognised twice. The last part stays under 10 s and is ended by the detector.
    EXPECT_EQ(recorder.ranges, (std::vector<Range>{{sampleAt(2.01f), sampleAt(cut1)},
                                                   {sampleAt(cut1), sampleAt(cut2)},
                                                   {sampleAt(cut2), sampleAt(27.01f)}}));
    // Start times have two sources: the first is the detector's own 2.01 s, the second is worked
    // back from the sample where the cut fell. The closing segment reports the whole region,
    // although only the audio after the second cut was recognised for it.
    const std::vector<std::tuple<float, float, int>> expected = {
        {2.01f, cut1, 0},
        {static_cast<float>(sampleAt(cut1)) / 16000, cut2, 1},
        {2.01f, 27.01f, 2},  // the detector's own times of the whole region
    };
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(segments[i].isFinal);
        EXPECT_FLOAT_EQ(segments[i].startTime, std::get<0>(expected[i]));
        EXPECT_FLOAT_EQ(segments[i].endTime, std::get<1>(expected[i]));
        EXPECT_EQ(segments[i].segmentIndex, std::get<2>(expected[i]));
        const auto& r = recorder.ranges[i];
        // Blanks at the ends are removed from a final text, while the three inside stay. Partials
        // differ in this, as the next test shows.
        EXPECT_EQ(segments[i].text, "r" + std::to_string(r.from) + "   to " + std::to_string(r.to));
    }
}

TEST(StreamingASR, EmitsPartialsWithTheNextFinalsIndex) {
    auto config = StreamingASRConfig::defaultConfig();
    config.emitPartialResults = true;
    // A short maximum brings a cut into the region, so the test also covers partials on both sides
    // of a final.
    config.maxSegmentDuration = 4.0f;
    Recorder recorder;
    const auto segments = recorder.run({{70, {VADEvent::speechStarted(2.01f)}},
                                        {300, {VADEvent::speechEnded({2.01f, 9.5f})}}},
                                       {}, 12.0f, config);
    std::vector<TranscriptionSegment> partials;
    int finalsSoFar = 0;
    // Begins at the start of the region, because the first partial must also wait a full second
    // from there. It is not reset at a final, so the spacing is checked across the cut too.
    float lastPartial = 2.01f;
    for (const auto& s : segments) {
        if (s.isFinal) {
            // Finals count up from 0 without gaps, and only they raise the number.
            EXPECT_EQ(s.segmentIndex, finalsSoFar++);
            continue;
        }
        // A partial carries the index its final will get, so a reader can replace the one with the
        // other.
        EXPECT_EQ(s.segmentIndex, finalsSoFar);
        EXPECT_GE(s.endTime - lastPartial, 1.0f);
        lastPartial = s.endTime;
        EXPECT_EQ(s.text.find("  "), std::string::npos) << s.text;  // words joined by single spaces
        partials.push_back(s);
    }
    // Must stop the test if there are no partials: front() below needs one, and the checks in the
    // loop would otherwise have passed without looking at any.
    ASSERT_FALSE(partials.empty());
    // The first partial: the first chunk at least 1 s after the region's start (3.01 s).
    EXPECT_FLOAT_EQ(partials.front().endTime, nowAfter(95));
    // A partial's start is worked back from its sample position, unlike the start of a first
    // final, which is the detector's own time. Its end is the clock: 94 chunks reach only 3.008 s,
    // so the 95th, at 3.04 s, is the first past 3.01 s.
    EXPECT_FLOAT_EQ(partials.front().startTime, static_cast<float>(sampleAt(2.01f)) / 16000);
    EXPECT_EQ(finalsSoFar, 2);  // a cut at 6.016 s, then the close (the next cut would be at 10.016 s)
    EXPECT_EQ(finals(segments).back().endTime, 9.5f);
}

TEST(StreamingASR, HandlesRestartsFlushesAndEmptyTexts) {
    // ranges is what the recogniser should be given, and times is what the segments should report.
    // They are listed apart because the two can differ.
    struct Case {
        std::string what;
        std::map<int, std::vector<VADEvent>> script;
        std::vector<VADEvent> atFlush;
        float seconds;
        std::vector<Range> ranges;
        std::vector<std::pair<float, float>> times;
    };
    // In the first case the audio restarts at 3 s (sample 48000), yet the segment reports 1.0 to
    // 5.0 s, as the closing event says. In the flush case the event ends at 3.2 s, but the
    // recording has only 48000 samples, so the range stops there while the time stays 3.2. In the
    // third case the start arrives only with the flush, so no audio was gathered for it.
    const std::vector<Case> cases = {
        {"a second start discards the open part",
         {{40, {VADEvent::speechStarted(1.0f)}}, {100, {VADEvent::speechStarted(3.0f)}},
          {160, {VADEvent::speechEnded({1.0f, 5.0f})}}},
         {}, 6.0f, {{48000, 80000}}, {{1.0f, 5.0f}}},
        {"speech open at the end is closed by the flush",
         {{40, {VADEvent::speechStarted(1.0f)}}}, {VADEvent::speechEnded({1.0f, 3.2f})}, 3.0f,
         {{16000, 48000}}, {{1.0f, 3.2f}}},
        {"speech started by the flush is not transcribed",
         {}, {VADEvent::speechStarted(2.5f), VADEvent::speechEnded({2.5f, 3.0f})}, 3.0f, {}, {}},
        {"an end without a start is ignored",
         {{50, {VADEvent::speechEnded({0.5f, 1.5f})}}}, {}, 3.0f, {}, {}},
        {"two regions",
         {{20, {VADEvent::speechStarted(0.5f)}}, {50, {VADEvent::speechEnded({0.5f, 1.5f})}},
          {80, {VADEvent::speechStarted(2.25f)}}, {120, {VADEvent::speechEnded({2.25f, 3.5f})}}},
         {}, 4.0f, {{8000, 24000}, {36000, 56000}}, {{0.5f, 1.5f}, {2.25f, 3.5f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder recorder;
        const auto segments = recorder.run(c.script, c.atFlush, c.seconds);
        EXPECT_EQ(recorder.ranges, c.ranges);
        // Must hold before the loop, which reads c.times by the segments' positions.
        ASSERT_EQ(segments.size(), c.times.size());
        for (std::size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].segmentIndex, static_cast<int>(i));
            // Compared exactly and not within a tolerance, because these times are the event's own
            // values passed on unchanged.
            EXPECT_EQ(std::make_pair(segments[i].startTime, segments[i].endTime), c.times[i]);
        }
    }

    // A region whose text trims to nothing emits nothing and uses no index.
    Recorder quiet;
    // The first region starts at sample 8000 and gets blanks only, the second gets a word.
    quiet.text = [](const Range& r) { return r.from == 8000 ? std::string(" \n\t") : std::string("words"); };
    const auto segments = quiet.run({{20, {VADEvent::speechStarted(0.5f)}}, {50, {VADEvent::speechEnded({0.5f, 1.5f})}},
                                     {80, {VADEvent::speechStarted(2.25f)}}, {120, {VADEvent::speechEnded({2.25f, 3.5f})}}},
                                    {}, 4.0f);
    ASSERT_EQ(segments.size(), 1u);
    // The index goes up only when a segment is emitted, so the second region still gets 0.
    EXPECT_EQ(segments[0].segmentIndex, 0);
    EXPECT_EQ(segments[0].startTime, 2.25f);
}

TEST(StreamingASR, ResamplesAndSurvivesEmptyOrUnusableInput) {
    Recorder at48k;
    at48k.run({}, {}, 3.0f, StreamingASRConfig::defaultConfig(), 48000);
    // 144000 samples at 48 kHz must reach the detector as 48000. No speech is scripted, so the
    // recogniser is not involved.
    EXPECT_EQ(at48k.detectorSamples, 48000u);  // 3 s at 16 kHz
    Recorder at16k;
    at16k.run({}, {}, 3.0f);
    EXPECT_EQ(at16k.detectorSamples, 48000u);

    // The rate 16000 is paired with an audio of no length, and the rates 0 and -1 with a full
    // second of audio. The script offers a start and an end of speech each time, so an empty
    // result shows that the input was turned away and not that there was nothing to hear.
    for (const int rate : {16000, 0, -1}) {
        Recorder empty;
        EXPECT_TRUE(empty.run({{0, {VADEvent::speechStarted(0.0f)}}}, {VADEvent::speechEnded({0.0f, 1.0f})},
                              rate > 0 ? 0.0f : 1.0f, StreamingASRConfig::defaultConfig(), rate)
                        .empty());
        EXPECT_TRUE(empty.ranges.empty());
    }
}

TEST(StreamingASR, LongestCommonPrefixComparesWordsIgnoringCase) {
    using W = std::vector<std::string>;
    // The words come back in the spelling of the second list: "hello" and not "Hello". The
    // comparison stops at the first pair that differs or when the shorter list ends.
    EXPECT_EQ(longestCommonPrefix({"Hello", "world", "again"}, {"hello", "World", "now"}), (W{"hello", "World"}));
    EXPECT_EQ(longestCommonPrefix({}, {"a"}), W{});
    EXPECT_EQ(longestCommonPrefix({"a", "b"}, {"A", "B", "c"}), (W{"A", "B"}));
    EXPECT_EQ(longestCommonPrefix({"x"}, {"y"}), W{});
}

// --- The whole road ----------------------------------------------------------------

namespace {

// Any status other than 0 becomes an exception, so a missing tool or a failed conversion stops the
// test here and not later on a file that does not exist. Callers put paths and sentences in single
// quotes, so these must not contain one themselves.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

fs::path sourceDir() {
    // Falls back to the current folder, so without the variable the tests have to be started from
    // the root of the source tree.
    const char* dir = std::getenv("HUSHWRIGHT_SOURCE_DIR");
    return dir ? fs::path(dir) : fs::current_path();
}

// Seconds from the beginning of the joined recording, not of the single sentence.
struct Silence {
    float start, end;
};

// Three spoken sentences with silences of 1.5 s, 1.2 s and 0.4 s inserted by sox.
struct Recording {
    // Kept together with the samples, so the sound files exist for as long as the recording does.
    ModelFixtures::TemporaryFolder dir;
    std::vector<float> samples;
    std::vector<Silence> silences;
};

// Made once, on first use, and shared afterwards, since speaking and converting start many
// processes. It needs espeak-ng and sox on the path.
const Recording& spokenRecording() {
    static const auto recording = [] {
        auto r = std::make_unique<Recording>();
        const auto& d = r->dir.path();
        const std::vector<std::string> sentences = {"The quick brown fox jumps over the lazy dog",
                                                    "Please call me back tomorrow morning",
                                                    "It is raining again today"};
        const std::vector<std::string> pauses = {"1.5", "1.2", "0.4"};
        std::string parts;
        for (std::size_t i = 0; i < sentences.size(); ++i) {
            const auto raw = d / ("s" + std::to_string(i) + "-22k.wav");
            const auto wav = d / ("s" + std::to_string(i) + ".wav");
            const auto gap = d / ("g" + std::to_string(i) + ".wav");
            run("espeak-ng -v en -s 150 -w '" + raw.string() + "' '" + sentences[i] + "'");
            // Brought to 16 kHz mono, the same format as the gaps, so that sox can join the files.
            run("sox '" + raw.string() + "' -r 16000 -c 1 '" + wav.string() + "'");
            // With no input file sox produces silence, and trim sets its length.
            run("sox -n -r 16000 -c 1 '" + gap.string() + "' trim 0 " + pauses[i]);
            // A silence starts where the previous one ended plus the length of this sentence. If
            // the first sentence took 2.5 s, its silence would be 2.5 to 4.0 s, and a second
            // sentence of 2 s would put the next one at 6.0 s.
            const float start = static_cast<float>(AudioCommon::AudioFileLoader::load(wav, 16000).size()) / 16000 +
                                (r->silences.empty() ? 0.0f : r->silences.back().end);
            r->silences.push_back({start, start + std::stof(pauses[i])});
            // Sentence and gap are added in playing order, because sox joins its inputs in the
            // order given.
            parts += " '" + wav.string() + "' '" + gap.string() + "'";
        }
        const auto all = d / "all.wav";
        run("sox" + parts + " '" + all.string() + "'");
        r->samples = AudioCommon::AudioFileLoader::load(all, 16000);
        return r;
    }();
    return *recording;
}

std::shared_ptr<SpeechVAD::SileroVADModel> realSilero(const fs::path& folder) {
    const auto onnx = sourceDir() / ".deps" / "silero-vad" / "silero_vad_16k_op15.onnx";
    // A Python script converts the ONNX weights and writes them to the given folder, from which
    // the model is then loaded. The conversion has to finish first, and run() throws if it fails.
    run("/usr/bin/python3 '" + (sourceDir() / "tests/SpeechVAD/silero_onnx_to_safetensors.py").string() + "' '" +
        onnx.string() + "' '" + folder.string() + "'");
    return SpeechVAD::SileroVADModel::fromPretrained(std::nullopt, SpeechVAD::SileroVADEngine::mlx, folder, true);
}

} // namespace

TEST(StreamingASRRoad, SpokenSentencesBecomeOneFinalEach) {
    const auto& recording = spokenRecording();
    ModelFixtures::TemporaryFolder vadFolder;
    auto vad = realSilero(vadFolder.path());
    auto asr = std::make_shared<MLX::Qwen3ASRModel>(TinyQwen::encoderConfig(), TinyQwen::decoderConfig());
    asr->loadComponents(TinyQwen::folder().model);
    StreamingASR streaming(asr, vad);
    auto config = StreamingASRConfig::defaultConfig();
    // Keeps decoding short. The direct call further down passes the same 6, and the texts could
    // differ if the two limits did.
    config.maxTokens = 6;

    const auto collect = [&] {
        auto stream = streaming.transcribeStream(recording.samples, 16000, config);
        std::vector<TranscriptionSegment> out;
        while (auto s = stream.next()) out.push_back(*s);
        return out;
    };
    const auto segments = collect();
    ASSERT_FALSE(segments.empty());
    const auto n = static_cast<std::int64_t>(recording.samples.size());
    const float duration = static_cast<float>(n) / 16000;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& s = segments[i];
        SCOPED_TRACE(std::to_string(s.startTime) + " - " + std::to_string(s.endTime));
        EXPECT_TRUE(s.isFinal);
        EXPECT_EQ(s.segmentIndex, static_cast<int>(i));
        EXPECT_GE(s.startTime, 0.0f);
        // The end is the detector's and may lie a little past the last sample, so 0.1 s is allowed
        // here and the sample range is cut to the recording's length.
        EXPECT_LE(s.endTime, duration + 0.1f);
        EXPECT_LT(s.startTime, s.endTime);
        // The text is that of the segment's own range.
        const std::int64_t from = sampleAt(s.startTime), to = std::min(n, sampleAt(s.endTime));
        const std::span<const float> range(recording.samples.data() + from, static_cast<std::size_t>(to - from));
        // Recognising the same samples directly must give the same text, which proves that the
        // segment's times and its audio belong together. The tiny model's words have no meaning,
        // so they are not compared with the spoken sentences.
        EXPECT_EQ(s.text, VoiceCore::TextTrimming::trimmed(asr->transcribe(range, 16000, std::nullopt, 6, std::nullopt)));
        for (const auto& gap : recording.silences) {
            // The 0.4 s pause is left out, as the detector may bridge a gap that short.
            if (gap.end - gap.start >= 1.0f) {
                // A segment may reach into a silence but not across it. For a silence from 2.5 to
                // 4.0 s, one that starts before 2.6 s and ends after 3.9 s would have joined two
                // sentences.
                EXPECT_FALSE(s.startTime < gap.start + 0.1f && s.endTime > gap.end - 0.1f);
            }
        }
    }
    // A call starts from the detector's initial state: the same audio gives the same segments.
    EXPECT_EQ(collect(), segments);
}
