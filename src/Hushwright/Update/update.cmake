# Self-update: archive reading, signatures, the signing tool and the app-folder install.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(Hushwright PRIVATE PkgConfig::LIBARCHIVE OpenSSL::Crypto)

# The unpacker's fuzz target compiles the unpacker itself (fuzz/Hushwright/archive_unpack.cpp).
set_property(GLOBAL PROPERTY HUSHWRIGHT_FUZZ_SOURCES_archive_unpack
  ${CMAKE_SOURCE_DIR}/src/Hushwright/Update/ArchiveUnpack.cpp ${CMAKE_SOURCE_DIR}/src/Hushwright/Update/UpdateFiles.cpp
  ${CMAKE_SOURCE_DIR}/src/Platform/BoundedFile.cpp)
set_property(GLOBAL PROPERTY HUSHWRIGHT_FUZZ_LIBRARIES_archive_unpack PkgConfig::LIBARCHIVE VoiceCore)

# The signing tool needs only the signature code, not the whole application library.
add_executable(hushwright-sign
  ${CMAKE_SOURCE_DIR}/src/Hushwright/Update/sign/main.cpp
  ${CMAKE_SOURCE_DIR}/src/Hushwright/Update/BundleSignature.cpp
  ${CMAKE_SOURCE_DIR}/src/Hushwright/Update/FileDigest.cpp
  ${CMAKE_SOURCE_DIR}/src/Platform/Sha256.cpp)
target_include_directories(hushwright-sign PRIVATE ${CMAKE_SOURCE_DIR}/src)
# Few libraries, so that each of the many short runs starts quickly.
target_link_libraries(hushwright-sign PRIVATE OpenSSL::Crypto nlohmann_json::nlohmann_json hushwright_warnings)

# Hushwright.app: info.json, bin/Hushwright, bin/hushwright-key, bin/hushwright-sign, lib/, share/hushwright/.
# Signed at install time when HUSHWRIGHT_SIGNING_KEY names an Ed25519 key (PEM);
# the key never lives in the repository.
set(HUSHWRIGHT_APP_VERSION ${PROJECT_VERSION} CACHE STRING "Short version of the application folder")
# The folder's build is the one the views show (the commit count), 1 outside a git checkout.
set(HUSHWRIGHT_APP_BUILD "" CACHE STRING "Build number of the application folder (empty: the views' build number)")
if(HUSHWRIGHT_APP_BUILD STREQUAL "")
  set(HUSHWRIGHT_APP_BUILD "${HUSHWRIGHT_BUILD}")
endif()
if(HUSHWRIGHT_APP_BUILD STREQUAL "")
  set(HUSHWRIGHT_APP_BUILD 1)
endif()
set(HUSHWRIGHT_UPDATE_BASE "https://updates.hushwright.invalid" CACHE STRING "https://host[:port] of the update server")
target_compile_definitions(Hushwright PRIVATE HUSHWRIGHT_UPDATE_BASE="${HUSHWRIGHT_UPDATE_BASE}")
configure_file(${CMAKE_SOURCE_DIR}/src/Hushwright/Update/info.json.in ${CMAKE_BINARY_DIR}/app/info.json @ONLY)
# Folders made by the install are 0755 whatever the umask: the signature refuses
# anything others could write to.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
install(FILES ${CMAKE_BINARY_DIR}/app/info.json DESTINATION Hushwright.app)
install(PROGRAMS $<TARGET_FILE:hushwright> DESTINATION Hushwright.app/bin RENAME Hushwright)
# The recording-key sender stays beside the program: the settings name it there, and an update carries it.
install(TARGETS hushwright-key hushwright-sign RUNTIME DESTINATION Hushwright.app/bin)
install(DIRECTORY DESTINATION Hushwright.app/lib)
install(DIRECTORY DESTINATION Hushwright.app/share/hushwright)
# The menu entry and its icon, under the signature like the rest; the entry names
# the installed program and icon by their absolute paths, so that a link to it
# from ~/.local/share/applications (README) works without further setup.
install(FILES ${CMAKE_SOURCE_DIR}/src/Hushwright/UI/images/app-icon.svg
        DESTINATION Hushwright.app/share/icons/hicolor/scalable/apps RENAME hushwright.svg)
install(CODE "set(HUSHWRIGHT_DESKTOP_TEMPLATE \"${CMAKE_SOURCE_DIR}/src/Hushwright/App/desktop/hushwright.desktop.in\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/InstallDesktopEntry.cmake)
install(CODE "
  if(DEFINED ENV{HUSHWRIGHT_SIGNING_KEY})
    execute_process(COMMAND \${CMAKE_INSTALL_PREFIX}/Hushwright.app/bin/hushwright-sign --sign --key \$ENV{HUSHWRIGHT_SIGNING_KEY}
                            \${CMAKE_INSTALL_PREFIX}/Hushwright.app COMMAND_ERROR_IS_FATAL ANY)
  else()
    message(STATUS \"Hushwright.app left unsigned (set HUSHWRIGHT_SIGNING_KEY to sign it)\")
  endif()")

if(HUSHWRIGHT_BUILD_TESTS)
  # Test executables whose cases start copies of the test application.
  # The helper refuses to swap while another copy runs, so these never overlap each other.
  hushwright_test_executable(HushwrightUpdateProcessTests HushwrightUpdate LINK Hushwright
    SOURCES ${CMAKE_SOURCE_DIR}/tests/Hushwright/Update/UpdateFixtures.cpp
    TIMEOUT 120 PROPERTIES LABELS update-process RESOURCE_LOCK hushwright_update_apps)
  # The helper killed between the swap's steps.
  hushwright_test_executable(HushwrightUpdateKillTests HushwrightUpdateKill LINK Hushwright
    SOURCES ${CMAKE_SOURCE_DIR}/tests/Hushwright/Update/UpdateFixtures.cpp
    TIMEOUT 120 PROPERTIES LABELS update-process RUN_SERIAL TRUE)
  # A tiny application for the update tests: the real helper in helper mode,
  # otherwise a launch whose behaviour the tests choose.
  hushwright_test_tool(update_test_app LINK Hushwright)
  set(update_tests HushwrightTests HushwrightUpdateProcessTests HushwrightUpdateKillTests)
  hushwright_tests_find(HUSHWRIGHT_SIGN_TOOL_PATH hushwright-sign ${update_tests})
  hushwright_tests_find(HUSHWRIGHT_UPDATE_TEST_APP update_test_app ${update_tests})
  # One case installs this build's application folder the way the README says.
  add_dependencies(HushwrightUpdateProcessTests hushwright)
  target_compile_definitions(HushwrightUpdateProcessTests PRIVATE HUSHWRIGHT_BUILD_DIR="${CMAKE_BINARY_DIR}"
                             HUSHWRIGHT_CMAKE_COMMAND="${CMAKE_COMMAND}")
endif()
