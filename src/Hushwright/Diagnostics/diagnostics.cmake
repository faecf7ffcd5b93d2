# Complete preview benchmark runs take about a minute (simulated 120-second
# recordings at eight times real time): a test executable of their own under
# the CTest label "preview-benchmark".
if(HUSHWRIGHT_BUILD_TESTS)
  hushwright_test_executable(HushwrightPreviewBenchmarkTests HushwrightPreviewBenchmark LINK Hushwright
    SOURCES ${CMAKE_SOURCE_DIR}/tests/Hushwright/Recognition/QwenBundleFixture.cpp
    TIMEOUT 600 PROPERTIES LABELS preview-benchmark)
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
  hushwright_test_tool(fake_input_receiver DEFINE HUSHWRIGHT_FAKE_INPUT_RECEIVER)
endif()

# The Fn receivers of the recording-key fixture, each laid out as the bundle a
# harness copies into its fixture folder:
# share/hushwright/fn-receivers/<kind>/PamuliFnReceiver.app/{info.json,bin/Receiver}.
set(HUSHWRIGHT_FN_RECEIVERS ${CMAKE_BINARY_DIR}/share/hushwright/fn-receivers)
foreach(_kind quick gtk terminal)
  configure_file(${CMAKE_SOURCE_DIR}/src/Receivers/FnReceiver.info.json
    ${HUSHWRIGHT_FN_RECEIVERS}/${_kind}/PamuliFnReceiver.app/info.json COPYONLY)
endforeach()
add_executable(pamuli_fn_receiver_quick ${CMAKE_SOURCE_DIR}/src/Receivers/FnReceiverQuick.cpp)
target_link_libraries(pamuli_fn_receiver_quick PRIVATE Qt6::Quick xcb hushwright_warnings)
set_target_properties(pamuli_fn_receiver_quick PROPERTIES OUTPUT_NAME Receiver
  RUNTIME_OUTPUT_DIRECTORY ${HUSHWRIGHT_FN_RECEIVERS}/quick/PamuliFnReceiver.app/bin)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
add_executable(pamuli_fn_receiver_gtk ${CMAKE_SOURCE_DIR}/src/Receivers/FnReceiverGtk.c)
target_link_libraries(pamuli_fn_receiver_gtk PRIVATE PkgConfig::GTK3)
target_compile_options(pamuli_fn_receiver_gtk PRIVATE -Wall -Wextra -Werror)
set_target_properties(pamuli_fn_receiver_gtk PROPERTIES OUTPUT_NAME Receiver
  RUNTIME_OUTPUT_DIRECTORY ${HUSHWRIGHT_FN_RECEIVERS}/gtk/PamuliFnReceiver.app/bin)
# xterm itself is the terminal receiver's Receiver (so its process runs from
# the bundle), around our reader.
find_program(HUSHWRIGHT_XTERM xterm REQUIRED)
add_executable(pamuli_fn_reader ${CMAKE_SOURCE_DIR}/src/Receivers/FnReaderTerminal.cpp)
target_link_libraries(pamuli_fn_reader PRIVATE hushwright_warnings)
set_target_properties(pamuli_fn_reader PROPERTIES OUTPUT_NAME reader
  RUNTIME_OUTPUT_DIRECTORY ${HUSHWRIGHT_FN_RECEIVERS}/terminal/PamuliFnReceiver.app/bin)
add_custom_command(TARGET pamuli_fn_reader POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy ${HUSHWRIGHT_XTERM} ${HUSHWRIGHT_FN_RECEIVERS}/terminal/PamuliFnReceiver.app/bin/Receiver)
add_dependencies(hushwright pamuli_fn_receiver_quick pamuli_fn_receiver_gtk pamuli_fn_reader)
if(TARGET HushwrightTests)
  add_dependencies(HushwrightTests pamuli_fn_receiver_quick pamuli_fn_receiver_gtk pamuli_fn_reader)
  target_compile_definitions(HushwrightTests PRIVATE HUSHWRIGHT_FN_RECEIVERS="${HUSHWRIGHT_FN_RECEIVERS}")
endif()
