/*
 * Checks the preset model configurations against each other and against their JSON form. The
 * preset tests compare chosen fields or whole structs. The JSON tests turn a valid preset into a
 * document, change or erase one member, and read it back, expecting either an equal configuration
 * or an nlohmann exception. Starting from a valid document ties a failure to that one change.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Qwen3ASR/Configuration.h"

using namespace Qwen3ASR;

TEST(Configuration, EncoderPresetsAgreeWithTheirDecoders) {
    EXPECT_EQ(Qwen3AudioEncoderConfig::defaultConfig(), Qwen3AudioEncoderConfig::small());
    // The encoder's rows enter the decoder as embeddings, so the two widths must be equal for each
    // model size.
    EXPECT_EQ(Qwen3AudioEncoderConfig::small().outputDim, TextDecoderConfig::small().hiddenSize);
    EXPECT_EQ(Qwen3AudioEncoderConfig::large().outputDim, TextDecoderConfig::large().hiddenSize);
    for (const auto* c : {&Qwen3AudioEncoderConfig::small(), &Qwen3AudioEncoderConfig::large(),
                          &Qwen3AudioEncoderConfig::forcedAligner()}) {
        // These two fields are stored separately but depend on each other, so a preset that
        // changes one must change the other.
        EXPECT_EQ(c->convOutInputDim, c->downsampleHiddenSize * 16);
        EXPECT_EQ(c->nWindow * 2, 100);
    }
    EXPECT_EQ(Qwen3AudioEncoderConfig::small().dModel, 896);
    EXPECT_EQ(Qwen3AudioEncoderConfig::large().encoderLayers, 24);
    EXPECT_EQ(Qwen3AudioEncoderConfig::forcedAligner().outputDim, 1024);
}

TEST(Configuration, DecoderPresetsDifferOnlyWhereTheyShould) {
    TextDecoderConfig plain;
    EXPECT_EQ(plain.headDim, 64);
    TextDecoderConfig small = TextDecoderConfig::small();
    EXPECT_EQ(small.headDim, 128);
    // With this one field set back the whole structs must be equal, so any further difference
    // between the preset and the defaults fails here.
    small.headDim = 64;
    EXPECT_EQ(small, plain);

    const auto& large8 = TextDecoderConfig::large8bit();
    EXPECT_EQ(large8.hiddenSize, 2048);
    EXPECT_EQ(large8.intermediateSize, 6144);
    EXPECT_EQ(large8.headDim, 128);
    EXPECT_EQ(large8.bits, 8);
    EXPECT_EQ(TextDecoderConfig::small5bit().bits, 5);
    EXPECT_EQ(TextDecoderConfig::small8bit().bits, 8);
    EXPECT_EQ(TextDecoderConfig::large5bit().bits, 5);
    EXPECT_EQ(TextDecoderConfig::large().bits, 4);
    EXPECT_EQ(AudioEncoderConfig::small().hiddenDim, 768);
    EXPECT_EQ(AudioEncoderConfig::large().numLayers, 24);
}

TEST(Configuration, TextDecoderJsonNeedsEveryMemberButTheOptionalOnes) {
    nlohmann::json j = TextDecoderConfig::small8bit();
    // An unset optional is left out of the document and not written as null.
    EXPECT_FALSE(j.contains("ropeScaling"));
    EXPECT_EQ(j.get<TextDecoderConfig>(), TextDecoderConfig::small8bit());
    // Reading accepts null as well and treats it like a missing member.
    j["ropeScaling"] = nullptr;
    EXPECT_FALSE(j.get<TextDecoderConfig>().ropeScaling.has_value());
    j["ignored"] = 1;
    EXPECT_NO_THROW((void)j.get<TextDecoderConfig>());

    // The copy still carries the null and the unknown member, both just shown to be harmless, so
    // the exception comes from the missing "bits".
    auto withoutBits = j;
    withoutBits.erase("bits");
    EXPECT_THROW((void)withoutBits.get<TextDecoderConfig>(), nlohmann::json::exception);
    auto wrongKind = j;
    // A number given as text is refused, not converted.
    wrongKind["numLayers"] = "28";
    EXPECT_THROW((void)wrongKind.get<TextDecoderConfig>(), nlohmann::json::exception);
    // Starts again from the good document; otherwise the bad numLayers would still throw and hide
    // the next case.
    wrongKind = j;
    // The number 1 is no JSON boolean, and nlohmann does not convert it to one.
    wrongKind["tieWordEmbeddings"] = 1;
    EXPECT_THROW((void)wrongKind.get<TextDecoderConfig>(), nlohmann::json::exception);
}

TEST(Configuration, RopeScalingWithOnlyTypeRoundTripsWithoutTheOtherMembers) {
    nlohmann::json j = TextDecoderConfig();
    j["ropeScaling"] = {{"type", "linear"}};
    const auto c = j.get<TextDecoderConfig>();
    ASSERT_TRUE(c.ropeScaling.has_value());
    EXPECT_EQ(c.ropeScaling->type, "linear");
    EXPECT_FALSE(c.ropeScaling->factor.has_value());
    EXPECT_FALSE(c.ropeScaling->originalMaxPositionEmbeddings.has_value());
    // Writing back gives "type" alone, so the unset members do not come back as nulls.
    EXPECT_EQ(nlohmann::json(*c.ropeScaling), (nlohmann::json{{"type", "linear"}}));

    RopeScaling full{"yarn", 2.0f, 4096};
    const nlohmann::json fullJson = full;
    // This key is in snake case although the C++ field and the keys of the enclosing config are in
    // camel case.
    EXPECT_EQ(fullJson.at("original_max_position_embeddings"), 4096);
    EXPECT_EQ(fullJson.get<RopeScaling>(), full);
}

TEST(Configuration, WholeModelRoundTrips) {
    for (const auto& config : {Qwen3ASRConfig::small(), Qwen3ASRConfig::large()}) {
        const nlohmann::json j = config;
        // Going through dump and parse tests the real text form, so float fields such as
        // timestampSegmentTime must survive being printed and read for the configs to compare
        // equal.
        EXPECT_EQ(qwen3ASRConfigFromJson(nlohmann::json::parse(j.dump())), config);
    }
    const auto small = Qwen3ASRConfig::small();
    EXPECT_EQ(small.audioTokenIndex, 151646);
    EXPECT_EQ(small.classifyNum, 5000);
    EXPECT_FLOAT_EQ(small.timestampSegmentTime, 0.08f);
    nlohmann::json missing = small;
    // The member is missing one level down, which shows that the nested encoder is read as
    // strictly as the outer document.
    missing["audioEncoder"].erase("projectorHiddenAct");
    EXPECT_THROW((void)qwen3ASRConfigFromJson(missing), nlohmann::json::exception);
}
