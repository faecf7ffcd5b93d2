# Voice activity: Silero and segmentation detectors, the frame pipeline, the streaming
# processor and the end-of-turn model, on the ggml array layer; the speaker models and
# their feature front ends (kissfft); the end-to-end diarizers. The full-size network
# test (its Python reference included) takes minutes on a loaded machine.
if(NOT TARGET PkgConfig::KISSFFT)
  pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
endif()
hushwright_module(SpeechVAD DEPS MLXCommon AudioCommon Threads::Threads
  PRIVATE_DEPS PkgConfig::KISSFFT TEST_TIMEOUT 1800)
