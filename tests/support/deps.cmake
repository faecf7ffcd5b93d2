# Loopback HTTPS server and test certificates.
target_link_libraries(hushwright_test_support PUBLIC PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
target_link_libraries(hushwright_test_support PUBLIC nlohmann_json::nlohmann_json)  # LoopbackWssServer
# Private X displays for desktop tests (VirtualDisplay).
pkg_check_modules(TESTSUPPORT_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(hushwright_test_support PUBLIC PkgConfig::TESTSUPPORT_X11)
# The clipboard watcher's owner-change events (ClipboardOwners).
pkg_check_modules(TESTSUPPORT_XFIXES REQUIRED IMPORTED_TARGET xfixes)
target_link_libraries(hushwright_test_support PRIVATE PkgConfig::TESTSUPPORT_XFIXES)
# XTest key sender and PulseAudio test server (XTestKeySender, PulseServer).
target_link_libraries(hushwright_test_support PUBLIC PkgConfig::X11)
target_link_libraries(hushwright_test_support PUBLIC Qwen3ASR)  # compiled-model stand-ins (CoreMLStandIns)
# Wayland test sessions (SwaySession, VirtualKeyboard): the keyboard device is the application's own.
pkg_check_modules(TESTSUPPORT_WAYLAND REQUIRED IMPORTED_TARGET xkbcommon wayland-client)
# KWin's fake-input protocol (KWinSession's keys), from Debian's plasma-wayland-protocols.
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
set(fake_input_xml /usr/share/plasma-wayland-protocols/fake-input.xml)
if(EXISTS ${fake_input_xml})
  set(test_protocols ${CMAKE_BINARY_DIR}/tests/support/protocols)
  file(MAKE_DIRECTORY ${test_protocols})
  add_custom_command(OUTPUT ${test_protocols}/fake-input-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} client-header ${fake_input_xml} ${test_protocols}/fake-input-client-protocol.h
    DEPENDS ${fake_input_xml} VERBATIM)
  add_custom_command(OUTPUT ${test_protocols}/fake-input-protocol.c
    COMMAND ${WAYLAND_SCANNER} private-code ${fake_input_xml} ${test_protocols}/fake-input-protocol.c
    DEPENDS ${fake_input_xml} VERBATIM)
  target_sources(hushwright_test_support PRIVATE ${test_protocols}/fake-input-client-protocol.h
    ${test_protocols}/fake-input-protocol.c)
  target_include_directories(hushwright_test_support PRIVATE ${test_protocols})
  target_compile_definitions(hushwright_test_support PRIVATE HUSHWRIGHT_KWIN_FAKE_INPUT)
endif()
# Private: no header of ours shows these libraries, so the tests compile without them.
target_link_libraries(hushwright_test_support PRIVATE PkgConfig::TESTSUPPORT_WAYLAND Platform)
# mutter's remote desktop interface (MutterSession) and the fake global-shortcuts portal, over D-Bus.
target_link_libraries(hushwright_test_support PRIVATE PkgConfig::GIO)
# The tests' session buses (scripts/test.sh's and every private one) start on
# demand only the accessibility bus and dconf, copied from the machine's own
# service files: none of them activates whatever else is installed.
set(test_bus ${CMAKE_BINARY_DIR}/test-bus)
set(test_bus_services ${test_bus}/services)
file(REMOVE_RECURSE ${test_bus_services})
file(MAKE_DIRECTORY ${test_bus_services})
foreach(service org.a11y.Bus ca.desrt.dconf)
  if(EXISTS /usr/share/dbus-1/services/${service}.service)
    file(COPY /usr/share/dbus-1/services/${service}.service DESTINATION ${test_bus_services})
  endif()
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/tests/support/test-bus.conf.in ${test_bus}/session.conf @ONLY)
target_compile_definitions(hushwright_test_support PUBLIC HUSHWRIGHT_TEST_BUS_CONFIG="${test_bus}/session.conf")
