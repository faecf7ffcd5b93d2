"""Numerical reference for the speaker network and the feature front ends, written from
their description in plain torch (float64), with torchaudio's filterbanks beside ours.

usage: speaker_reference.py out-folder
Writes out-folder/wespeaker/model.safetensors (seeded random weights) and
out-folder/expected.safetensors with the inputs and every checked output.
"""
import os
import subprocess
import sys
import tempfile
import wave

os.environ.setdefault("OPENBLAS_NUM_THREADS", "2")
os.environ.setdefault("OMP_NUM_THREADS", "2")

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torchaudio  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from safetensors_file import write as write_safetensors  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(2)
rng = np.random.default_rng(2601)
out = {}


def T(a):
    return torch.as_tensor(np.asarray(a), dtype=torch.float64)


# --- WeSpeaker ResNet34 ---------------------------------------------------------------

def conv_weights(o, i, k):
    # He-scaled so that activations stay near 1 through 33 convolutions; stored [O, kH, kW, I].
    w = rng.standard_normal((o, k, k, i)) * np.sqrt(2.0 / (i * k * k)) * 0.7
    b = rng.standard_normal(o) * 0.05
    return w.astype(np.float32), b.astype(np.float32)


weights = {}


def add_conv(name, o, i, k):
    w, b = conv_weights(o, i, k)
    weights[name + ".weight"], weights[name + ".bias"] = w, b


add_conv("conv1", 32, 1, 3)
layout = [("layer1", 3, 32, 32, 1), ("layer2", 4, 32, 64, 2), ("layer3", 6, 64, 128, 2), ("layer4", 3, 128, 256, 2)]
for name, blocks, cin, cout, stride in layout:
    for i in range(blocks):
        add_conv(f"{name}.{i}.conv1", cout, cin if i == 0 else cout, 3)
        add_conv(f"{name}.{i}.conv2", cout, cout, 3)
        if i == 0 and stride != 1:
            add_conv(f"{name}.{i}.shortcut", cout, cin, 1)
weights["embedding.weight"] = (rng.standard_normal((256, 5120)) / np.sqrt(5120)).astype(np.float32)
weights["embedding.bias"] = (rng.standard_normal(256) * 0.05).astype(np.float32)


def conv(x, name, stride, padding):
    w = T(weights[name + ".weight"]).permute(0, 3, 1, 2)  # [O, I, kH, kW]
    return torch.nn.functional.conv2d(x, w, T(weights[name + ".bias"]), stride=stride, padding=padding)


def wespeaker(features):
    # features [B, T, 80] -> NCHW [B, 1, 80, T]: mel is the height, time the width.
    x = T(features).permute(0, 2, 1)[:, None]
    stages = []
    x = torch.relu(conv(x, "conv1", 1, 1))
    stages.append(x)
    for name, blocks, cin, cout, stride in layout:
        for i in range(blocks):
            s = stride if i == 0 else 1
            r = conv(torch.relu(conv(x, f"{name}.{i}.conv1", s, 1)), f"{name}.{i}.conv2", 1, 1)
            sc = conv(x, f"{name}.{i}.shortcut", s, 0) if i == 0 and stride != 1 else x
            x = torch.relu(r + sc)
        stages.append(x)
    b, c, h, w = x.shape
    rows = x.permute(0, 3, 1, 2).reshape(b, w, c * h)  # [B, T', 2560], channel-major features
    mean = rows.mean(dim=1)
    std = torch.sqrt(rows.var(dim=1, unbiased=False) + 1e-10)
    pooled = torch.cat([mean, std], dim=-1)
    e = pooled @ T(weights["embedding.weight"]).T + T(weights["embedding.bias"])
    unit = e / torch.sqrt((e * e).sum(dim=-1, keepdim=True) + 1e-10)
    return stages, pooled, e, unit


features = rng.standard_normal((2, 100, 80)).astype(np.float32)
out["wespeaker.input"] = features
stages, pooled, e, unit = wespeaker(features)
for i, s in enumerate(stages):
    out[f"wespeaker.stage{i}"] = s.numpy()
out["wespeaker.pooled"] = pooled.numpy()
out["wespeaker.preNorm"] = e.numpy()
out["wespeaker.embedding"] = unit.numpy()
for t in (1, 9):
    short = rng.standard_normal((1, t, 80)).astype(np.float32)
    out[f"wespeaker.input{t}"] = short
    out[f"wespeaker.embedding{t}"] = wespeaker(short)[3].numpy()


# --- audio: espeak-ng speech at 16 kHz and seeded noise -------------------------------

def speech():
    with tempfile.TemporaryDirectory() as d:
        raw, wav = os.path.join(d, "raw.wav"), os.path.join(d, "speech.wav")
        subprocess.run(["espeak-ng", "-w", raw, "The quick brown fox jumps over the lazy dog."], check=True)
        # No dither: the fixture must be the same on every run, silent frames included.
        subprocess.run(["sox", "-D", raw, "-r", "16000", "-c", "1", "-b", "16", wav], check=True)
        with wave.open(wav) as f:
            data = np.frombuffer(f.readframes(f.getnframes()), dtype="<i2")
    return (data.astype(np.float64) / 32768.0).astype(np.float32)


audio = {"speech": speech(), "noise": (rng.standard_normal(24000) * 0.1).astype(np.float32)}
for k, v in audio.items():
    out["audio." + k] = v


# --- speaker log-mel (HTK mel, area-normalised) ------------------------------------

htk = torchaudio.functional.melscale_fbanks(257, 20.0, 8000.0, 80, 16000, norm="slaney", mel_scale="htk")
out["fbank.htk"] = htk.T.numpy().astype(np.float32)  # [80, 257]


def speaker_logmel(x):
    x = T(x)
    y = x.clone()
    y[1:] = x[1:] - 0.97 * x[:-1]
    p = torch.nn.functional.pad(y[None, None], (200, 200), mode="reflect")[0, 0]
    n = (p.numel() - 400) // 160 + 1
    frames = torch.stack([p[160 * t: 160 * t + 400] for t in range(n)])
    frames = frames * torch.hamming_window(400, periodic=False)
    spec = torch.fft.rfft(frames, n=512)
    power = 4 * spec.abs() ** 2
    logmel = torch.log(torch.clamp(power @ htk, min=1e-10))
    return logmel - logmel.mean(dim=0, keepdim=True)


# --- Kaldi-style fbank ---------------------------------------------------------------

def kaldi_bank():
    mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)
    mel_max, mel_min = mel(8000.0), 31.748642
    hz = 700.0 * (np.exp((np.arange(82) * (mel_max - mel_min) / 81 + mel_min) / 1127.0) - 1.0)
    f = np.arange(257) * 31.25
    bank = np.zeros((80, 257))
    for m in range(80):
        left, centre, right = hz[m], hz[m + 1], hz[m + 2]
        up = (f - left) / (centre - left)
        down = (right - f) / (right - centre)
        bank[m] = np.where((left <= f) & (f <= centre), up, np.where((centre < f) & (f <= right), down, 0.0))
    return T(bank)


kaldi = kaldi_bank()
out["fbank.kaldi"] = kaldi.numpy().astype(np.float32)


def kaldi_fbank(x):
    x = T(x)
    n = 1 + (x.numel() - 400) // 160
    window = (0.5 - 0.5 * torch.cos(2 * np.pi * torch.arange(400) / 400)) ** 0.85
    rows = []
    for t in range(n):
        f = x[160 * t: 160 * t + 400] * 32768.0
        f = f - f.mean()
        g = f.clone()
        g[1:] = f[1:] - 0.97 * f[:-1]
        g[0] = f[0] * 0.03
        spec = torch.fft.rfft(g * window, n=512)
        e = (spec.abs() ** 2) @ kaldi.T
        eps = 1.1920929e-7
        rows.append(torch.where(e > eps, torch.log(torch.clamp(e, min=eps)), torch.full_like(e, -15.942385)))
    return torch.stack(rows)


# --- Slaney mel spectrogram ---------------------------------------------------------

slaney = torchaudio.functional.melscale_fbanks(201, 0.0, 8000.0, 80, 16000, norm="slaney", mel_scale="slaney")
out["fbank.slaney"] = slaney.T.numpy().astype(np.float32)  # [80, 201]
slaney512 = torchaudio.functional.melscale_fbanks(257, 50.0, 7000.0, 64, 16000, norm="slaney", mel_scale="slaney")
out["fbank.slaney512"] = slaney512.T.numpy().astype(np.float32)  # [64, 257]


def slaney_mel(x, n_fft, hop, win, bank, power, log_mel, floor, centre, periodic):
    x = T(x)
    if centre:
        x = torch.nn.functional.pad(x[None, None], (n_fft // 2, n_fft // 2), mode="reflect")[0, 0]
    n = (x.numel() - n_fft) // hop + 1
    d = win if periodic else win - 1
    d = 1 if d < 2 else d
    w = torch.zeros(n_fft)
    w[:win] = 0.5 * (1 - torch.cos(2 * np.pi * torch.arange(win) / d))
    frames = torch.stack([x[hop * i: hop * i + n_fft] for i in range(n)]) * w
    mag = torch.fft.rfft(frames).abs()
    if power != 1:
        mag = mag ** power
    mel = mag @ bank
    return torch.log(torch.clamp(mel, min=floor)) if log_mel else mel


for k, v in audio.items():
    out[f"logmel.{k}"] = speaker_logmel(v).numpy()
    out[f"kaldi.{k}"] = kaldi_fbank(v).numpy()
    out[f"slaney.{k}"] = slaney_mel(v, 400, 160, 400, slaney, 2.0, True, 1e-10, True, True).numpy()
    # A window shorter than the frame at its start, magnitudes, no padding, energies.
    out[f"slaney512.{k}"] = slaney_mel(v, 512, 128, 400, slaney512, 1.0, False, 1e-10, False, False).numpy()

folder = sys.argv[1]
os.makedirs(os.path.join(folder, "wespeaker"), exist_ok=True)
write_safetensors(os.path.join(folder, "wespeaker", "model.safetensors"), weights, dtype=np.float32)
write_safetensors(os.path.join(folder, "expected.safetensors"), {k: np.asarray(v) for k, v in out.items()},
                  dtype=np.float32)
