# Complete preview benchmark runs take about a minute (simulated 120-second
# recordings at eight times real time): a test executable of their own under
# the CTest label "preview-benchmark".
if(HUSHWRIGHT_BUILD_TESTS)
  file(GLOB preview_benchmark_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/HushwrightPreviewBenchmark/*.cpp)
  if(preview_benchmark_tests)
    add_executable(HushwrightPreviewBenchmarkTests ${preview_benchmark_tests}
      ${CMAKE_SOURCE_DIR}/tests/Hushwright/Recognition/QwenBundleFixture.cpp)
    target_include_directories(HushwrightPreviewBenchmarkTests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(HushwrightPreviewBenchmarkTests PRIVATE Hushwright hushwright_test_support
      GTest::gmock GTest::gtest_main hushwright_warnings)
    gtest_discover_tests(HushwrightPreviewBenchmarkTests DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 600 LABELS preview-benchmark ENVIRONMENT "HUSHWRIGHT_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endif()

# The input receiver the dedicated input probe launches, laid out as the
# bundle it ships as: share/hushwright/PamuliInputReceiver.app/{info.json,bin/Receiver}.
set(HUSHWRIGHT_INPUT_RECEIVER_BUNDLE ${CMAKE_BINARY_DIR}/share/hushwright/PamuliInputReceiver.app)
add_executable(pamuli_input_receiver ${CMAKE_SOURCE_DIR}/src/Receivers/InputReceiver.cpp)
target_link_libraries(pamuli_input_receiver PRIVATE Qt6::Widgets hushwright_warnings)
set_target_properties(pamuli_input_receiver PROPERTIES OUTPUT_NAME Receiver
  RUNTIME_OUTPUT_DIRECTORY ${HUSHWRIGHT_INPUT_RECEIVER_BUNDLE}/bin)
configure_file(${CMAKE_SOURCE_DIR}/src/Receivers/InputReceiver.info.json
  ${HUSHWRIGHT_INPUT_RECEIVER_BUNDLE}/info.json COPYONLY)
add_dependencies(hushwright pamuli_input_receiver)
if(TARGET HushwrightTests)
  add_dependencies(HushwrightTests pamuli_input_receiver)
  target_compile_definitions(HushwrightTests PRIVATE
    HUSHWRIGHT_INPUT_RECEIVER_BUNDLE="${HUSHWRIGHT_INPUT_RECEIVER_BUNDLE}")
endif()
if(TARGET HushwrightTests)
  add_executable(fake_input_receiver ${CMAKE_SOURCE_DIR}/tests/tools/fake_input_receiver.cpp)
  target_link_libraries(fake_input_receiver PRIVATE hushwright_warnings)
  add_dependencies(HushwrightTests fake_input_receiver)
  target_compile_definitions(HushwrightTests PRIVATE HUSHWRIGHT_FAKE_INPUT_RECEIVER="$<TARGET_FILE:fake_input_receiver>")
endif()
