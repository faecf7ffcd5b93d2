hushwright_module(Qwen3ASR)
