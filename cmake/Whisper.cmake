# whisper.cpp (with ggml) from the pinned source tree that setup/steps.d/20-whisper.sh
# unpacks into .deps/whisper.cpp. Built static and CPU-only, without its tests;
# everything in it is excluded from the default build, so only what we link is
# compiled. Our warning flags are not applied to it and its headers count as
# system headers. Targets: whisper, ggml.
#
# The example server (for end-to-end tests of the OpenAI-compatible upload) is
# built only on request:  cmake --build build --target whisper-server

set(HUSHWRIGHT_WHISPER_DIR ${CMAKE_SOURCE_DIR}/.deps/whisper.cpp)
if(NOT EXISTS ${HUSHWRIGHT_WHISPER_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "whisper.cpp source missing at ${HUSHWRIGHT_WHISPER_DIR}: run setup/setup.sh")
endif()

function(hushwright_add_whisper)
  # Let the tree's option() calls see the plain variables set here.
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(BUILD_SHARED_LIBS OFF)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  foreach(opt WHISPER_BUILD_TESTS WHISPER_ALL_WARNINGS WHISPER_CURL WHISPER_SDL2 WHISPER_COREML WHISPER_OPENVINO
              GGML_NATIVE GGML_ALL_WARNINGS GGML_BLAS GGML_OPENMP GGML_CUDA GGML_VULKAN GGML_METAL
              GGML_BACKEND_DL GGML_BUILD_TESTS GGML_BUILD_EXAMPLES)
    set(${opt} OFF CACHE BOOL "set by Hushwright" FORCE)
  endforeach()
  # The tiled kernels for products of several rows (prefill, encoder); single-row
  # products keep ggml's own path.
  set(GGML_LLAMAFILE ON CACHE BOOL "set by Hushwright" FORCE)
  # Examples are configured so that whisper-server can be built on demand;
  # EXCLUDE_FROM_ALL keeps them out of the default build.
  set(WHISPER_BUILD_EXAMPLES ON CACHE BOOL "set by Hushwright" FORCE)
  set(WHISPER_BUILD_SERVER ON CACHE BOOL "set by Hushwright" FORCE)
  add_subdirectory(${HUSHWRIGHT_WHISPER_DIR} ${CMAKE_BINARY_DIR}/_deps/whisper.cpp EXCLUDE_FROM_ALL SYSTEM)
  # ggml stamps the commit of the git checkout around its tree into ggml-base;
  # here that checkout is ours, so each of our commits would recompile ggml.
  # It carries the pinned whisper.cpp version instead.
  get_directory_property(version DIRECTORY ${HUSHWRIGHT_WHISPER_DIR} DEFINITION PROJECT_VERSION)
  get_target_property(definitions ggml-base COMPILE_DEFINITIONS)
  list(TRANSFORM definitions REPLACE "^GGML_COMMIT=.*$" "GGML_COMMIT=\"whisper.cpp-v${version}\"")
  set_property(TARGET ggml-base PROPERTY COMPILE_DEFINITIONS ${definitions})
endfunction()
hushwright_add_whisper()
