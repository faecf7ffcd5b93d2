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

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

struct PulseServerOptions {
    unsigned rate = 48'000;
    unsigned channels = 2;
    std::string format = "s16le";  // or "float32le"
    bool nullSink = false;
    std::string sourceDescription = "Test Microphone";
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

    // Stops the server now (the destructor does it otherwise).
    void stop();

private:
    void writer();

    PulseServerOptions options_;
    std::string folder_, address_, fifo_, error_;
    pid_t pid_ = -1;
    int fifoFd_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<unsigned char>> queue_;
    bool writing_ = false, quit_ = false;
    std::thread writer_;
};

} // namespace TestSupport
