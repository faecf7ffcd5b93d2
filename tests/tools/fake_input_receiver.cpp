// A stand-in for the input receiver in the probe's tests: no window, it writes
// the report text of PAMULI_FAKE_RECEIVER_REPORT (none: nothing) into
// "receiver.json" of the folder given as its argument, then waits to be ended.
//
//   PAMULI_FAKE_RECEIVER_DELAY_MS=1000   first sleep this long (a receiver that starts late)
//   PAMULI_FAKE_RECEIVER_EXEC=/x/Real    then become this program with the same argument;
//                                        exec keeps the process id the probe identified
//   PAMULI_FAKE_RECEIVER_CRASH_MS=1000   after the report, die by SIGKILL this much later
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

int milliseconds(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds("PAMULI_FAKE_RECEIVER_DELAY_MS")));
    if (const char* program = std::getenv("PAMULI_FAKE_RECEIVER_EXEC")) {
        char* next[] = {const_cast<char*>(program), argv[1], nullptr};
        ::execv(program, next);
        return 3;
    }
    if (const char* report = std::getenv("PAMULI_FAKE_RECEIVER_REPORT")) {
        std::ofstream(std::string(argv[1]) + "/receiver.json") << report;
    }
    if (const int crash = milliseconds("PAMULI_FAKE_RECEIVER_CRASH_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(crash));
        ::raise(SIGKILL);
    }
    for (;;) ::pause();
}
