// The echo canceller in a simulated room: speech written to the output comes back
// into the microphone later and quieter, while the output reports where it plays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "Platform/Linux/SpeexEchoCanceller.h"
#include "support/SignalCompare.h"

using Platform::Linux::SpeexEchoCanceller;
using namespace std::chrono_literals;

namespace {

constexpr unsigned rate = 48000;

// Speech at `rate`, repeated to at least `seconds`.
std::vector<float> speech(const std::string& text, double seconds) {
    const auto dir = std::filesystem::temp_directory_path() / ("hushwright-aec-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto wav = (dir / "speech.wav").string(), raw = (dir / "speech.raw").string();
    const std::string make = "espeak-ng -w '" + wav + "' '" + text + "' 2>/dev/null && sox '" + wav + "' -r " +
                             std::to_string(rate) + " -c 1 -b 32 -e floating-point -t raw '" + raw + "'";
    std::vector<float> once;
    if (std::system(make.c_str()) == 0) {
        std::ifstream in(raw, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        once.resize(bytes.size() / sizeof(float));
        std::memcpy(once.data(), bytes.data(), once.size() * sizeof(float));
    }
    std::filesystem::remove_all(dir);
    std::vector<float> out;
    while (!once.empty() && double(out.size()) < seconds * rate) out.insert(out.end(), once.begin(), once.end());
    return out;
}

std::vector<float> toFloat(std::span<const std::int16_t> x) {
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = float(x[i]) / 32768.0f;
    return out;
}

struct Room {
    const char* name;
    std::chrono::milliseconds delay;         // loudspeaker to microphone, past the reported position
    std::chrono::milliseconds reportJitter;  // error of each position report
    double resetAt = -1;                     // seconds: the output starts a new stream
    bool playing = true;                     // false: the output plays nothing at all
};

struct Run {
    std::vector<float> mic, cleaned;
};

// Plays `far` through the room into the canceller; the microphone also hears `near`.
Run simulate(const Room& room, const std::vector<float>& far, const std::vector<float>& near) {
    SpeexEchoCanceller aec(rate);
    const auto t0 = SpeexEchoCanceller::Clock::now();
    const std::size_t block = 1024, ahead = 9600;  // the output writes 200 ms ahead of playing
    const auto delay = std::size_t(room.delay.count()) * rate / 1000;
    std::mt19937 random(3);
    std::uniform_int_distribution<int> jitter(-int(room.reportJitter.count()), int(room.reportJitter.count()));
    std::normal_distribution<float> hiss(0.0f, 0.0005f);
    Run run;
    std::size_t written = 0, streamStart = 0;
    std::vector<std::int16_t> in(block), out;
    for (std::size_t at = 0; at + block <= far.size(); at += block) {
        const auto now = t0 + std::chrono::nanoseconds(std::int64_t(double(at) * 1e9 / rate));
        if (room.resetAt >= 0 && streamStart == 0 && double(at) >= room.resetAt * rate) {
            aec.resetPlayback();
            streamStart = written = at;
        }
        const std::size_t until = std::min(far.size(), at + ahead);
        if (room.playing && until > written) {
            aec.playback(std::span(far).subspan(written, until - written));
            written = until;
        }
        if (room.playing) {
            aec.played(std::int64_t(at - streamStart) + jitter(random) * std::int64_t(rate) / 1000, now);
        }
        for (std::size_t i = 0; i < block; ++i) {
            const std::size_t n = at + i;
            float v = hiss(random) + (n < near.size() ? near[n] : 0.0f);
            if (room.playing && n >= delay) v += 0.5f * far[n - delay] + 0.15f * (n >= delay + 480 ? far[n - delay - 480] : 0);
            run.mic.push_back(v);
            in[i] = std::int16_t(std::lrint(std::clamp(v, -1.0f, 0.99f) * 32768.0f));
        }
        aec.capture(in, out, now);
        const auto cleaned = toFloat(out);
        run.cleaned.insert(run.cleaned.end(), cleaned.begin(), cleaned.end());
    }
    return run;
}

// Echo reduction in dB from `from` seconds on.
double reduction(const Run& run, double from) {
    const auto first = std::size_t(from * rate);
    const auto n = std::min(run.mic.size(), run.cleaned.size());
    if (n <= first) return 0;
    return SignalCompare::powerDb(std::span(run.mic).subspan(first, n - first)) -
           SignalCompare::powerDb(std::span(run.cleaned).subspan(first, n - first));
}

} // namespace

TEST(SpeexEchoCanceller, AttenuatesTheEchoOfPlayedSpeechAfterTwoSeconds) {
    const auto far = speech("seven silver swans swam silently past the sleeping shore", 8);
    ASSERT_FALSE(far.empty()) << "espeak-ng or sox missing";
    const Room rooms[] = {
        {"30 ms behind the reported position", 30ms, 0ms},
        {"echo right at the reported position", 0ms, 0ms},
        {"150 ms behind", 150ms, 0ms},
        {"position reports off by up to 10 ms", 30ms, 10ms},
        {"a new output stream after 3 s", 30ms, 0ms, 3.0},
    };
    for (const auto& room : rooms) {
        const auto run = simulate(room, far, {});
        const double db = reduction(run, room.resetAt >= 0 ? room.resetAt + 2 : 2);
        std::printf("[ measured ] %s: echo down %.1f dB\n", room.name, db);
        EXPECT_GE(db, 10) << room.name;
    }
}

TEST(SpeexEchoCanceller, KeepsTheNearSpeakerWithAndWithoutPlayback) {
    const auto far = speech("seven silver swans swam silently past the sleeping shore", 8);
    const auto near = speech("the quick brown fox jumps over the lazy dog", 8);
    ASSERT_FALSE(far.empty() || near.empty());
    std::vector<float> late(far.size(), 0.0f);  // the near speaker starts after 4 s of echo
    std::copy_n(near.begin(), far.size() - 4 * rate, late.begin() + 4 * rate);

    const auto alone = simulate({"no playback", 30ms, 0ms, -1, false}, far, near);
    const auto both = simulate({"double talk", 30ms, 0ms}, far, late);
    // The canceller's output is 10 ms behind its input at most.
    const std::span<const float> nearPart(near.data(), 3 * rate);
    EXPECT_GE(SignalCompare::bestCorrelation(alone.cleaned, nearPart, 600), 0.9);
    const std::span<const float> lateOut(both.cleaned.data() + 4 * rate, 3 * rate);
    const double kept = SignalCompare::bestCorrelation(lateOut, nearPart, 600);
    std::printf("[ measured ] near speech kept during double talk: correlation %.3f\n", kept);
    EXPECT_GE(kept, 0.7);
}

TEST(SpeexEchoCanceller, NonFiniteFarEndAndOddBlocksAreHandled) {
    SpeexEchoCanceller aec(16000);
    EXPECT_EQ(aec.frameSize(), 160u);
    std::vector<float> far(1600, std::nanf(""));
    far[3] = INFINITY;
    aec.playback(far);
    aec.played(0, SpeexEchoCanceller::Clock::now());
    std::vector<std::int16_t> in(100, 1000), out;
    std::size_t total = 0;
    for (int i = 0; i < 8; ++i) {
        aec.capture(in, out);
        EXPECT_EQ(out.size() % 160, 0u);
        total += out.size();
    }
    EXPECT_EQ(total, 800u);  // 800 of 800 samples: five whole frames, nothing held back
}
