# Self-update: archive reading, signatures, the signing tool and the app-folder install.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(Hushwright PRIVATE PkgConfig::LIBARCHIVE OpenSSL::Crypto)

# The signing tool needs only the signature code, not the whole application library.
add_executable(hushwright-sign
  ${CMAKE_SOURCE_DIR}/src/Hushwright/Update/sign/main.cpp
  ${CMAKE_SOURCE_DIR}/src/Hushwright/Update/BundleSignature.cpp
  ${CMAKE_SOURCE_DIR}/src/Hushwright/Update/FileDigest.cpp
  ${CMAKE_SOURCE_DIR}/src/Platform/Sha256.cpp)
target_include_directories(hushwright-sign PRIVATE ${CMAKE_SOURCE_DIR}/src)
# Few libraries, so that each of the many short runs starts quickly.
target_link_libraries(hushwright-sign PRIVATE OpenSSL::Crypto nlohmann_json::nlohmann_json hushwright_warnings)

# Hushwright.app: info.json, bin/Hushwright, bin/hushwright-sign, lib/, share/hushwright/.
# Signed at install time when HUSHWRIGHT_SIGNING_KEY names an Ed25519 key (PEM);
# the key never lives in the repository.
set(HUSHWRIGHT_APP_VERSION ${PROJECT_VERSION} CACHE STRING "Short version of the application folder")
set(HUSHWRIGHT_APP_BUILD 1 CACHE STRING "Build number of the application folder")
set(HUSHWRIGHT_UPDATE_BASE "https://updates.hushwright.invalid" CACHE STRING "https://host[:port] of the update server")
target_compile_definitions(Hushwright PRIVATE HUSHWRIGHT_UPDATE_BASE="${HUSHWRIGHT_UPDATE_BASE}")
configure_file(${CMAKE_SOURCE_DIR}/src/Hushwright/Update/info.json.in ${CMAKE_BINARY_DIR}/app/info.json @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/app/info.json DESTINATION Hushwright.app)
install(PROGRAMS $<TARGET_FILE:hushwright> DESTINATION Hushwright.app/bin RENAME Hushwright)
install(TARGETS hushwright-sign RUNTIME DESTINATION Hushwright.app/bin)
install(DIRECTORY DESTINATION Hushwright.app/lib)
install(DIRECTORY DESTINATION Hushwright.app/share/hushwright)
install(CODE "
  if(DEFINED ENV{HUSHWRIGHT_SIGNING_KEY})
    execute_process(COMMAND \${CMAKE_INSTALL_PREFIX}/Hushwright.app/bin/hushwright-sign --sign --key \$ENV{HUSHWRIGHT_SIGNING_KEY}
                            \${CMAKE_INSTALL_PREFIX}/Hushwright.app COMMAND_ERROR_IS_FATAL ANY)
  else()
    message(STATUS \"Hushwright.app left unsigned (set HUSHWRIGHT_SIGNING_KEY to sign it)\")
  endif()")

if(HUSHWRIGHT_BUILD_TESTS)
  # A tiny application for the update tests: the real helper in helper mode,
  # otherwise a launch whose behaviour the tests choose.
  add_executable(update_test_app ${CMAKE_SOURCE_DIR}/tests/tools/update_test_app.cpp)
  target_link_libraries(update_test_app PRIVATE Hushwright hushwright_warnings)
  set(update_test_defs
    HUSHWRIGHT_SIGN_TOOL_PATH="$<TARGET_FILE:hushwright-sign>"
    HUSHWRIGHT_UPDATE_TEST_APP="$<TARGET_FILE:update_test_app>")
  target_compile_definitions(HushwrightTests PRIVATE ${update_test_defs})
  add_dependencies(HushwrightTests hushwright-sign update_test_app)

  # Test executables whose cases start copies of the test application.
  function(hushwright_update_process_tests name folder)
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
    if(NOT srcs)
      return()
    endif()
    add_executable(${name} ${srcs} ${CMAKE_SOURCE_DIR}/tests/Hushwright/Update/UpdateFixtures.cpp)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE Hushwright hushwright_test_support
      GTest::gmock GTest::gtest_main hushwright_warnings)
    target_compile_definitions(${name} PRIVATE ${update_test_defs})
    add_dependencies(${name} hushwright-sign update_test_app)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120 LABELS update-process ${ARGN})
  endfunction()
  # The helper refuses to swap while another copy runs, so these never overlap each other.
  hushwright_update_process_tests(HushwrightUpdateProcessTests HushwrightUpdate RESOURCE_LOCK hushwright_update_apps)
  # The helper killed between the swap's steps.
  hushwright_update_process_tests(HushwrightUpdateKillTests HushwrightUpdateKill RUN_SERIAL TRUE)
endif()
