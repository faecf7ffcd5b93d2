// Time SonioxLiveSession::append takes beside the audio thread while a service is connected: the call only
// copies the chunk into the session's queue, whatever the network does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Hushwright/Recognition/SonioxLiveSession.h"
#include "Platform/MainQueue.h"
#include "support/LoopbackWssServer.h"

namespace {

using Hushwright::SonioxLiveSession;
using namespace std::chrono_literals;

TestSupport::LoopbackWssServer& server() { return TestSupport::LoopbackWssServer::shared(); }

// Appends chunks of range(0) samples; with `pace`, waits that long (untimed) between chunks as a capture does.
void appendWhileConnected(benchmark::State& state, const char* path, std::chrono::microseconds pace) {
    Platform::RunLoopMainQueue queue;
    Hushwright::SonioxConnection connection;
    connection.endpoint = server().url(path);
    connection.caBundlePath = server().caBundlePath();
    SonioxLiveSession session("bench-key", "stt-rt-v5",
                              VoiceCore::RecognitionLanguagePreferences(VoiceCore::RecognitionLanguage::japanese), {},
                              queue, connection);
    const std::vector<float> chunk(static_cast<std::size_t>(state.range(0)), 0.1f);
    double worstUs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        session.append(chunk);
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count() / 1e6);
        worstUs = std::max(worstUs, took.count());
        if (pace.count() > 0) std::this_thread::sleep_for(pace);
    }
    state.counters["worst_us"] = worstUs;
    session.cancel();
}

// A capture's pace (a chunk every 2 ms, faster than real time) to a service that reads one message every 20 ms,
// so chunks pile up in the session's queue.
void BM_AppendPacedSlowService(benchmark::State& state) { appendWhileConnected(state, "/slow", 2ms); }
// The same pace to a service that reads everything at once: the sender keeps up and buffers are reused.
void BM_AppendPacedQuietService(benchmark::State& state) { appendWhileConnected(state, "/never", 2ms); }
// A burst without pause to the slow service: every chunk needs fresh memory.
void BM_AppendBurstSlowService(benchmark::State& state) { appendWhileConnected(state, "/slow", 0us); }

// 1600 samples = 100 ms of audio, 480 = 30 ms.
BENCHMARK(BM_AppendPacedSlowService)->Arg(1600)->Arg(480)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendPacedQuietService)->Arg(1600)->Arg(480)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendBurstSlowService)->Arg(1600)->Iterations(5000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
