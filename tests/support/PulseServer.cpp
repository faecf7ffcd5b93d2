/*
 * Runs a private audio server in a temporary folder, with a FIFO that the test writes as its
 * microphone and, on request, another that it reads as its loudspeaker. The constructor starts
 * PulseAudio or a PipeWire set, opens the microphone FIFO and then starts the writer thread. Sound
 * to be recorded goes through queue_ to that thread; the listener thread gathers what the sink
 * plays in heard_ and can feed it back, delayed, as an echo. mutex_ guards queue_, writing_,
 * heard_ and quit_, and changed_ wakes those who wait. stop() ends the servers, then joins the
 * threads, then closes the FIFO and deletes the folder.
 */
#include "support/PulseServer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/PrivateBus.h"
#include "support/VirtualDisplay.h"

namespace TestSupport {

namespace {

// Readiness probe: a socket's file can be there before its server listens, so a connect that
// succeeds is the test, and the connection is dropped at once.
bool canConnect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte less than the array, so the zeroed last byte still ends the string.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

// Each failure sets error_ and returns before the writer thread exists; stop() copes with whatever
// part was set up by then.
PulseServer::PulseServer(PulseServerOptions options) : options_(std::move(options)) {
    // Holds for the whole process: a write to a FIFO without a reader then returns an error
    // instead of ending the test.
    std::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/hushwright-pulse.XXXXXX";
    if (!::mkdtemp(pattern)) {
        error_ = "cannot make a folder";
        return;
    }
    folder_ = pattern;
    for (const char* sub : {"/runtime", "/state", "/home"}) ::mkdir((folder_ + sub).c_str(), 0700);
    std::string socket = folder_ + "/native";
    address_ = "unix:" + socket;
    fifo_ = folder_ + "/microphone.fifo";  // made by the pipe source itself

    // The server's whole configuration: `-n` below skips the default script and `-F` loads this
    // one, so it has just the modules written here.
    std::string script = folder_ + "/server.pa";
    {
        std::ofstream pa(script);
        pa << "load-module";
        for (const auto& argument : sourceArguments()) pa << ' ' << argument;
        pa << '\n';
        if (options_.nullSink) pa << "load-module module-null-sink sink_name=testsink\n";
        if (options_.pipeSink) {
            sinkFifo_ = folder_ + "/speaker.fifo";
            pa << "load-module module-pipe-sink sink_name=testspeaker file=" << sinkFifo_
               << " format=" << options_.sinkFormat << " rate=" << options_.sinkRate
               << " channels=" << options_.sinkChannels << "\n";
            pa << "set-default-sink testspeaker\n";
        }
        pa << "set-default-source testmic\n";
        // Last: a socket that accepts connections means the source above exists.
        pa << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n";
    }

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // Nothing shared with the other tests' servers: no session bus, no display.
        if (entry.rfind("PULSE_", 0) == 0 || entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 ||
            entry.rfind("HOME=", 0) == 0 || entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 ||
            entry.rfind("DISPLAY=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + folder_ + "/home");
    env.push_back("XDG_RUNTIME_DIR=" + folder_ + "/runtime");
    env.push_back("PULSE_RUNTIME_PATH=" + folder_ + "/runtime");
    env.push_back("PULSE_STATE_PATH=" + folder_ + "/state");
    // Names a path inside the folder instead of leaving the variable unset, since a D-Bus client
    // without an address may look for a bus or launch one.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder_ + "/no-bus");
    const std::string log = folder_ + "/server.log";
    // One limit of 30 seconds for the whole start: the restarts and the wait for the FIFO use up
    // the same time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    if (options_.pipewire) {
        startPipeWire(env, log, deadline);
        return;
    }
    // A server that ends on its own before it listens (seen on a busy machine)
    // is started again; what it said is kept for the error.
    for (int attempt = 1; !canConnect(socket); ++attempt) {
        // The shell sends stderr to the log and then execs the server ("$0" is pulseaudio, "$@"
        // its arguments), so pid_ is the server's own id. Appending keeps what earlier attempts
        // said.
        pid_ = spawnProcess({"sh", "-c", "exec \"$0\" \"$@\" 2>>'" + log + "'", "pulseaudio", "-n",
                             "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit",
                             "--disable-shm=yes", "--log-target=stderr", "--log-level=error", "-F", script},
                            env);
        if (pid_ <= 0) {
            error_ = "cannot start pulseaudio";
            return;
        }
        bool ended = false;
        while (!canConnect(socket) && !ended) {
            if (std::chrono::steady_clock::now() > deadline) {
                error_ = "pulseaudio did not open its socket";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            int status = 0;
            ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
        }
        if (!ended) break;
        // waitpid() has already reaped this child, so its number must not be signalled later by
        // kill() or stop().
        pid_ = -1;
        if (attempt == 3) {
            std::ifstream in(log);
            std::string said((std::istreambuf_iterator<char>(in)), {});
            error_ = "pulseaudio ended before it listened: " + said;
            return;
        }
    }
    if (!openFifo(deadline)) {
        error_ = "the pipe source does not read its FIFO";
        return;
    }
    writer_ = std::thread([this] { writer(); });
}

// PipeWire with its session manager and its PulseAudio server, as a desktop runs them,
// each on this folder alone; the same pipe source, loaded through the PulseAudio protocol.
void PulseServer::startPipeWire(std::vector<std::string> env, const std::string& log,
                                std::chrono::steady_clock::time_point deadline) {
    // env is captured by reference, so the programs also get the variables added between here and
    // the first start.
    auto start = [&](const char* program) {
        return spawnProcess({"sh", "-c", "exec \"$0\" \"$@\" 2>>'" + log + "'", program}, env);
    };
    auto fail = [&](const std::string& why) {
        std::ifstream in(log);
        std::string said((std::istreambuf_iterator<char>(in)), {});
        // Keeps the end of a long log: of 5000 bytes, the last 2000, from offset 3000.
        error_ = why + (said.empty() ? "" : ": " + said.substr(said.size() > 2000 ? said.size() - 2000 : 0));
    };
    for (const char* sub : {"/config", "/data"}) ::mkdir((folder_ + sub).c_str(), 0700);
    env.push_back("PIPEWIRE_RUNTIME_DIR=" + folder_ + "/runtime");
    env.push_back("XDG_CONFIG_HOME=" + folder_ + "/config");
    env.push_back("XDG_STATE_HOME=" + folder_ + "/state");
    env.push_back("XDG_DATA_HOME=" + folder_ + "/data");
    env.push_back("PIPEWIRE_LOG_SYSTEMD=false");
    // WirePlumber leaves at once without a session bus: one of this server's own.
    bus_ = std::make_unique<PrivateBus>();
    if (bus_->address().empty()) return fail("the session bus (dbus-daemon) did not start");
    // The constructor's entry points at no bus; it has to go before the real address is added, or
    // the list would hold two.
    std::erase_if(env, [](const std::string& e) { return e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0; });
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
    const std::string core = folder_ + "/runtime/pipewire-0";
    pid_ = start("pipewire");
    // A failed spawn skips this wait and is reported by the check of all three ids below.
    while (pid_ > 0 && !canConnect(core)) {
        if (std::chrono::steady_clock::now() > deadline) return fail("pipewire did not open its socket");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Both are clients of the core server, so they start once its socket accepts connections.
    sessionPid_ = start("wireplumber");
    pulsePid_ = start("pipewire-pulse");
    if (pid_ <= 0 || sessionPid_ <= 0 || pulsePid_ <= 0) return fail("cannot start pipewire");
    const std::string socket = folder_ + "/runtime/native";  // PULSE_RUNTIME_PATH
    address_ = "unix:" + socket;
    while (!canConnect(socket)) {
        if (std::chrono::steady_clock::now() > deadline) return fail("pipewire-pulse did not open its socket");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::string> load{"load-module"};
    for (auto& argument : sourceArguments()) load.push_back(argument);
    if (!control(load)) return fail("the pipe source did not load");
    // The default is WirePlumber's to keep: refused until it has seen the new source.
    while (!control({"set-default-source", "testmic"})) {
        if (std::chrono::steady_clock::now() > deadline) return fail("testmic did not become the default source");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!openFifo(deadline)) return fail("the pipe source does not read its FIFO");
    writer_ = std::thread([this] { writer(); });
}

// Shared by the start-up script, the PipeWire start and plugMicrophone(), so a source plugged in
// again has the same name, format and FIFO path. The double quotes hold the property list together
// and the single quotes the description: Test Mic becomes
// source_properties="device.description='Test Mic'".
std::vector<std::string> PulseServer::sourceArguments() const {
    return {"module-pipe-source",
            "source_name=testmic",
            "file=" + fifo_,
            "format=" + options_.format,
            "rate=" + std::to_string(options_.rate),
            "channels=" + std::to_string(options_.channels),
            "source_properties=\"device.description='" + options_.sourceDescription + "'\""};
}

// Write-only, so that a server that goes away makes writes fail rather than block;
// the open waits until the pipe source reads the FIFO. Not while the writer writes.
bool PulseServer::openFifo(std::chrono::steady_clock::time_point deadline) {
    if (fifoFd_ >= 0) ::close(fifoFd_);
    // Without O_NONBLOCK this open would hang until a reader came, past any deadline. The flag is
    // cleared once the FIFO is open, so that the writer's writes wait for the server to take the
    // sound. On failure fifoFd_ stays at -1, which stop() takes as nothing to close.
    while ((fifoFd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        // ENOENT until the pipe source has made its FIFO, ENXIO until it reads it.
        if ((errno != ENXIO && errno != ENOENT) || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::fcntl(fifoFd_, F_SETFL, ::fcntl(fifoFd_, F_GETFL) & ~O_NONBLOCK);
    return true;
}

// Unloads by module name, so no module index has to be kept from the load.
bool PulseServer::unplugMicrophone() { return control({"unload-module", "module-pipe-source"}); }

bool PulseServer::plugMicrophone() {
    // pactl joins the arguments into the module's one argument line, quotes included.
    std::vector<std::string> load{"load-module"};
    for (auto& argument : sourceArguments()) load.push_back(argument);
    if (!control(load) || !control({"set-default-source", "testmic"})) return false;
    // What the writer holds is the unplugged source's FIFO; the new source made its own.
    std::unique_lock lock(mutex_);
    // Waits for a write in progress to end. The lock is then kept through openFifo(): the writer
    // needs it to take its next chunk, so it can't use fifoFd_ while that is replaced.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !writing_ || quit_; });
    return openFifo(std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

PulseServer::~PulseServer() { stop(); }

// Runs pactl against this server and blocks until it ends. A pactl that can't be started, dies by
// a signal or exits with anything but 0 gives false.
bool PulseServer::control(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pactl", "-s", address_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    const pid_t child = spawnProcess(argv, env);
    if (child <= 0) return false;
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ends the server without warning, as a crash would. With PipeWire that is the core process alone;
// its session manager and PulseAudio server are left to stop().
void PulseServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// Can run again, as it does when the destructor follows an explicit call: each step resets what it
// released, so a second pass finds nothing to do.
void PulseServer::stop() {
    {
        std::lock_guard guard(mutex_);
        quit_ = true;
        changed_.notify_all();
    }
    // The clients of the PipeWire server before the server.
    for (pid_t* pid : {&pulsePid_, &sessionPid_, &pid_}) {
        if (*pid > 0) stopProcess(*pid);
        *pid = -1;
    }
    // After the loop above, because WirePlumber needs this bus for as long as it runs.
    bus_.reset();
    // Joined after the servers are gone: a write() blocked on a full FIFO doesn't see quit_, and
    // returns when the reading end closes.
    if (writer_.joinable()) writer_.join();
    if (listener_.joinable()) listener_.join();
    if (fifoFd_ >= 0) {
        ::close(fifoFd_);
        fifoFd_ = -1;
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }
}

// Copies the bytes, so the caller's buffer may go at once. Each call makes one chunk, and chunks
// are written in the order they were queued.
void PulseServer::feedBytes(std::span<const unsigned char> bytes) {
    std::lock_guard guard(mutex_);
    queue_.emplace_back(bytes.begin(), bytes.end());
    changed_.notify_all();
}

// The samples go out as they lie in memory, without conversion, so options_.format has to be the
// matching 16-bit one; the float overload needs float32le.
void PulseServer::feed(std::span<const std::int16_t> samples) {
    feedBytes({reinterpret_cast<const unsigned char*>(samples.data()), samples.size_bytes()});
}

void PulseServer::feed(std::span<const float> samples) {
    feedBytes({reinterpret_cast<const unsigned char*>(samples.data()), samples.size_bytes()});
}

bool PulseServer::waitFed() {
    std::unique_lock lock(mutex_);
    // writing_ covers the chunk that has left queue_ but is not yet in the FIFO. True means handed
    // over, or given up after a failed write or a stop; it doesn't mean that a client has recorded
    // it.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return (queue_.empty() && !writing_) || quit_; });
}

void PulseServer::listen(std::optional<PulseEcho> echo) {
    // Does nothing without the pipe sink, with a listener already at work, or when the server
    // isn't running.
    if (sinkFifo_.empty() || listener_.joinable() || !running()) return;
    // The sink made its FIFO when it was loaded, before the socket opened.
    const int fd = ::open(sinkFifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    // One page of pipe instead of 64 KiB: the sink keeps the pipe full, so this is
    // the loudspeaker's latency. Shrinking fails while more than that is queued.
    std::vector<unsigned char> drain(1 << 16);
    // Each refused shrink is followed by emptying the pipe, up to 100 times, as the sink may
    // refill it in between. What is drained here never reaches heard_.
    for (int attempt = 0; attempt < 100 && ::fcntl(fd, F_SETPIPE_SZ, 4096) < 0; ++attempt) {
        while (::read(fd, drain.data(), drain.size()) > 0) {
        }
    }
    listener_ = std::thread([this, fd, echo] { listener(fd, echo); });
}

// Returns a copy of everything heard so far and clears nothing, so a later call gives the same
// samples and more. 16-bit values are scaled to -1..1: 16384 becomes 0.5 and -32768 becomes -1.
std::vector<float> PulseServer::heard() {
    std::lock_guard guard(mutex_);
    std::vector<float> out;
    if (options_.sinkFormat == "float32le") {
        out.resize(heard_.size() / sizeof(float));
        std::memcpy(out.data(), heard_.data(), out.size() * sizeof(float));
    } else {
        out.resize(heard_.size() / sizeof(std::int16_t));
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::int16_t v;
            std::memcpy(&v, heard_.data() + 2 * i, 2);
            out[i] = float(v) / 32768.0f;
        }
    }
    return out;
}

void PulseServer::listener(int fd, std::optional<PulseEcho> echo) {
    using Clock = std::chrono::steady_clock;
    const std::size_t sampleBytes = options_.sinkFormat == "float32le" ? 4 : 2;
    const std::size_t frameBytes = sampleBytes * options_.sinkChannels;
    // Reading is metered in bytes to act as a loudspeaker's clock. For 48000 Hz, stereo, 16 bits:
    // 4 bytes a frame, 192000 a second, so a 2 ms pause earns 384 bytes and the 20 ms limit is
    // 3840.
    const double byteRate = double(options_.sinkRate) * double(frameBytes);
    // Credit for at most 20 ms: a sink that was idle is not read in a burst afterwards.
    const double maxCredit = byteRate * 0.02;
    // The echo is fed back byte for byte apart from its gain, so it needs a microphone of the
    // sink's format, rate and channels; otherwise no block enters the room.
    const bool sameFormat = options_.sinkFormat == options_.format && options_.sinkRate == options_.rate &&
                            options_.sinkChannels == options_.channels;
    std::deque<std::pair<Clock::time_point, std::vector<unsigned char>>> room;
    std::vector<unsigned char> block(1 << 16);
    double credit = 0;
    auto last = Clock::now();
    for (;;) {
        {
            std::lock_guard guard(mutex_);
            if (quit_) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto now = Clock::now();
        credit = std::min(maxCredit, credit + std::chrono::duration<double>(now - last).count() * byteRate);
        last = now;
        // Rounded down to whole frames so that no request splits a sample: a credit of 387 with
        // 4-byte frames asks for 384, and the other 3 stay for the next round.
        const std::size_t want = std::min(block.size(), std::size_t(credit) / frameBytes * frameBytes);
        const ssize_t n = want > 0 ? ::read(fd, block.data(), want) : 0;
        // An empty FIFO gives n below 1: the credit is kept, up to its limit, and the loop tries
        // again.
        if (n > 0) {
            credit -= double(n);
            std::lock_guard guard(mutex_);
            heard_.insert(heard_.end(), block.begin(), block.begin() + n);
            if (echo && sameFormat) room.emplace_back(now, std::vector<unsigned char>(block.begin(), block.begin() + n));
        }
        // Blocks are added in time order, so looking at the front is enough. echo may be
        // dereferenced because room is filled only when it is set.
        while (!room.empty() && room.front().first + echo->delay <= now) {
            auto bytes = std::move(room.front().second);
            room.pop_front();
            if (sampleBytes == 4) {
                for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
                    float v;
                    std::memcpy(&v, bytes.data() + i, 4);
                    v *= echo->gain;
                    std::memcpy(bytes.data() + i, &v, 4);
                }
            } else {
                for (std::size_t i = 0; i + 2 <= bytes.size(); i += 2) {
                    std::int16_t v;
                    std::memcpy(&v, bytes.data() + i, 2);
                    // Rounds to the nearest step: 1000 at a gain of 0.25 gives 250. Nothing is
                    // clamped, so the product has to fit 16 bits, as it does for gains from 0 to
                    // 1.
                    v = std::int16_t(std::lrint(float(v) * echo->gain));
                    std::memcpy(bytes.data() + i, &v, 2);
                }
            }
            // feedBytes() takes mutex_ itself, so it is called with the lock released. The echo
            // joins the same queue as the test's own sound: they follow each other and are not
            // mixed.
            feedBytes(bytes);
        }
    }
    ::close(fd);
}

void PulseServer::writer() {
    // A FIFO whose source was unplugged fails the write instead of killing the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        std::vector<unsigned char> chunk;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return quit_ || !queue_.empty(); });
            // Checked before the queue is touched, so a stop drops the chunks still waiting.
            if (quit_) return;
            chunk = std::move(queue_.front());
            queue_.pop_front();
            // Set under the same lock that removes the chunk; otherwise waitFed() could find the
            // queue empty and nothing being written while these bytes are still to go.
            writing_ = true;
        }
        std::size_t done = 0;
        // Runs without the lock, so feeding goes on while a write blocks. A write may take part of
        // the chunk, and done marks where the next begins. After a failure the rest of the chunk
        // is dropped but the thread lives on, ready for a microphone that is plugged in again.
        while (done < chunk.size()) {
            ssize_t n = ::write(fifoFd_, chunk.data() + done, chunk.size() - done);
            if (n <= 0) break;  // the server went away
            done += std::size_t(n);
        }
        std::lock_guard guard(mutex_);
        writing_ = false;
        changed_.notify_all();
    }
}

} // namespace TestSupport
