"""Numerical reference for the voice-activity networks, written from their description
in plain torch (float64), on seeded random weights.

usage: vad_reference.py out-folder
Writes out-folder/silero/model.safetensors, out-folder/segmentation/model.safetensors and
out-folder/expected.safetensors with the inputs and every checked output.
"""
import os
import sys

# Small products: BLAS threads only contend (the tests run in parallel).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from safetensors_file import write as write_safetensors  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)
rng = np.random.default_rng(1234)


def T(a):
    return torch.as_tensor(np.asarray(a), dtype=torch.float64)


def rand(*shape, scale=1.0):
    return (rng.standard_normal(shape) * scale).astype(np.float32)


def conv1d(x, w_oki, b, stride=1, padding=0):
    # x [C, L]; w stored [O, K, I]
    w = T(w_oki).permute(0, 2, 1)
    y = torch.nn.functional.conv1d(x[None], w, None if b is None else T(b), stride=stride, padding=padding)
    return y[0]


def lstm_direction(x, wx, wh, bias, reverse=False):
    # x [T, I]; numpy float64 steps (torch's per-call cost dominates at this size)
    x = np.asarray(x, dtype=np.float64)
    wx, wh, bias = (np.asarray(a, dtype=np.float64) for a in (wx, wh, bias))
    H = wh.shape[1]
    steps = x.shape[0]
    projections = x @ wx.T + bias
    sig = lambda v: 1.0 / (1.0 + np.exp(-v))
    h = np.zeros(H)
    c = np.zeros(H)
    out = np.zeros((steps, H))
    order = range(steps - 1, -1, -1) if reverse else range(steps)
    for t in order:
        g = projections[t] + wh @ h
        i, f, cand, o = sig(g[:H]), sig(g[H:2 * H]), np.tanh(g[2 * H:3 * H]), sig(g[3 * H:])
        c = f * c + i * cand
        h = o * np.tanh(c)
        out[t] = h
    return T(out)


def instance_norm(x, w, b):
    # x [C, T]: over time per channel
    mean = x.mean(dim=1, keepdim=True)
    var = ((x - mean) ** 2).mean(dim=1, keepdim=True)
    return (x - mean) / torch.sqrt(var + 1e-5) * T(w)[:, None] + T(b)[:, None]


def silero(folder, expected):
    w = {"stft.weight": rand(258, 256, 1, scale=0.1)}
    for i, (ci, co) in enumerate([(129, 128), (128, 64), (64, 64), (64, 128)]):
        w[f"encoder.{i}.weight"] = rand(co, 3, ci, scale=1.0 / np.sqrt(3 * ci))
        w[f"encoder.{i}.bias"] = rand(co, scale=0.1)
    w["lstm.Wx"] = rand(512, 128, scale=0.1)
    w["lstm.Wh"] = rand(512, 128, scale=0.1)
    w["lstm.bias"] = rand(512, scale=0.1)
    w["decoder.weight"] = rand(1, 1, 128, scale=0.3)
    w["decoder.bias"] = rand(1, scale=0.1)
    os.makedirs(folder, exist_ok=True)
    write_safetensors(os.path.join(folder, "model.safetensors"), w, dtype=np.float32)

    t = np.arange(20 * 512) / 16000.0
    audio = (0.3 * np.sin(2 * np.pi * 220 * t) * (1 + np.sin(2 * np.pi * 3 * t)) + 0.05 * rng.standard_normal(t.shape))
    audio = audio.astype(np.float32)
    expected["silero.audio"] = audio
    context = np.zeros(64, dtype=np.float32)
    h = torch.zeros(128)
    c = torch.zeros(128)
    probs, hs, cs = [], [], []
    for k in range(20):
        chunk = audio[k * 512:(k + 1) * 512]
        x = T(np.concatenate([context, chunk]))
        context = chunk[-64:]
        x = torch.cat([x, torch.flip(x[-65:-1], [0])])  # reflection of the last 64, edge not repeated
        spec = conv1d(x[None], w["stft.weight"], None, stride=128)
        y = torch.sqrt(spec[:129] ** 2 + spec[129:] ** 2)
        for i, s in enumerate([1, 2, 2, 1]):
            y = torch.relu(conv1d(y, w[f"encoder.{i}.weight"], w[f"encoder.{i}.bias"], stride=s, padding=1))
        wx, wh, b = (T(w[n]) for n in ("lstm.Wx", "lstm.Wh", "lstm.bias"))
        for step in range(y.shape[1]):
            g = b + wx @ y[:, step] + wh @ h
            i_, f_, c_, o_ = torch.sigmoid(g[:128]), torch.sigmoid(g[128:256]), torch.tanh(g[256:384]), torch.sigmoid(g[384:])
            c = f_ * c + i_ * c_
            h = o_ * torch.tanh(c)
        logit = T(w["decoder.weight"]).reshape(128) @ torch.relu(h) + T(w["decoder.bias"])[0]
        probs.append(float(torch.sigmoid(logit)))
        hs.append(h.numpy().copy())
        cs.append(c.numpy().copy())
    expected["silero.probability"] = np.array(probs, dtype=np.float32)
    expected["silero.h"] = np.array(hs, dtype=np.float32)
    expected["silero.c"] = np.array(cs, dtype=np.float32)


def segmentation(folder, expected):
    w = {"sincnet.wav_norm.weight": rand(1, scale=0.5) + 1, "sincnet.wav_norm.bias": rand(1, scale=0.1)}
    filters, kernels, strides = [80, 60, 60], [251, 5, 5], [10, 1, 1]
    for i in range(3):
        ci = 1 if i == 0 else filters[i - 1]
        w[f"sincnet.conv.{i}.weight"] = rand(filters[i], kernels[i], ci, scale=1.0 / np.sqrt(kernels[i] * ci))
        w[f"sincnet.conv.{i}.bias"] = rand(filters[i], scale=0.1)
        w[f"sincnet.norm.{i}.weight"] = rand(filters[i], scale=0.2) + 1
        w[f"sincnet.norm.{i}.bias"] = rand(filters[i], scale=0.1)
    for d in ("fwd", "bwd"):
        for k in range(4):
            inputs = 60 if k == 0 else 256
            w[f"lstm_{d}.layers.{k}.Wx"] = rand(512, inputs, scale=1.0 / np.sqrt(inputs))
            w[f"lstm_{d}.layers.{k}.Wh"] = rand(512, 128, scale=1.0 / np.sqrt(128))
            w[f"lstm_{d}.layers.{k}.bias"] = rand(512, scale=0.1)
    w["linear.0.weight"] = rand(128, 256, scale=1.0 / 16)
    w["linear.0.bias"] = rand(128, scale=0.1)
    w["linear.1.weight"] = rand(128, 128, scale=1.0 / np.sqrt(128))
    w["linear.1.bias"] = rand(128, scale=0.1)
    w["classifier.weight"] = rand(7, 128, scale=1.0 / np.sqrt(128))
    w["classifier.bias"] = rand(7, scale=0.1)
    os.makedirs(folder, exist_ok=True)
    write_safetensors(os.path.join(folder, "model.safetensors"), w, dtype=np.float32)

    t = np.arange(160000) / 16000.0
    audio = (0.2 * np.sin(2 * np.pi * 180 * t) * (t > 2) * (t < 6) + 0.02 * rng.standard_normal(t.shape))
    audio = audio.astype(np.float32)
    expected["seg.audio"] = audio
    x = T(audio)[None]  # [1, samples]
    x = instance_norm(x, w["sincnet.wav_norm.weight"], w["sincnet.wav_norm.bias"])
    for i in range(3):
        x = conv1d(x, w[f"sincnet.conv.{i}.weight"], w[f"sincnet.conv.{i}.bias"], stride=strides[i])
        if i == 0:
            x = x.abs()
        x = torch.nn.functional.max_pool1d(x[None], 3, 3)[0]
        x = instance_norm(x, w[f"sincnet.norm.{i}.weight"], w[f"sincnet.norm.{i}.bias"])
        x = torch.where(x > 0, x, 0.01 * x)
    expected["seg.sincnet"] = x.numpy().astype(np.float32)  # [60, 589]
    h = x.T
    for k in range(4):
        a = lstm_direction(h, *(w[f"lstm_fwd.layers.{k}.{n}"] for n in ("Wx", "Wh", "bias")))
        b = lstm_direction(h, *(w[f"lstm_bwd.layers.{k}.{n}"] for n in ("Wx", "Wh", "bias")), reverse=True)
        h = torch.cat([a, b], dim=1)
        expected[f"seg.lstm.{k}"] = h.numpy().astype(np.float32)
    for k in range(2):
        h = T(w[f"linear.{k}.weight"]) @ h.T + T(w[f"linear.{k}.bias"])[:, None]
        h = h.T
        h = torch.where(h > 0, h, 0.01 * h)
    logits = h @ T(w["classifier.weight"]).T + T(w["classifier.bias"])
    expected["seg.probabilities"] = torch.softmax(logits, dim=1).numpy().astype(np.float32)


def main(out):
    expected = {}
    silero(os.path.join(out, "silero"), expected)
    segmentation(os.path.join(out, "segmentation"), expected)
    write_safetensors(os.path.join(out, "expected.safetensors"), expected, dtype=np.float32)


if __name__ == "__main__":
    main(sys.argv[1])
