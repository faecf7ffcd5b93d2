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
# Wayland clients of our own (the virtual keyboard, the data-control clipboard): protocol definitions under
# src/Platform/Linux/protocols, generated with wayland-scanner into the build tree.
pkg_check_modules(PLATFORM_WAYLAND REQUIRED IMPORTED_TARGET wayland-client xkbcommon)
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
set(platform_protocols ${CMAKE_BINARY_DIR}/src/Platform/protocols)
file(MAKE_DIRECTORY ${platform_protocols})
foreach(protocol virtual-keyboard-unstable-v1 wlr-data-control-unstable-v1)
  set(xml ${CMAKE_SOURCE_DIR}/src/Platform/Linux/protocols/${protocol}.xml)
  add_custom_command(OUTPUT ${platform_protocols}/${protocol}-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${platform_protocols}/${protocol}-client-protocol.h
    DEPENDS ${xml} VERBATIM)
  add_custom_command(OUTPUT ${platform_protocols}/${protocol}-protocol.c
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${platform_protocols}/${protocol}-protocol.c
    DEPENDS ${xml} VERBATIM)
  target_sources(Platform PRIVATE ${platform_protocols}/${protocol}-client-protocol.h
    ${platform_protocols}/${protocol}-protocol.c)
endforeach()
target_include_directories(Platform PRIVATE ${platform_protocols})
target_link_libraries(Platform PRIVATE PkgConfig::PLATFORM_WAYLAND)
