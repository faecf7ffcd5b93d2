// The running application's resident memory at rest: the real executable on
// a private desktop (its own display, window manager, bus and tray), setup
// finished and no model loaded, measured 3 s after it said it started.
// Reported as the counter rss_MB. Target: under 120 MB.
//
//   bench_app_idle_memory   (finds hushwright next to itself)

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Hushwright/App/AppSettings.h"
#include "Platform/UserDefaults.h"
#include "support/DesktopSession.h"
#include "support/ModelFixtures.h"

namespace {

using namespace std::chrono_literals;

// Removes each entry for the name before adding the new one, so no earlier duplicate can win in
// the child. The match is at the start of the entry and includes the "=", so replacing HOME leaves
// XDG_DATA_HOME=... alone.
void replace(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    env.push_back(name + "=" + value);
}

// VmRSS of a process in kB, or -1.
long residentKilobytes(pid_t pid) {
    // Each line is a label and a value, such as "VmRSS:   98304 kB". Dropping the six characters
    // of the label leaves the number, and stol skips the blanks before it and stops at the unit.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    // Reached when the process is gone and the file cannot be opened, and also for a zombie, whose
    // status has no VmRSS line.
    return -1;
}

void BM_IdleApplicationRSS(benchmark::State& state) {
    TestSupport::DesktopSession session;
    if (!session.ready()) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    ModelFixtures::TemporaryFolder folder;
    for (const char* name : {"home", "config", "data", "cache", "run"})
        std::filesystem::create_directories(folder.path() / name);
    ::chmod((folder.path() / "run").c_str(), 0700);
    // Starts from the session's variables, which lead to the private desktop, and then moves each
    // home and XDG folder into the temporary one, so that the run neither reads nor changes the
    // user's own settings.
    auto env = session.environment();
    replace(env, "HOME", (folder.path() / "home").string());
    replace(env, "XDG_CONFIG_HOME", (folder.path() / "config").string());
    replace(env, "XDG_DATA_HOME", (folder.path() / "data").string());
    replace(env, "XDG_CACHE_HOME", (folder.path() / "cache").string());
    replace(env, "XDG_RUNTIME_DIR", (folder.path() / "run").string());
    {
        // The settings are written before the application starts, under the config folder its
        // environment names. The model file holds only the five letters "model": it has to exist,
        // but with this memory policy nothing loads it at launch.
        const auto model = folder.path() / "data" / "ggml.bin";
        ModelFixtures::writeFile(model, "model");
        Platform::FileUserDefaults defaults(folder.path() / "config" / "Hushwright" / "user-defaults.json");
        Hushwright::AppSettings settings;
        settings.modelPaths = {{"whisperTurbo", model.string()}};
        settings.memoryPolicy = VoiceCore::MemoryPolicy::everySession;  // nothing loaded at launch
        settings.save([&](std::string_view bytes) { return Hushwright::AppSettings::persist(defaults, bytes); });
        defaults.setBoolean("pamuli.SetupCompleted.v4", true);
    }
    TestSupport::ChildProcess tray({"trayer", "--expand", "false", "--widthtype", "pixel", "--width", "64"}, env);
    std::this_thread::sleep_for(500ms);
    // Resolved from the benchmark's own executable, so the working directory does not matter.
    const auto app = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "hushwright").string();

    for (auto _ : state) {
        TestSupport::ChildProcess process({app}, env);
        // The settling time below counts from this line, not from the launch, so a slow start does
        // not shorten the rest before the measurement.
        if (!process.waitForLine("Hushwright: 起動しました", 30s)) {
            state.SkipWithError("the application did not start");
            return;
        }
        std::this_thread::sleep_for(3s);
        const long kilobytes = residentKilobytes(process.pid());
        if (kilobytes < 0) {
            state.SkipWithError("no VmRSS");
            return;
        }
        // From kB to MB by 1024: a reading of 122880 kB is exactly the 120 MB limit.
        state.counters["rss_MB"] = double(kilobytes) / 1024.0;
        process.stop();
    }
}
// A single iteration, as each one starts the application and sleeps for 3 s. The reported time is
// mostly that wait; the result is the counter.
BENCHMARK(BM_IdleApplicationRSS)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
