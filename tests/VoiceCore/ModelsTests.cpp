/*
 * Pins down the names, order and JSON form of the enumerations, and the timing of the memory
 * policy. Each enumeration is listed through allCases, and its JSON text must equal the raw value.
 * The policy tests feed one fixed present time and a last use into the delay, unload and deadline
 * functions and check that the three agree.
 */
#include "VoiceCore/Models.h"

#include <gtest/gtest.h>

using namespace VoiceCore;

TEST(EngineIDTest, TableOfProperties) {
    struct Row {
        EngineID engine;
        const char* raw;
        const char* name;
        bool qwen, cloud, retired;
        std::optional<CloudProvider> provider;
    };
    // The rows must follow the order of allCases, because the loop collects the engines and the
    // result is compared with that list. A new engine therefore needs a row here. A provider is
    // set just for the cloud rows, and the retired engine counts as neither Qwen nor cloud.
    const std::vector<Row> rows{
        {EngineID::qwen06, "qwen06", "Qwen3-ASR 0.6B", true, false, false, std::nullopt},
        {EngineID::qwen17, "qwen17", "Qwen3-ASR 1.7B", true, false, false, std::nullopt},
        {EngineID::whisperTurbo, "whisperTurbo", "Whisper large-v3-turbo", false, false, false, std::nullopt},
        {EngineID::soniox, "soniox", "Soniox", false, true, false, CloudProvider::soniox},
        {EngineID::openAICompatible, "openAICompatible", "OpenAI 互換 API", false, true, false,
         CloudProvider::openAICompatible},
        {EngineID::gemini, "gemini", "Gemini（提供終了）", false, false, true, std::nullopt},
    };
    std::vector<EngineID> order;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.raw);
        order.push_back(r.engine);
        EXPECT_EQ(rawValue(r.engine), r.raw);
        EXPECT_EQ(id(r.engine), r.raw);
        EXPECT_EQ(fromRawValue<EngineID>(r.raw), r.engine);
        EXPECT_EQ(displayName(r.engine), r.name);
        EXPECT_EQ(isQwen(r.engine), r.qwen);
        EXPECT_EQ(isCloud(r.engine), r.cloud);
        EXPECT_EQ(isRetired(r.engine), r.retired);
        EXPECT_EQ(cloudProvider(r.engine), r.provider);
    }
    EXPECT_EQ(allCases<EngineID>(), order);
    // The selection list has an order of its own, with whisperTurbo first, and leaves out the
    // cloud engines and the retired one.
    EXPECT_EQ(engineSelectionOrder(), (std::vector{EngineID::whisperTurbo, EngineID::qwen06, EngineID::qwen17}));
}

TEST(EngineIDTest, RawValuesMatchExactly) {
    // Lookup neither trims, folds case nor accepts a prefix, so these near misses give nullopt, as
    // does the empty string.
    for (const char* text : {"Qwen06", " qwen06", "qwen06 ", "", "whisper", "QWEN06"})
        EXPECT_EQ(fromRawValue<EngineID>(text), std::nullopt) << '"' << text << '"';
}

TEST(EnumerationsTest, DisplayNamesAndCaseOrder) {
    EXPECT_EQ(allCases<MemoryPolicy>(),
              (std::vector{MemoryPolicy::auto3min, MemoryPolicy::keepLoaded, MemoryPolicy::everySession}));
    EXPECT_EQ(displayName(MemoryPolicy::auto3min), "3分後に解放");
    EXPECT_EQ(displayName(MemoryPolicy::keepLoaded), "モデルを保持");
    EXPECT_EQ(displayName(MemoryPolicy::everySession), "毎回解放");
    EXPECT_EQ(allCases<RecordingMode>(), (std::vector{RecordingMode::hold, RecordingMode::toggle}));
    EXPECT_EQ(displayName(RecordingMode::hold), "押している間録音");
    EXPECT_EQ(displayName(RecordingMode::toggle), "押して録音・停止");
    EXPECT_EQ(id(RecordingMode::toggle), "toggle");
    EXPECT_EQ(allCases<InsertionResult>().size(), 9u);
    EXPECT_EQ(allCases<InsertionResult>().front(), InsertionResult::notAttempted);
    EXPECT_EQ(allCases<InsertionResult>().back(), InsertionResult::cancelled);
}

// Walks allCases, so a new case is covered without a change here. Renaming a case changes the JSON
// text along with its raw value.
template <class E>
void expectJsonRoundTrip() {
    for (E value : allCases<E>()) {
        const JsonValue encoded = json::enumValue(value);
        EXPECT_EQ(json::dump(encoded), "\"" + std::string(rawValue(value)) + "\"");
        EXPECT_EQ(json::decodeEnum<E>(encoded, "v"), value);
    }
}

TEST(EnumerationsTest, JsonIsTheCaseName) {
    expectJsonRoundTrip<EngineID>();
    expectJsonRoundTrip<MemoryPolicy>();
    expectJsonRoundTrip<RecordingMode>();
    expectJsonRoundTrip<DictionaryOrigin>();
    expectJsonRoundTrip<InsertionResult>();
    EXPECT_EQ(json::dump(json::enumValue(InsertionResult::keyboardSentUnverified)), "\"keyboardSentUnverified\"");
}

TEST(EnumerationsTest, DecodingRejectsUnknownNamesAndNonStrings) {
    EXPECT_THROW(json::decodeEnum<EngineID>(JsonValue("whisper"), "engine"), JsonDecodingError);
    EXPECT_THROW(json::decodeEnum<InsertionResult>(JsonValue(1), "insertionResult"), JsonDecodingError);
    try {
        // Case counts in JSON too: "Manual" is not the raw value "manual". The error carries the
        // path that the caller passed in.
        json::decodeEnum<DictionaryOrigin>(JsonValue("Manual"), "origin");
    } catch (const JsonDecodingError& e) {
        EXPECT_EQ(e.kind(), JsonDecodingError::Kind::unknownEnumValue);
        EXPECT_EQ(e.path(), "origin");
    }
}

TEST(MemoryPolicyTest, DeadlinesAndDelays) {
    const Date now{1000};
    struct Case {
        MemoryPolicy policy;
        double lastUseAgo;
        bool active;
        std::optional<double> delay;
        bool unload;
    };
    // For auto3min the delay is 180 seconds less the time since last use, and never below zero: 60
    // seconds ago leaves 120, 200 seconds ago gives 0. everySession has no grace period, but a
    // last use 5 seconds ahead of now still waits those 5 seconds. keepLoaded or an active session
    // gives nullopt, which differs from a delay of 0.
    const std::vector<Case> cases{
        {MemoryPolicy::auto3min, 60, false, 120.0, false},
        {MemoryPolicy::auto3min, 180, false, 0.0, true},
        {MemoryPolicy::auto3min, 200, false, 0.0, true},
        {MemoryPolicy::auto3min, 179.5, false, 0.5, false},
        {MemoryPolicy::everySession, 0, false, 0.0, true},
        {MemoryPolicy::everySession, -5, false, 5.0, false},
        {MemoryPolicy::keepLoaded, 1e6, false, std::nullopt, false},
        {MemoryPolicy::auto3min, 500, true, std::nullopt, false},
        {MemoryPolicy::everySession, 0, true, std::nullopt, false},
        {MemoryPolicy::keepLoaded, 0, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.policy)) + " ago=" + std::to_string(c.lastUseAgo));
        const Date lastUse = now.addingSeconds(-c.lastUseAgo);
        EXPECT_EQ(cleanupDelay(c.policy, lastUse, now, c.active), c.delay);
        EXPECT_EQ(shouldUnload(c.policy, lastUse, now, c.active), c.unload);
        // A deadline exists exactly when a delay does; active sessions have neither.
        EXPECT_EQ(cleanupDeadline(c.policy, lastUse, c.active).has_value(), c.delay.has_value());
    }
    EXPECT_EQ(cleanupDeadline(MemoryPolicy::auto3min, Date{10}, false), Date{190});
    EXPECT_EQ(cleanupDeadline(MemoryPolicy::everySession, Date{10}, false), Date{10});
}
