#pragma once
// A LearningStateStore that keeps the stored text in memory, so that tests go through the stored JSON form.

#include <optional>
#include <stdexcept>
#include <string>

#include "Hushwright/App/LearningStateStore.h"

namespace TestSupport {

class InMemoryLearningStateStore : public Hushwright::LearningStateStore {
public:
    std::optional<std::string> storedValue;  // the metadata row "learning"; empty: no row
    bool failing = false;                    // every call throws, as a broken database would

    Hushwright::CorrectionLearningState learningState() override {
        if (failing) throw std::runtime_error("ローカル履歴を保存できません: disk I/O error");
        if (!storedValue) return {};
        return Hushwright::CorrectionLearningState::decode(*storedValue);
    }

    void saveLearningState(const Hushwright::CorrectionLearningState& state) override {
        if (failing) throw std::runtime_error("ローカル履歴を保存できません: disk I/O error");
        storedValue = state.encoded();
    }
};

}  // namespace TestSupport
