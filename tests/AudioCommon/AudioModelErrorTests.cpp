/*
 * Pins the exact wording of the model errors and the identity and recording of the log categories.
 * The error test sends one table through errorDescription() and what(), so both have to give the
 * same text for a case. The log tests compare each logger's subsystem and category with literals,
 * then read records back through a capture object that has to exist before the messages are
 * logged.
 */
#include "AudioCommon/AudioLog.h"
#include "AudioCommon/AudioModelError.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace AudioCommon;

TEST(AudioModelError, Descriptions) {
    // One exception_ptr serves both the table and the later identity check on underlying().
    const auto cause = std::make_exception_ptr(std::runtime_error("disk full"));
    struct Case {
        AudioModelError error;
        const char* expected;
    };
    const Case cases[] = {
        {AudioModelError::modelLoadFailed("m", "r"), "Failed to load model 'm': r"},
        {AudioModelError::modelLoadFailed("m", "r", cause), "Failed to load model 'm': r (disk full)"},
        {AudioModelError::weightLoadingFailed("p"), "Failed to load weights from 'p'"},
        {AudioModelError::weightLoadingFailed("p", cause), "Failed to load weights from 'p': disk full"},
        {AudioModelError::inferenceFailed("", ""), "Inference failed during : "},
        {AudioModelError::inferenceFailed("encode", "NaN"), "Inference failed during encode: NaN"},
        {AudioModelError::invalidConfiguration("vad", "bad 'rate'"), "Invalid configuration for 'vad': bad 'rate'"},
        {AudioModelError::voiceNotFound("aoi", "/v"), "Voice preset 'aoi' not found at '/v'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.expected);
        EXPECT_STREQ(c.error.what(), c.expected);
        EXPECT_FALSE(c.error.failureReason().has_value());
        EXPECT_FALSE(c.error.recoverySuggestion().has_value());
    }
    // Two exception_ptr values compare equal when they refer to the same exception object, so this
    // requires the cause itself to be kept, not just its text.
    EXPECT_EQ(AudioModelError::modelLoadFailed("m", "r", cause).underlying(), cause);
    EXPECT_EQ(AudioModelError::voiceNotFound("a", "b").kind(), AudioModelError::Kind::voiceNotFound);
}

TEST(AudioLog, FourCategoriesUnderOneSubsystem) {
    struct Case {
        const Logger& logger;
        const char* category;
    };
    const Case cases[] = {{AudioLog::modelLoading(), "ModelLoading"},
                          {AudioLog::download(), "Download"},
                          {AudioLog::inference(), "Inference"},
                          {AudioLog::pipeline(), "Pipeline"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.logger.subsystem(), "com.sorvelin");
        EXPECT_EQ(c.logger.category(), c.category);
    }
    // Comparing addresses demands one shared logger per category; two equal copies would fail
    // here.
    EXPECT_EQ(&AudioLog::download(), &AudioLog::download());
}

TEST(AudioLog, CaptureRecordsMessagesFromAnyThread) {
    AudioLog::LogCapture capture;
    AudioLog::modelLoading().info("loaded in 12 ms");
    // Joining before the records are read fixes their order, with the info line at index 0, and
    // makes sure the error has been recorded.
    std::thread([] { AudioLog::download().error("stalled"); }).join();
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (LogRecord{"com.sorvelin", "ModelLoading", LogLevel::info, "loaded in 12 ms"}));
    // Filtering by category leaves out the ModelLoading record, so one of the two messages
    // remains.
    EXPECT_EQ(capture.messages("Download"), std::vector<std::string>{"stalled"});
}
