#pragma once
// Counts what the test process reads from files, through /proc/self/io, to show
// that a path reads nothing (or less than a block).

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace TestSupport {

// Bytes this process has read through read() since the previous call, not
// counting the previous call's own reading of /proc/self/io.
class ReadCounter {
public:
    ReadCounter() { sample(); }
    std::uint64_t sinceLast() {
        const std::uint64_t previous = value_, ownBytes = ownBytes_;
        sample();
        return value_ - previous - ownBytes;
    }

private:
    void sample() {
        std::ifstream io("/proc/self/io");
        const std::string text((std::istreambuf_iterator<char>(io)), std::istreambuf_iterator<char>());
        ownBytes_ = text.size();
        const auto at = text.find("rchar:");
        value_ = at == std::string::npos ? 0 : std::stoull(text.substr(at + 6));
    }
    std::uint64_t value_ = 0;
    std::uint64_t ownBytes_ = 0;
};

} // namespace TestSupport
