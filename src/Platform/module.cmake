hushwright_module(Platform DEPS VoiceCore Threads::Threads
  PRIVATE_DEPS
    PkgConfig::CURL
    PkgConfig::LIBSECRET
    PkgConfig::SOXR
    PkgConfig::X11
    PkgConfig::PULSE
    PkgConfig::SPEEXDSP
    PkgConfig::GIO
  TEST_DEPS PkgConfig::GIO
)
target_link_libraries(Platform PRIVATE OpenSSL::Crypto)
target_link_libraries(Platform PRIVATE Boost::headers OpenSSL::SSL)  # WebSocket client
target_link_libraries(Platform PRIVATE PkgConfig::INSERTION PkgConfig::X11)  # accessibility, clipboard, XTest
