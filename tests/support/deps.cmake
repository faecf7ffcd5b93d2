# Loopback HTTPS server and test certificates.
target_link_libraries(hushwright_test_support PUBLIC PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
target_link_libraries(hushwright_test_support PUBLIC nlohmann_json::nlohmann_json)  # LoopbackWssServer
# Private X displays for desktop tests (VirtualDisplay).
pkg_check_modules(TESTSUPPORT_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(hushwright_test_support PUBLIC PkgConfig::TESTSUPPORT_X11)
# XTest key sender and PulseAudio test server (XTestKeySender, PulseServer).
target_link_libraries(hushwright_test_support PUBLIC PkgConfig::X11)
target_link_libraries(hushwright_test_support PUBLIC Qwen3ASR)  # compiled-model stand-ins (CoreMLStandIns)
# The fake global-shortcuts portal (FakeGlobalShortcutsPortal).
target_link_libraries(hushwright_test_support PUBLIC PkgConfig::GIO)
