#pragma once
// The process's peak resident memory over a stretch of work, from the kernel's
// high-water mark (reset through /proc/self/clear_refs), on top of what was resident
// when the stretch began: independent of how busy the machine is.
//
//   BenchSupport::PeakMemory peak;                 // returns cached buffers, resets the mark
//   ... the work ...
//   state.counters["peak_MiB"] = peak.aboveStartMiB();

#include <malloc.h>

#include <fstream>
#include <string>

#include "MLXCommon/Memory.h"

namespace BenchSupport {

class PeakMemory {
public:
    PeakMemory() {
        MLXCommon::Memory::clearCache();
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        startKiB_ = statusKiB("VmRSS:");
    }
    double startMiB() const { return startKiB_ / 1024.0; }
    double aboveStartMiB() const { return (statusKiB("VmHWM:") - startKiB_) / 1024.0; }

private:
    static double statusKiB(const std::string& field) {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size()));
        }
        return 0.0;
    }
    double startKiB_ = 0.0;
};

} // namespace BenchSupport
