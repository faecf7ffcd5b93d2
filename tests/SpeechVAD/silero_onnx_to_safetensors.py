"""Converts the Silero VAD 16 kHz ONNX initialisers into the network's safetensors layout.

usage: silero_onnx_to_safetensors.py model.onnx out-folder
Convolutions go from [O, I, K] to [O, K, I]; the LSTM's two biases are summed.
"""
import os
import sys

import numpy as np
import onnx
from onnx import numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from safetensors_file import write as write_safetensors  # noqa: E402


def convert(onnx_path, folder):
    model = onnx.load(onnx_path)
    w = {t.name: numpy_helper.to_array(t).astype(np.float32) for t in model.graph.initializer}
    oik = lambda a: np.transpose(a, (0, 2, 1))
    out = {"stft.weight": oik(w["model.stft.forward_basis_buffer"])}
    for i in range(4):
        out[f"encoder.{i}.weight"] = oik(w[f"model.encoder.{i}.reparam_conv.weight"])
        out[f"encoder.{i}.bias"] = w[f"model.encoder.{i}.reparam_conv.bias"]
    out["lstm.Wx"] = w["model.decoder.rnn.weight_ih"]
    out["lstm.Wh"] = w["model.decoder.rnn.weight_hh"]
    out["lstm.bias"] = w["model.decoder.rnn.bias_ih"] + w["model.decoder.rnn.bias_hh"]
    out["decoder.weight"] = oik(w["model.decoder.decoder.2.weight"])
    out["decoder.bias"] = w["model.decoder.decoder.2.bias"]
    os.makedirs(folder, exist_ok=True)
    write_safetensors(os.path.join(folder, "model.safetensors"), out, dtype=np.float32)


if __name__ == "__main__":
    convert(sys.argv[1], sys.argv[2])
