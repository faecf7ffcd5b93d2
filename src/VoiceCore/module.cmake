hushwright_module(VoiceCore DEPS nlohmann_json::nlohmann_json ICU::uc ICU::i18n)
