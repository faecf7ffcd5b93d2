#pragma once
// Files another program could put where the application reads one of its own:
// a FIFO nobody writes to, links (to a good file, to an endless device) and a
// file one byte past the reader's cap.
//
//   for (const auto& c : HostileFiles::cases) {
//       HostileFiles::place(file, c.kind, goodText, cap);
//       auto result = HostileFiles::runFreeingFifo(file, [&] { return read(file); });
//   }

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace HostileFiles {

enum class Kind { fifo, linkToGoodFile, linkToDevZero, oversized };

struct Case {
    Kind kind;
    const char* name;
};

inline constexpr Case cases[] = {
    {Kind::fifo, "a FIFO"},
    {Kind::linkToGoodFile, "a link to a good file"},
    {Kind::linkToDevZero, "a link to /dev/zero"},
    {Kind::oversized, "good text padded one byte past the cap"},
};

// Replaces whatever is at `path` with the hostile kind; `goodText` is what a
// reader would accept, used by the good link and the oversized file.
inline void place(const std::filesystem::path& path, Kind kind, const std::string& goodText, std::size_t cap) {
    std::filesystem::remove(path);
    auto write = [](const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    };
    switch (kind) {
    case Kind::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case Kind::linkToGoodFile: {
        auto good = path;
        good += ".good";
        write(good, goodText);
        std::filesystem::create_symlink(good, path);
        break;
    }
    case Kind::linkToDevZero:
        std::filesystem::create_symlink("/dev/zero", path);
        break;
    case Kind::oversized:
        write(path, goodText + std::string(cap + 1 - goodText.size(), ' '));
        break;
    }
}

// Runs the read; when it has not come back long after it should have, opens the
// FIFO's writer so that a read blocked on it ends and the test fails instead of hanging.
template <class Action>
auto runFreeingFifo(const std::filesystem::path& path, Action action) {
    auto running = std::async(std::launch::async, action);
    const bool returned = running.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!returned) {
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(returned) << "the read blocked";
    return running.get();
}

} // namespace HostileFiles
