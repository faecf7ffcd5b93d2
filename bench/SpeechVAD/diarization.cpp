// Speaker diarization costs:
//  - the segmentation-and-embedding pipeline with random weights at the real geometries
//    on a two-voice recording (60 s and 10 min; an hour when named) with 8 threads: real-time factor split into
//    segmentation, embedding and clustering; each network's MAC/s against the float32
//    mul_mat peak measured in the same run (goal: within 2x of it); peak RSS of the process
//    and of the diarization alone (the audio included);
//  - clustering as the number of embeddings grows (500 ... 10,800; an hour gives about
//    10,800): centroid-linkage clustering on cosine distance and the Community-1 linkage,
//    each run in a child process so that its time and peak RSS are its own. Fit the time
//    exponent from the rows. The 10,800-item linkage needs about 6 GB: run it by hand.
//   build/bench_diarization --benchmark_filter='Pipeline/60' --benchmark_counters_tabular=true
//   build/bench_diarization --benchmark_filter='Pipeline/manual' --benchmark_counters_tabular=true
//   build/bench_diarization --benchmark_filter='Clustering' --benchmark_counters_tabular=true
//  - one batch of windows through the segmentation network, stage by stage:
//   build/bench_diarization --benchmark_filter='SegmentationStages' --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <random>
#include <vector>

#include "MLXCommon/Graph.h"
#include "MLXCommon/Memory.h"
#include "SpeechVAD/Community1Clustering.h"
#include "SpeechVAD/DiarizationHelpers.h"
#include "SpeechVAD/DiarizationPipeline.h"
#include "SpeechVAD/WeSpeakerModel.h"
#include "support/NetworkCost.h"

using namespace SpeechVAD;
using MLXCommon::Array;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Parameters of a plausible scale: what they are does not change the cost.
template <class Net>
void randomize(Net& net) {
    net.mapParameters([](const std::string&, const Array& p) {
        std::vector<float> v(static_cast<std::size_t>(p.size()));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.05f * std::sin(0.37f * static_cast<float>(i) + 0.1f);
        return Array::fromFloats(p.shape(), v);
    });
}

// Two voices of different pitch taking turns of 3 to 6 seconds, with short pauses.
std::vector<float> dialogue(int totalSeconds) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> turn(3.0f, 6.0f);
    std::normal_distribution<float> noise(0.0f, 0.005f);
    std::vector<float> out;
    const std::size_t n = static_cast<std::size_t>(totalSeconds) * 16000;
    out.reserve(n);  // no regrowth: its transient copy would count in the peak
    int speaker = 0;
    while (out.size() < n) {
        const auto length = static_cast<std::size_t>(turn(rng) * 16000);
        const float pitch = speaker == 0 ? 120.0f : 210.0f;
        for (std::size_t i = 0; i < length && out.size() < n; ++i) {
            const float t = static_cast<float>(i) / 16000.0f;
            float v = 0;
            for (int h = 1; h <= 5; ++h) v += std::sin(6.2831853f * pitch * static_cast<float>(h) * t) / static_cast<float>(h);
            out.push_back(0.1f * v * (0.6f + 0.4f * std::sin(6.2831853f * 3.0f * t)) + noise(rng));
        }
        for (int i = 0; i < 4000 && out.size() < n; ++i) out.push_back(noise(rng));
        speaker = 1 - speaker;
    }
    return out;
}

// The peak resident set since the last reset (Linux: VmHWM, reset through clear_refs),
// so that the peak of one diarization is not that of the set-up before it.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peakRssKB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
}

void BM_Pipeline(benchmark::State& state) {
    const int audioSeconds = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const double peak = NetworkCost::mulMatPeak(threads);
    MLXCommon::Graph::setThreads(threads);

    auto segmentation = std::make_shared<SegmentationModel>(SegmentationConfig::defaultConfig());
    randomize(*segmentation);
    auto network = std::make_shared<WeSpeakerNetwork>();
    randomize(*network);
    auto speaker = std::make_shared<WeSpeakerModel>(network);

    double segmentSeconds = 0, embedSeconds = 0, segmentMacs = 0, embedMacs = 0;
    int embeddings = 0;
    PyannoteDiarizationPipeline::Stages stages;
    stages.segment = [&](const Array& batch) {
        const auto t0 = Clock::now();
        Array out = (*segmentation)(batch);
        segmentSeconds += seconds(t0);
        segmentMacs += NetworkCost::segmentationMacsPerWindow() * static_cast<double>(batch.dim(0));
        return out;
    };
    auto embed = PyannoteDiarizationPipeline::embeddingStage(speaker);
    stages.embed = [&](const std::vector<float>& clean) {
        const auto t0 = Clock::now();
        auto out = embed(clean);
        embedSeconds += seconds(t0);
        embedMacs += NetworkCost::weSpeakerMacs(static_cast<std::int64_t>(clean.size()) / 160 + 1);
        ++embeddings;
        return out;
    };
    PyannoteDiarizationPipeline pipeline(stages, 16000);
    const auto samples = dialogue(audioSeconds);
    double total = 0;
    int speakers = 0;
    resetPeakRss();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        speakers = pipeline.diarize(samples, 16000, DiarizationConfig::defaultConfig()).numSpeakers;
        total += seconds(t0);
    }
    const double runs = static_cast<double>(state.iterations());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["rtf"] = total / runs / audioSeconds;
    state.counters["rtf_segmentation"] = segmentSeconds / runs / audioSeconds;
    state.counters["rtf_embedding"] = embedSeconds / runs / audioSeconds;
    state.counters["rtf_clustering_rest"] = (total - segmentSeconds - embedSeconds) / runs / audioSeconds;
    state.counters["seg_of_peak"] = segmentMacs / segmentSeconds / peak;
    state.counters["emb_of_peak"] = embedMacs / embedSeconds / peak;
    state.counters["peak_GMACs"] = peak / 1e9;
    state.counters["embeddings"] = embeddings / runs;
    state.counters["speakers"] = speakers;
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["diarize_peak_rss_MB"] = peakRssKB() / 1024.0;
    // Kept graph arenas: resident, so inside both peaks.
    state.counters["buffer_cache_MB"] = static_cast<double>(MLXCommon::Memory::cacheMemory()) / 1048576.0;
}
// One thread beside eight shows the cost per core.
BENCHMARK(BM_Pipeline)->Args({60, 8})->Args({600, 8})->Args({60, 1})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
// An hour (minutes of machine time) under its own name, which the filters of the other rows leave out.
BENCHMARK(BM_Pipeline)->Name("BM_Pipeline/manual")->Args({3600, 8})->Args({1800, 8})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// One batch of the pipeline's eight windows through the segmentation network, stage by
// stage, against the same peak: where the network's time goes.
void BM_SegmentationStages(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const double peak = NetworkCost::mulMatPeak(threads);
    MLXCommon::Graph::setThreads(threads);
    SegmentationModel net(SegmentationConfig::defaultConfig());
    randomize(net);
    const std::int64_t windows = PyannoteDiarizationPipeline::kWindowsPerBatch;
    const auto audio = dialogue(20);
    std::vector<float> batch;
    for (std::int64_t w = 0; w < windows; ++w) batch.insert(batch.end(), audio.begin() + w * 16000, audio.begin() + w * 16000 + 160000);
    const Array input = Array::fromFloats({windows, 1, 160000}, batch);
    double front = 0, recurrent = 0, head = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const Array features = net.frontEnd(input);
        front += seconds(t0);
        t0 = Clock::now();
        const Array hidden = net.recurrent(features);
        recurrent += seconds(t0);
        t0 = Clock::now();
        benchmark::DoNotOptimize(net.head(hidden));
        head += seconds(t0);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["front_ms"] = 1e3 * front / runs;
    state.counters["recurrent_ms"] = 1e3 * recurrent / runs;
    state.counters["head_ms"] = 1e3 * head / runs;
    state.counters["of_peak"] = NetworkCost::segmentationMacsPerWindow() * static_cast<double>(windows) * runs /
                                (front + recurrent + head) / peak;
    state.counters["peak_GMACs"] = peak / 1e9;
}
BENCHMARK(BM_SegmentationStages)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// n unit vectors around four speakers.
std::vector<std::vector<float>> embeddingsOf(std::size_t n) {
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<std::vector<float>> centres(4, std::vector<float>(256));
    for (auto& c : centres) {
        for (auto& x : c) x = g(rng);
    }
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<float> v = centres[i % 4];
        float norm = 0;
        for (auto& x : v) {
            x += 0.5f * g(rng);
            norm += x * x;
        }
        for (auto& x : v) x /= std::sqrt(norm);
        out.push_back(std::move(v));
    }
    return out;
}

// Runs `work` in a child; its time and peak RSS come back through a pipe.
template <class Work>
void inChild(benchmark::State& state, Work work) {
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) return state.SkipWithError("pipe");
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            const auto t0 = Clock::now();
            work();
            double report[2] = {seconds(t0), 0};
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            report[1] = static_cast<double>(usage.ru_maxrss) / 1024.0;
            (void)!::write(fds[1], report, sizeof report);
            ::_exit(0);
        }
        ::close(fds[1]);
        double report[2] = {0, 0};
        const bool read = ::read(fds[0], report, sizeof report) == static_cast<ssize_t>(sizeof report);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!read) return state.SkipWithError("the child failed");
        state.SetIterationTime(report[0]);
        state.counters["peak_rss_MB"] = report[1];
    }
}

void BM_ClusteringAgglomerative(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<DiarizationHelpers::ClusterItem> items;
    for (auto& e : embeddingsOf(n)) items.push_back({0, 0, std::move(e)});
    inChild(state, [&] { benchmark::DoNotOptimize(DiarizationHelpers::agglomerativeClustering(items, 0.715f)); });
    state.counters["table_MB"] = 4.0 * static_cast<double>(n * n) / 1048576.0;
}
BENCHMARK(BM_ClusteringAgglomerative)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Arg(10800)
    ->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_ClusteringCommunity1Linkage(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto embeddings = embeddingsOf(n);
    inChild(state, [&] { benchmark::DoNotOptimize(Community1Clustering::centroidLinkageLabels(embeddings, 0.6f)); });
    const double nodes = 2.0 * static_cast<double>(n) - 1;
    state.counters["part_bound_MB"] = (nodes * nodes * 8 + static_cast<double>(n) * static_cast<double>(n) * 16) / 1048576.0;
}
// 10,800 items take about 6 GB: BM_ClusteringCommunity1Linkage/10800 runs only when named.
BENCHMARK(BM_ClusteringCommunity1Linkage)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)
    ->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ClusteringCommunity1Linkage)->Name("BM_ClusteringCommunity1Linkage/manual")->Arg(10800)
    ->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
