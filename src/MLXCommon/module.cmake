# Our thin array layer over ggml (from the whisper.cpp tree) and the network building blocks.
hushwright_module(MLXCommon DEPS AudioCommon ggml nlohmann_json::nlohmann_json Threads::Threads)
