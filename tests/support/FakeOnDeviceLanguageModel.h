/*
 * Stands in for a language model whose answers block on a condition variable until the test lets
 * them go. One mutex guards the question list and is held whenever a method reads the scripted
 * fields, and two condition variables signal opposite ways: asked_ tells the test that a question
 * came in, released_ tells the answering thread to continue.
 */
#pragma once
// A scripted on-device language model: set its availability, languages and answer; optionally hold each answer
// until released, fail, or become unavailable while answering. Records every question.

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "Platform/OnDeviceLanguageModel.h"

namespace TestSupport {

class FakeOnDeviceLanguageModel : public Platform::OnDeviceLanguageModel {
public:
    struct Question {
        std::string instructions;
        std::string prompt;
    };

    Availability state = Availability::available;
    std::vector<std::optional<std::string>> languages{std::string("en"), std::string("ja")};
    bool answer = true;
    bool throws = false;
    bool unavailableAfterAnswer = false;
    bool holdAnswers = false;

    Availability availability() const override {
        std::lock_guard lock(mutex_);
        return state;
    }
    std::vector<std::optional<std::string>> supportedLanguageCodes() const override {
        std::lock_guard lock(mutex_);
        return languages;
    }
    // Records the question before any hold, so waitForQuestions() can return while the answer is
    // still pending.
    bool respondBoolean(const std::string& instructions, const std::string& prompt) override {
        std::unique_lock lock(mutex_);
        questions_.push_back({instructions, prompt});
        asked_.notify_all();
        // Waiting gives up the mutex, so availability() and questions() work in the meantime.
        released_.wait(lock, [&] { return !holdAnswers; });
        // Comes before the throw, so with both flags set the call fails and the model is
        // unavailable afterwards.
        if (unavailableAfterAnswer) state = Availability::modelNotReady;
        if (throws) throw std::runtime_error("guardrail violation");
        return answer;
    }

    // Lets all held calls go, and later ones pass too until holdAnswers is set again.
    void release() {
        {
            std::lock_guard lock(mutex_);
            holdAnswers = false;
        }
        released_.notify_all();
    }
    // Counts questions since construction and has no timeout.
    void waitForQuestions(std::size_t count) {
        std::unique_lock lock(mutex_);
        asked_.wait(lock, [&] { return questions_.size() >= count; });
    }
    std::vector<Question> questions() const {
        std::lock_guard lock(mutex_);
        return questions_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable asked_;
    std::condition_variable released_;
    std::vector<Question> questions_;
};

}  // namespace TestSupport
