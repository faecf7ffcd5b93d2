// A stand-in for the input receiver in the probe's tests: no window, it writes
// the report text of PAMULI_FAKE_RECEIVER_REPORT (none: nothing) into
// "receiver.json" of the folder given as its argument, then waits to be ended.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (const char* report = std::getenv("PAMULI_FAKE_RECEIVER_REPORT")) {
        std::ofstream(std::string(argv[1]) + "/receiver.json") << report;
    }
    for (;;) ::pause();
}
