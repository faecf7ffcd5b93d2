#include "Hushwright/App/AppSettings.h"

#include <gtest/gtest.h>

using Hushwright::AppSettings;
using VoiceCore::WritingStyle;

namespace {

TEST(AppSettings, RoundTripsTheStyleAndLearningFields) {
    AppSettings settings;
    settings.styleRewriteEnabled = true;
    settings.styleRules =
        std::vector<VoiceCore::StyleRule>{{"com.example.mail", "Mail", WritingStyle::business}};
    settings.styleModel = "";
    settings.correctionLearningEnabled = true;
    const auto json = settings.toJSON();
    EXPECT_EQ(json.dump(),
              R"({"styleRewriteEnabled":true,"styleRules":[{"bundleID":"com.example.mail",)"
              R"("appName":"Mail","style":"business"}],"styleModel":"","correctionLearningEnabled":true})");
    EXPECT_EQ(AppSettings::fromJSON(json), settings);
}

TEST(AppSettings, DecodesAbsentFieldsAsTheirDefaults) {
    const auto settings = AppSettings::fromJSON(VoiceCore::json::parse(R"({"engine":"whisperTurbo"})"));
    EXPECT_EQ(settings, AppSettings{});
    EXPECT_FALSE(settings.styleRules);
    EXPECT_FALSE(settings.correctionLearningEnabled);
    EXPECT_EQ(AppSettings{}.toJSON().dump(), R"({"correctionLearningEnabled":false})");
}

TEST(AppSettings, RefusesBadValues) {
    for (const char* text :
         {R"({"styleRules":[{"bundleID":"a","appName":"A","style":"shouty"}]})",
          R"({"styleRules":[{"bundleID":"a","style":"polite"}]})", R"({"styleRules":{}})",
          R"({"styleRewriteEnabled":"yes"})", R"({"correctionLearningEnabled":1})", "[]"}) {
        EXPECT_THROW(AppSettings::fromJSON(VoiceCore::json::parse(text)), VoiceCore::JsonDecodingError)
            << text;
    }
}

} // namespace
