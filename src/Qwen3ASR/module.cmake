# The Qwen3-ASR recogniser on the CPU: log-mel front end (kissfft), audio encoder and
# quantised text decoder on the ggml array layer, weight loading, decoding, batching;
# the forced aligner and streaming recognition over the Silero detector.
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
hushwright_module(Qwen3ASR DEPS AudioCommon MLXCommon SpeechVAD nlohmann_json::nlohmann_json
  PRIVATE_DEPS PkgConfig::KISSFFT)
