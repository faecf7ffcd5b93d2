# Voice activity: Silero and segmentation detectors, the frame pipeline, the streaming
# processor and the end-of-turn model, on the ggml array layer.
hushwright_module(SpeechVAD DEPS MLXCommon AudioCommon Threads::Threads)
