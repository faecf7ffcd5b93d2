hushwright_module(Platform DEPS VoiceCore Threads::Threads)
