#pragma once
// What one dictation into a receiver's line field must leave, for the desktop
// tests that drive InProcessDictation: the text in the field exactly (or, where
// no route proves the field, nothing at all) and the history's newest row.

#include <gtest/gtest.h>

#include <string>

#include "InProcessDictation.h"
#include "support/DesktopSession.h"

namespace DesktopTesting {

// `takesText` false: the dictation is kept for copying and the field stays as it was.
// `dictations`: how many the history holds by now.
inline void expectLineDictation(InProcessDictation& dictation, TestSupport::ChildProcess& receiver,
                                const std::string& text, VoiceCore::InsertionResult result, bool takesText,
                                std::size_t dictations) {
    using namespace std::chrono_literals;
    const auto& controller = dictation.controller();
    EXPECT_EQ(controller.lastText(), text);
    if (takesText) {
        EXPECT_EQ(controller.state(), InProcessDictation::State::completed) << controller.statusMessage();
        // A field may show the text in two steps (GTK 3 counts the length in bytes); judged is what it ends with.
        const std::string expected = "line:" + text;
        EXPECT_TRUE(
            InProcessDictation::spin([&] { return receiver.lastLineStartingWith("line:", 10ms) == expected; }, 10s))
            << "the field shows " << receiver.lastLineStartingWith("line:", 0ms).value_or("(nothing)") << "; "
            << controller.statusMessage();
    }
    EXPECT_EQ(receiver.nextLineStartingWith("line:", 500ms), std::nullopt) << "more than the text arrived";
    auto rows = dictation.storedRecords();
    ASSERT_EQ(rows.size(), dictations);
    EXPECT_EQ(rows[0].finalText, text);
    EXPECT_EQ(rows[0].insertionResult, result) << controller.statusMessage() << " " << rows[0].errorMessage.value_or("");
}

} // namespace DesktopTesting
