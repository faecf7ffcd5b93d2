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
    std::chrono::milliseconds delay{30};          // loudspeaker to microphone, past the reported position
    std::chrono::milliseconds reportJitter{0};    // error of each position report
    std::chrono::milliseconds captureLate{0};     // the capture thread runs up to this late
    double resetAt = -1;                          // seconds: the output starts a new stream
    double stallAt = -1;                          // seconds: the output stalls (plays nothing) for 50 ms
    bool playing = true;                          // false: the output plays nothing at all
    // The output's first reports, over its first half second, say it plays this much
    // further on than it does (it reported before the server started pulling).
    std::chrono::milliseconds startsAhead{0};
    // Every so many blocks one capture is dated this much too late (the capture thread
    // was preempted between reading the stream's latency and the clock).
    int outlierEvery = 0;
    std::chrono::milliseconds outlier{0};
};

struct Run {
    std::vector<float> mic, cleaned;
    std::uint64_t repairings = 0;
};

// Plays `far` through the room into the canceller; the microphone also hears `near`.
Run simulate(const Room& room, const std::vector<float>& far, const std::vector<float>& near) {
    SpeexEchoCanceller aec(rate);
    const auto t0 = SpeexEchoCanceller::Clock::now();
    const std::size_t block = 1024, ahead = 9600;  // the output writes 200 ms ahead of playing
    const auto delay = std::int64_t(room.delay.count()) * rate / 1000;
    const auto stallStart = room.stallAt < 0 ? INT64_MAX : std::int64_t(room.stallAt * rate), stall = std::int64_t(rate / 20);
    // The sample of `far` playing at room time n, or -1 while nothing plays.
    auto playingIndex = [&](std::int64_t n) -> std::int64_t {
        if (!room.playing || n < 0) return -1;
        if (n < stallStart) return n;
        return n < stallStart + stall ? -1 : n - stall;
    };
    std::mt19937 random(3);
    std::uniform_int_distribution<int> jitter(-int(room.reportJitter.count()), int(room.reportJitter.count()));
    std::uniform_int_distribution<int> late(0, int(room.captureLate.count()));
    std::normal_distribution<float> hiss(0.0f, 0.0005f);
    Run run;
    std::int64_t written = 0, streamStart = 0;
    std::vector<std::int16_t> in(block), out;
    for (std::size_t at = 0; at + block <= far.size(); at += block) {
        const auto now = t0 + std::chrono::nanoseconds(std::int64_t(double(at) * 1e9 / rate));
        if (room.resetAt >= 0 && streamStart == 0 && double(at) >= room.resetAt * rate) {
            aec.resetPlayback();
            streamStart = written = playingIndex(std::int64_t(at));
        }
        if (room.playing) {
            const std::int64_t playing = std::max<std::int64_t>(playingIndex(std::int64_t(at)), std::min(stallStart, std::int64_t(at)));
            const auto until = std::min<std::int64_t>(std::int64_t(far.size()), playing + std::int64_t(ahead));
            if (until > written) {
                aec.playback(std::span(far).subspan(std::size_t(written), std::size_t(until - written)));
                written = until;
            }
            const auto early = double(at) < 0.5 * rate ? std::int64_t(room.startsAhead.count()) * rate / 1000 : 0;
            aec.played(playing - streamStart + early + jitter(random) * std::int64_t(rate) / 1000, now);
        }
        for (std::size_t i = 0; i < block; ++i) {
            const auto n = std::int64_t(at + i);
            float v = hiss(random) + (std::size_t(n) < near.size() ? near[std::size_t(n)] : 0.0f);
            if (const auto p = playingIndex(n - delay); p >= 0) v += 0.5f * far[std::size_t(p)];
            if (const auto p = playingIndex(n - delay - 480); p >= 0) v += 0.15f * far[std::size_t(p)];
            run.mic.push_back(v);
            in[i] = std::int16_t(std::lrint(std::clamp(v, -1.0f, 0.99f) * 32768.0f));
        }
        auto dated = now + std::chrono::milliseconds(late(random));
        if (room.outlierEvery > 0 && (at / block) % std::size_t(room.outlierEvery) == 0) dated += room.outlier;
        aec.capture(in, out, dated);
        const auto cleaned = toFloat(out);
        run.cleaned.insert(run.cleaned.end(), cleaned.begin(), cleaned.end());
    }
    run.repairings = aec.repairings();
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
    const struct {
        Room room;
        double from;               // seconds: where the reduction is measured from
        std::uint64_t repairings;  // at most, after the first pairing
    } cases[] = {
        {{.name = "30 ms behind the reported position"}, 2, 0},
        {{.name = "echo right at the reported position", .delay = 0ms}, 2, 0},
        {{.name = "150 ms behind", .delay = 150ms}, 2, 0},
        {{.name = "position reports off by up to 10 ms", .reportJitter = 10ms}, 2, 0},
        // Late capture calls make each estimate too new by up to 40 ms; following them
        // would move the reference all the time (once: a late first pairing).
        {{.name = "capture thread up to 40 ms late", .captureLate = 40ms}, 2, 1},
        {{.name = "a new output stream after 3 s", .resetAt = 3.0}, 5, 0},
        // The echo moves 50 ms later: paired again once.
        {{.name = "the output stalls 50 ms at 3 s", .stallAt = 3.0}, 5, 1},
        // A machine so loaded that every second holds a few captures dated far off: a
        // first pairing made on one of them, or on the output's early reports, is still
        // mended (here both: the reports move once they are right, after half a second).
        {{.name = "paired 250 ms ahead, a capture in twenty dated 300 ms late", .startsAhead = 250ms, .outlierEvery = 20,
          .outlier = 300ms}, 5, 2},
        {{.name = "a capture in twenty dated 300 ms late, the first one too", .outlierEvery = 20, .outlier = 300ms}, 3, 1},
    };
    for (const auto& c : cases) {
        const auto run = simulate(c.room, far, {});
        const double db = reduction(run, c.from);
        std::printf("[ measured ] %s: echo down %.1f dB, paired again %llu times\n", c.room.name, db,
                    (unsigned long long)run.repairings);
        EXPECT_GE(db, 10) << c.room.name;
        EXPECT_LE(run.repairings, c.repairings) << c.room.name;
    }
}

TEST(SpeexEchoCanceller, KeepsTheNearSpeakerWithAndWithoutPlayback) {
    const auto far = speech("seven silver swans swam silently past the sleeping shore", 8);
    const auto near = speech("the quick brown fox jumps over the lazy dog", 8);
    ASSERT_FALSE(far.empty() || near.empty());
    std::vector<float> late(far.size(), 0.0f);  // the near speaker starts after 4 s of echo
    std::copy_n(near.begin(), far.size() - 4 * rate, late.begin() + 4 * rate);

    const auto alone = simulate({.name = "no playback", .playing = false}, far, near);
    const auto both = simulate({.name = "double talk"}, far, late);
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
