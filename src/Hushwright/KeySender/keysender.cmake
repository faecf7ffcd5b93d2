# The sending half of the running-instance channel, and the recording-key
# sender a compositor binding runs on every key edge: the C and C++ runtime
# only, so that an edge costs the start of a small program, not of the application.
add_library(HushwrightInstanceChannel STATIC ${CMAKE_SOURCE_DIR}/src/Hushwright/KeySender/InstanceChannel.cpp)
target_include_directories(HushwrightInstanceChannel PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(HushwrightInstanceChannel PRIVATE hushwright_warnings)
add_executable(hushwright-key ${CMAKE_SOURCE_DIR}/src/Hushwright/KeySender/main.cpp)
target_link_libraries(hushwright-key PRIVATE HushwrightInstanceChannel hushwright_warnings)
# It tells the normal copy, whose identity `hushwright` is built with; the diagnostic copy takes no recording key.
target_compile_definitions(hushwright-key PRIVATE HUSHWRIGHT_IDENTITY="${HUSHWRIGHT_NORMAL_IDENTITY}")
