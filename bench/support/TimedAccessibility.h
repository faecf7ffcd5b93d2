#pragma once
// Every accessibility read of a benchmark's timed span, timed and counted:
// wraps an Accessibility (and every element it hands out) so that each call's
// time lands in a CallLog, by question, and each target capture (one hold of
// the reads) gives its round trips to the accessibility bus, its waits and
// its span. The workspace's questions (the frontmost application, which a
// Wayland session reads over AT-SPI too) can be timed into the same log.
//
//   BenchSupport::CallLog calls;
//   BenchSupport::TimedAccessibility timed(atspi, calls);
//   BenchSupport::TimedWorkspace front(workspace, calls);
//   const Hushwright::InputServices services{timed, front};
//   calls.recording = true;  ... captures through `services` ...

#include "Platform/Accessibility.h"
#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Workspace.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace BenchSupport {

// Every AT-SPI call of the timed span: its time, and whether the same element
// was asked the same question before in the span.
struct CallLog {
    using Clock = std::chrono::steady_clock;
    static double ms(Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    }

    bool recording = false;
    Clock::time_point first; // the span's first call
    int calls = 0;
    int repeats = 0;
    int captures = 0;
    std::vector<double> captureTrips, captureWaits, captureMs; // each capture's calls, waits and time
    std::vector<std::pair<Clock::time_point, Clock::time_point>> captureSpans; // each capture's start and end
    double milliseconds = 0;
    std::vector<std::pair<Platform::AXElementRef, std::string>> asked;
    // The calls that asked the same element the same question within one target capture.
    int repeatsInCapture = 0;
    std::vector<std::pair<Platform::AXElementRef, std::string>> askedInCapture;
    std::map<std::string, std::pair<int, double>> byName; // calls and milliseconds
    std::map<std::string, double> longest;                // the longest call of each question
    int fronts = 0; // the frontmost application's lookups
    double frontMs = 0;

    // `element` null for the questions that ask no element.
    template <class F> auto time(const Platform::AXElementRef& element, std::string question, F&& call) {
        if (!recording)
            return call();
        const auto start = Clock::now();
        if (first == Clock::time_point{})
            first = start;
        auto result = call();
        const double took = ms(start, Clock::now());
        milliseconds += took;
        ++calls;
        auto& named = byName[question];
        ++named.first;
        named.second += took;
        auto& most = longest[question];
        most = std::max(most, took);
        const bool again = std::any_of(asked.begin(), asked.end(), [&](const auto& before) {
            return before.second == question &&
                   (element ? before.first && element->sameAs(*before.first) : !before.first);
        });
        if (element) {
            const bool inCapture = std::any_of(askedInCapture.begin(), askedInCapture.end(), [&](const auto& before) {
                return before.second == question && element->sameAs(*before.first);
            });
            if (inCapture)
                ++repeatsInCapture;
            else
                askedInCapture.emplace_back(element, question);
        }
        if (again)
            ++repeats;
        else
            asked.emplace_back(element, std::move(question));
        return result;
    }
    void reset() {
        calls = repeats = repeatsInCapture = captures = fronts = 0;
        milliseconds = frontMs = 0;
        first = {};
        asked.clear();
        askedInCapture.clear();
    }
};

class TimedElement final : public Platform::AXElement {
public:
    TimedElement(Platform::AXElementRef inner, CallLog& log) : inner_(std::move(inner)), log_(log) {}
    static Platform::AXElementRef wrap(Platform::AXElementRef inner, CallLog& log) {
        if (!inner)
            return inner;
        return std::make_shared<TimedElement>(std::move(inner), log);
    }
    const Platform::AXElementRef& inner() const { return inner_; }
    bool sameAs(const AXElement& other) const override {
        const auto* timed = dynamic_cast<const TimedElement*>(&other);
        return inner_->sameAs(timed ? *timed->inner_ : other);
    }
    void setTimeout(double seconds) override { inner_->setTimeout(seconds); }
    Platform::AXAttributeValue attribute(std::string_view name) override {
        auto value = log_.time(inner_, "attribute " + std::string(name),
                               [&] { return inner_->attribute(name); });
        // Elements handed out are timed too.
        if (auto element = value.element())
            value.value = wrap(std::move(element), log_);
        return value;
    }
    Platform::AXSettable isSettable(std::string_view name) override {
        return log_.time(inner_, "settable " + std::string(name), [&] { return inner_->isSettable(name); });
    }
    std::int32_t setBool(std::string_view name, bool value) override {
        return log_.time(inner_, "set " + std::string(name), [&] { return inner_->setBool(name, value); });
    }
    std::optional<std::int32_t> processID() override {
        return log_.time(inner_, "pid", [&] { return inner_->processID(); });
    }
    std::optional<std::vector<std::string>> attributeNames() override {
        return log_.time(inner_, "names", [&] { return inner_->attributeNames(); });
    }
    bool offersEditableText() override {
        return log_.time(inner_, "offers editable text", [&] { return inner_->offersEditableText(); });
    }
    std::optional<Platform::TextInsertion> insertTextAtCaret(const std::string& text) override {
        return log_.time(inner_, "insert text at caret", [&] { return inner_->insertTextAtCaret(text); });
    }
    Platform::AXAttributeValue focusedElement(const Platform::AXElementRef& hint) override {
        const auto* timed = dynamic_cast<const TimedElement*>(hint.get());
        auto value = log_.time(inner_, "hinted " + std::string(Platform::AXAttribute::focusedElement),
                               [&] { return inner_->focusedElement(timed ? timed->inner_ : hint); });
        if (auto element = value.element())
            value.value = wrap(std::move(element), log_);
        return value;
    }

private:
    Platform::AXElementRef inner_;
    CallLog& log_;
};

class TimedAccessibility final : public Platform::Accessibility {
public:
    TimedAccessibility(Platform::Accessibility& inner, CallLog& log) : inner_(inner), log_(log) {}
    bool isProcessTrusted() override {
        return log_.time(nullptr, "trusted", [&] { return inner_.isProcessTrusted(); });
    }
    bool secureEventInputEnabled() override {
        return log_.time(nullptr, "secure input", [&] { return inner_.secureEventInputEnabled(); });
    }
    // Each target capture starts here.
    Platform::AXElementRef systemWide() override {
        log_.askedInCapture.clear();
        if (log_.recording)
            ++log_.captures;
        return TimedElement::wrap(inner_.systemWide(), log_);
    }
    // A hinted capture's first read: it waits for the questions the hold sent ahead.
    Platform::AXElementRef application(std::int32_t pid) override {
        auto app = log_.time(nullptr, "application", [&] { return inner_.application(pid); });
        return TimedElement::wrap(std::move(app), log_);
    }
    // Each target capture holds its reads: its round trips and time are counted
    // when it lets go, from before it starts (given a hint, it asks its first
    // questions then).
    std::shared_ptr<void> holdReads(const Platform::AXElementRef& focusHint) override {
        struct Hold {
            CallLog& log;
            std::uint64_t trips = Platform::AtspiAccessibility::roundTrips();
            std::uint64_t waits = Platform::AtspiAccessibility::waits();
            CallLog::Clock::time_point start = CallLog::Clock::now();
            std::shared_ptr<void> inner = nullptr;
            ~Hold() {
                if (!log.recording)
                    return;
                const auto end = CallLog::Clock::now();
                log.captureTrips.push_back(static_cast<double>(Platform::AtspiAccessibility::roundTrips() - trips));
                log.captureWaits.push_back(static_cast<double>(Platform::AtspiAccessibility::waits() - waits));
                log.captureMs.push_back(CallLog::ms(start, end));
                log.captureSpans.emplace_back(start, end);
            }
        };
        auto hold = std::shared_ptr<Hold>(new Hold{log_});
        const auto* timed = dynamic_cast<const TimedElement*>(focusHint.get());
        hold->inner = inner_.holdReads(timed ? timed->inner() : focusHint);
        return hold;
    }

private:
    Platform::Accessibility& inner_;
    CallLog& log_;
};

class TimedWorkspace final : public Platform::Workspace {
public:
    TimedWorkspace(Platform::Workspace& inner, CallLog& log) : inner_(inner), log_(log) {}
    std::optional<Platform::RunningApplication> frontmostApplication() override {
        const auto start = CallLog::Clock::now();
        auto front = log_.time(nullptr, "frontmost application", [&] { return inner_.frontmostApplication(); });
        if (log_.recording) {
            ++log_.fronts;
            log_.frontMs += CallLog::ms(start, CallLog::Clock::now());
        }
        return front;
    }
    std::optional<Platform::RunningApplication> runningApplication(std::int32_t pid) override {
        return log_.time(nullptr, "running application", [&] { return inner_.runningApplication(pid); });
    }
    bool isTerminated(const Platform::RunningApplication& application) override {
        return inner_.isTerminated(application);
    }
    std::int32_t ownProcessID() override { return inner_.ownProcessID(); }

private:
    Platform::Workspace& inner_;
    CallLog& log_;
};

} // namespace BenchSupport
