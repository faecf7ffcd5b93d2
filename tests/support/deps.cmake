# Loopback HTTPS server and test certificates.
target_link_libraries(hushwright_test_support PUBLIC PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
target_link_libraries(hushwright_test_support PUBLIC nlohmann_json::nlohmann_json)  # LoopbackWssServer
# Private X displays for desktop tests (VirtualDisplay).
pkg_check_modules(TESTSUPPORT_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(hushwright_test_support PUBLIC PkgConfig::TESTSUPPORT_X11)
# XTest key sender and PulseAudio test server (XTestKeySender, PulseServer).
target_link_libraries(hushwright_test_support PUBLIC PkgConfig::X11)
target_link_libraries(hushwright_test_support PUBLIC Qwen3ASR)  # compiled-model stand-ins (CoreMLStandIns)
# Wayland test sessions (SwaySession, VirtualKeyboard): our own protocol definitions under
# tests/support/protocols, generated with wayland-scanner into the build tree.
pkg_check_modules(TESTSUPPORT_WAYLAND REQUIRED IMPORTED_TARGET wayland-client xkbcommon)
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
set(testsupport_protocols ${CMAKE_BINARY_DIR}/tests/support/protocols)
file(MAKE_DIRECTORY ${testsupport_protocols})
foreach(protocol virtual-keyboard-unstable-v1)
  set(xml ${CMAKE_SOURCE_DIR}/tests/support/protocols/${protocol}.xml)
  add_custom_command(OUTPUT ${testsupport_protocols}/${protocol}-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${testsupport_protocols}/${protocol}-client-protocol.h
    DEPENDS ${xml} VERBATIM)
  add_custom_command(OUTPUT ${testsupport_protocols}/${protocol}-protocol.c
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${testsupport_protocols}/${protocol}-protocol.c
    DEPENDS ${xml} VERBATIM)
  target_sources(hushwright_test_support PRIVATE ${testsupport_protocols}/${protocol}-client-protocol.h
    ${testsupport_protocols}/${protocol}-protocol.c)
endforeach()
target_include_directories(hushwright_test_support PRIVATE ${testsupport_protocols})
target_link_libraries(hushwright_test_support PUBLIC PkgConfig::TESTSUPPORT_WAYLAND)
