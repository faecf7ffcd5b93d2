#pragma once
// A PulseAudio server of one test's own: `pulseaudio -n --daemonize=no
// --exit-idle-time=-1 --use-pid-file=no`, with its runtime and state in a
// private folder, one native-protocol socket there, and a pipe source fed
// from a FIFO as the default source (optionally a null sink too). Stopped by
// process id when the object goes away. Tests run in parallel: each starts its own.
//
//   TestSupport::PulseServer pulse({.rate = 48'000, .channels = 2});
//   ASSERT_TRUE(pulse.running()) << pulse.error();
//   Platform::Linux::PulseAudioEngine engine(pulse.address());   // or setenv("PULSE_SERVER", ...)
//   pulse.feed(samples);    // interleaved, in the source's format; written from a thread of its own
//
// The source delivers what is fed as fast as the server reads it, so a test
// of two minutes of audio runs in seconds. Feed at least as much as the test
// expects to read.
//
// With `pipeSink`, a pipe sink is the default sink and listen() reads it at its
// byte rate, as a loudspeaker would (the sink writes only while something plays,
// and bit-identically; a faster reader would make it play in bursts):
//
//   TestSupport::PulseServer pulse({.pipeSink = true, .sinkRate = 24'000, .sinkChannels = 1});
//   pulse.listen();                     // or listen({{30ms, 0.5f}}): the sink echoed into the source
//   ... play ...
//   auto played = pulse.heard();        // interleaved float

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

class PrivateBus;

struct PulseServerOptions {
    unsigned rate = 48'000;
    unsigned channels = 2;
    std::string format = "s16le";  // or "float32le"
    bool nullSink = false;
    std::string sourceDescription = "Test Microphone";
    // A pipe sink "testspeaker" as the default sink (with or without the null sink).
    bool pipeSink = false;
    unsigned sinkRate = 48'000;
    unsigned sinkChannels = 2;
    std::string sinkFormat = "s16le";  // or "float32le"
    // PipeWire, WirePlumber and pipewire-pulse in place of PulseAudio (Debian 12's desktop
    // default), with the same pipe source. Its pipe source is played in real time and sends
    // silence while nothing is fed. No sinks: nullSink and pipeSink are PulseAudio's alone.
    bool pipewire = false;
};

// The room between the loudspeaker and the microphone: what the sink plays comes
// back into the source `delay` later, scaled by `gain`.
struct PulseEcho {
    std::chrono::milliseconds delay{30};
    float gain = 0.5f;
};

class PulseServer {
public:
    explicit PulseServer(PulseServerOptions options = {});
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool running() const { return pid_ > 0 && error_.empty(); }
    const std::string& error() const { return error_; }
    // For PULSE_SERVER or the engine's constructor: "unix:<socket>".
    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; }
    const PulseServerOptions& options() const { return options_; }

    // Queues raw bytes, or interleaved samples, for the FIFO (never blocks).
    void feedBytes(std::span<const unsigned char> bytes);
    void feed(std::span<const std::int16_t> samples);
    void feed(std::span<const float> samples);
    // Waits (up to 30 s) until everything queued has been written into the FIFO.
    bool waitFed();

    // Runs `pactl -s <address> args...` against this server (e.g. {"unload-module",
    // "module-pipe-source"} unplugs the microphone); true when it succeeded.
    bool control(const std::vector<std::string>& args);
    // Unplugs the microphone (unloads the pipe source), and plugs it in again: the source
    // loaded anew as at the start, the default again, fed from then on by feed(). Neither
    // waits for the server's clients to notice.
    bool unplugMicrophone();
    bool plugMicrophone();

    // Starts reading the pipe sink at its byte rate, from a thread of its own. With
    // `echo` (sink and source in the same format), what it reads is fed to the source.
    void listen(std::optional<PulseEcho> echo = std::nullopt);
    // What the sink played since listen(): interleaved, s16 scaled by 1/32768.
    std::vector<float> heard();

    // Kills the server (SIGKILL) as a crash would; the rest goes with stop().
    void kill();
    // Stops the server now (the destructor does it otherwise).
    void stop();

private:
    void writer();
    std::vector<std::string> sourceArguments() const;
    void startPipeWire(std::vector<std::string> env, const std::string& log,
                       std::chrono::steady_clock::time_point deadline);
    bool openFifo(std::chrono::steady_clock::time_point deadline);
    void listener(int fd, std::optional<PulseEcho> echo);

    PulseServerOptions options_;
    std::string folder_, address_, fifo_, sinkFifo_, error_;
    pid_t pid_ = -1;
    pid_t sessionPid_ = -1, pulsePid_ = -1;  // WirePlumber and pipewire-pulse
    std::unique_ptr<PrivateBus> bus_;          // theirs
    int fifoFd_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<unsigned char>> queue_;
    bool writing_ = false, quit_ = false;
    std::thread writer_;
    std::vector<unsigned char> heard_;  // under mutex_
    std::thread listener_;
};

} // namespace TestSupport
