# Third-party libraries, all from Debian's packages (see setup/debian/).
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Threads REQUIRED)
# HTTP client (libcurl), secret store (libsecret), loopback HTTPS test server (cpp-httplib).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(OpenSSL REQUIRED)
# The cloud upload's end-to-end test runs against whisper.cpp's example server,
# built with the tests (it is not part of the default build otherwise).
function(hushwright_cloud_end_to_end)
  if(TARGET whisper-server)
    hushwright_tests_find(HUSHWRIGHT_WHISPER_SERVER whisper-server HushwrightTests)
  endif()
endfunction()
cmake_language(DEFER CALL hushwright_cloud_end_to_end)
# SHA-256 (Platform/Sha256)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
# whisper.cpp and ggml, built from the pinned source tree (cmake/Whisper.cmake).
include(Whisper)
# WebSocket client (Platform/Linux/BeastWebSocket.cpp): Boost.Beast, header-only, over OpenSSL.
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS SSL)
# Desktop services (Platform/Linux): XInput2 key events, XTest, PulseAudio capture, soxr resampling.
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xi xtst)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)  # echo cancellation
# Local store (Hushwright/App/LocalStore.cpp).
find_package(SQLite3 REQUIRED)
# Insertion into other applications (Platform/Linux): AT-SPI accessibility, XFixes clipboard owner events,
# XRes for the program behind a clipboard reader.
pkg_check_modules(INSERTION REQUIRED IMPORTED_TARGET xfixes xres atspi-2 gobject-2.0)
# Permission probes (Platform/Linux/LinuxPermissionProbes.cpp): the accessibility bus over GDBus.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
