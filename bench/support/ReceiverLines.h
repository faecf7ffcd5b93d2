#pragma once
// A child's output lines, each time-stamped on a thread of its own as it
// arrives, so that a benchmark's main thread never waits on the pipe.
//
//   BenchSupport::ReceiverLines lines(*receiver);
//   if (auto at = lines.shown("今日は")) ...   // when the field showed exactly that

#include "support/DesktopSession.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace BenchSupport {

class ReceiverLines {
public:
    explicit ReceiverLines(TestSupport::ChildProcess& receiver)
        : reader_([this, &receiver] {
              while (!done_) {
                  if (auto line = receiver.nextLine(std::chrono::milliseconds(100))) {
                      std::lock_guard lock(mutex_);
                      lines_.emplace_back(std::chrono::steady_clock::now(), *line);
                  }
              }
          }) {}
    ~ReceiverLines() {
        done_ = true;
        reader_.join();
    }
    // When the field showed exactly `text`, if it has.
    std::optional<std::chrono::steady_clock::time_point> shown(const std::string& text) {
        std::lock_guard lock(mutex_);
        for (const auto& [at, line] : lines_)
            if (line == "line:" + text)
                return at;
        return std::nullopt;
    }
    // The field's text as last shown.
    std::string last() {
        std::lock_guard lock(mutex_);
        return lines_.empty() ? std::string() : lines_.back().second.substr(5);
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> lines_;
    std::atomic<bool> done_{false};
    std::thread reader_;
};

} // namespace BenchSupport
