hushwright_module(Hushwright DEPS VoiceCore Platform whisper)

add_executable(hushwright ${CMAKE_SOURCE_DIR}/src/Hushwright/main.cpp)
target_link_libraries(hushwright PRIVATE Hushwright hushwright_warnings)
