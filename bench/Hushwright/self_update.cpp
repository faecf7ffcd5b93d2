// The self-update's heavy steps: the archive digest (target: at least 80% of
// OpenSSL's own speed measured in the same run, peak memory growth under 16 MiB)
// and the staging of a 200 MB application (target: at most 1.5 x two `cp -a`
// plus four tree hashes). Set HUSHWRIGHT_SIGN_TOOL to the built hushwright-sign.

#include "Hushwright/Update/BundleSignature.h"
#include "Hushwright/Update/LocalAppUpdate.h"
#include "Hushwright/Update/FileDigest.h"
#include "Hushwright/Update/UpdateFiles.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <vector>

namespace fs = std::filesystem;
using namespace Hushwright;

namespace {

// Creates one folder per process: the static is initialised on the first call, and later calls
// return the same path. The benchmarks share their big files, key and application folders through
// it.
fs::path scratch() {
    static fs::path folder = [] {
        // A writable array rather than a literal pointer, because mkdtemp overwrites the six X
        // characters in place.
        char name[] = "/tmp/hushwright-bench-update-XXXXXX";
        return fs::path(::mkdtemp(name));
    }();
    return folder;
}

// Builds a test file once and reuses it. The lookup goes by name alone, so a name must always be
// paired with the same size.
fs::path fileOf(std::size_t bytes, const std::string& name) {
    fs::path path = scratch() / name;
    if (fs::exists(path)) return path;
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    // 131 is odd, so the low byte runs through 256 different values before repeating; i = 2 gives
    // 262, stored as 6.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    // Whole 1 MiB blocks are written, so sizes round up: 200 << 20 takes exactly 200 writes, while
    // 1.5 MiB would give a 2 MiB file.
    for (std::size_t done = 0; done < bytes; done += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return path;
}

// On Linux ru_maxrss is in KiB and is a high-water mark that never falls, so the difference of two
// readings is growth of the peak, not memory in use.
long peakRSSKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_ArchiveDigest1GB(benchmark::State& state) {
    const fs::path archive = fileOf(std::size_t(1) << 30, "archive-1g.zip");
    UpdateFiles::sha256OfFile(archive); // into the page cache
    const long before = peakRSSKiB();
    for (auto _ : state) benchmark::DoNotOptimize(UpdateFiles::sha256OfFile(archive));
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peakRSSKiB() - before) / 1024.0;
    // The 64-bit casts matter: three iterations of 1 << 30 make 3,221,225,472 bytes, beyond a
    // 32-bit int.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t(1) << 30));
}
BENCHMARK(BM_ArchiveDigest1GB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The peer: OpenSSL's SHA-256 over the same number of bytes already in memory.
void BM_OpenSslSha256InMemory1GB(benchmark::State& state) {
    std::vector<unsigned char> block(std::size_t(64) << 20, 7);
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        // 16 updates of 64 MiB make 1 GiB, matching the archive, so the two bytes-per-second
        // figures compare directly.
        for (int i = 0; i < 16; ++i) EVP_DigestUpdate(ctx, block.data(), block.size());
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx, digest, &length);
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t(1) << 30));
}
BENCHMARK(BM_OpenSslSha256InMemory1GB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Generates an Ed25519 key on first use and keeps it as an unencrypted PEM, so both application
// folders are signed with the same key.
fs::path signingKey() {
    fs::path out = scratch() / "bench.pem";
    if (fs::exists(out)) return out;
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    FILE* file = std::fopen(out.c_str(), "wb");
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    EVP_PKEY_free(key);
    return out;
}

// An application folder of about 200 MB: this executable plus a large library.
fs::path app200(const std::string& folder, const std::string& version, const std::string& build) {
    fs::path app = scratch() / folder / "Hushwright.app";
    if (fs::exists(app)) return app;
    fs::create_directories(app / "bin");
    fs::create_directories(app / "lib");
    fs::create_directories(app / "share/hushwright");
    fs::copy_file("/proc/self/exe", app / "bin/Hushwright");
    fs::copy_file(fileOf(std::size_t(200) << 20, "lib-200m.so"), app / "lib/libbig.so");
    // The raw strings carry the JSON quotes, giving
    // "CFBundleShortVersionString":"1.1","CFBundleVersion":"2"} for the candidate. Values go in
    // unescaped, so they must hold no quotes or backslashes. The temporary stream closes at the
    // end of this statement, so the file is complete before signing.
    std::ofstream(app / "info.json") << R"({"CFBundleIdentifier":"local.personal.Hushwright","CFBundleExecutable":"Hushwright","CFBundleShortVersionString":")"
                                     << version << R"(","CFBundleVersion":")" << build << "\"}";
    BundleSignature::sign(app, signingKey(), "local.personal.Hushwright");
    return app;
}

// SkipWithError does not leave the benchmark function, so callers must return on false.
bool haveTool(benchmark::State& state) {
    if (const char* tool = std::getenv("HUSHWRIGHT_SIGN_TOOL")) {
        LocalAppUpdate::setSignatureTool(tool);
        return true;
    }
    state.SkipWithError("set HUSHWRIGHT_SIGN_TOOL to the built hushwright-sign");
    return false;
}

void BM_Prepare200MB(benchmark::State& state) {
    if (!haveTool(state)) return;
    // Both folders are built before the loop, which keeps generating, copying and signing them out
    // of the measured time.
    const fs::path target = app200("install", "1.0", "1");
    const fs::path candidate = app200("download", "1.1", "2");
    for (auto _ : state) {
        fs::path ticket = LocalAppUpdate::prepare(candidate, target, true);
        state.PauseTiming();
        // Removes the whole folder holding the returned path, with the timer paused, so staged
        // copies don't pile up between iterations.
        fs::remove_all(ticket.parent_path());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Prepare200MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The peer: two `cp -a` of the folders and four hashes of their trees.
void BM_TwoCopiesFourTreeHashes200MB(benchmark::State& state) {
    if (!haveTool(state)) return;
    const fs::path target = app200("install", "1.0", "1");
    const fs::path candidate = app200("download", "1.1", "2");
    const fs::path out = scratch() / "peer";
    for (auto _ : state) {
        fs::create_directories(out);
        // With -T the destination names the copy itself, not a parent to copy into.
        LocalAppUpdate::run("/usr/bin/cp", {"-a", "-T", candidate.string(), (out / "Candidate.app").string()});
        LocalAppUpdate::run("/usr/bin/cp", {"-a", "-T", target.string(), (out / "Helper.app").string()});
        for (const auto& app : {target, candidate, out / "Candidate.app", out / "Helper.app"})
            benchmark::DoNotOptimize(BundleSignature::codeHash(app));
        state.PauseTiming();
        // Clearing the folder makes the next iteration copy into an empty place again.
        fs::remove_all(out);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TwoCopiesFourTreeHashes200MB)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

// Fixtures are built on demand, so a filtered run of a single benchmark works too.
BENCHMARK_MAIN();
