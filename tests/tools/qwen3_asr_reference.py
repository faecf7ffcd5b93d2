#!/usr/bin/env python3
"""Reference of the Qwen3-ASR recogniser, written from its definition with numpy (float64).
    qwen3_asr_reference.py mel OUT.safetensors
        random signals "mel.<n>.x" and their log-mel features "mel.<n>.y" [128, T]
    qwen3_asr_reference.py model FOLDER [bits]
        a tiny random-weight model folder in the real layout (MLX-format quantised decoder,
        float encoder, tokenizer files) plus FOLDER/reference.safetensors with the audio,
        the features, the encoder output, the prompt, the prefill hidden states and the
        greedy tokens."""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from safetensors_file import write as write_safetensors  # noqa: E402

F32 = np.float32


# ---------------------------------------------------------------------------
# Log-mel features

def mel_filterbank():
    f = (np.arange(257, dtype=F32) * F32(16000) * F32(1 / 512)).astype(F32)
    f[256] = F32(8000)
    p = (np.arange(130, dtype=F32) * F32(45.24564) / F32(129)).astype(F32)
    p[128], p[129] = F32(44.894897), F32(45.24564)
    h = np.where(p < 15, p * F32(200) / F32(3), F32(1000) * np.exp((p - F32(15)) * F32(0.06875177))).astype(F32)
    d = np.diff(h).astype(F32)
    fb = np.zeros((128, 257), dtype=F32)
    for k in range(128):
        lower = (f - h[k]) / d[k]
        upper = (h[k + 2] - f) / d[k + 1]
        fb[k] = np.maximum(F32(0), np.minimum(lower, upper)) * (F32(2) / (h[k + 2] - h[k]))
    return fb


def log_mel(x):
    x = np.asarray(x, dtype=np.float64)
    n = len(x)
    i = np.arange(400)
    window = (1 - np.cos(i * 2 * np.pi / 400)) * 0.5
    left = [x[min(200 - k, n - 1)] for k in range(200)]
    right = [x[max(n - 2 - k, 0)] for k in range(200)]
    padded = np.concatenate([left, x, right])
    frames = n // 160 + 1
    stack = np.stack([padded[160 * t:160 * t + 400] * window for t in range(frames)])
    spectrum = np.fft.rfft(stack, n=512, axis=1)
    power = 4 * np.abs(spectrum) ** 2
    mel = power @ mel_filterbank().astype(np.float64).T
    logs = np.log10(np.maximum(mel, 1e-10))
    logs = np.maximum(logs, logs.max() - 8)
    out = (logs + 4) / 4
    return out[:frames - 1][:120000].T.astype(F32)  # [128, T]


def mel_main(out):
    rng = np.random.default_rng(7)
    tensors = {}
    for n in (1, 160, 201, 250, 16037):
        t = np.arange(n) / 16000
        x = (0.3 * np.sin(2 * np.pi * 440 * t) + 0.05 * rng.standard_normal(n)).astype(F32)
        tensors[f"mel.{n}.x"] = x
        tensors[f"mel.{n}.y"] = log_mel(x)
    write_safetensors(out, tensors)


# ---------------------------------------------------------------------------
# Tiny model: geometry, weights in the folder's layout, reference forward

ENC = dict(d=32, heads=4, ffn=48, layers=2, out=64, ch=8)
DEC = dict(vocab=151936, hidden=64, layers=2, heads=4, kv=2, head_dim=16, inter=128, group=64,
           eps=1e-6, theta=1000000.0)
PREFIX = [151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669]
SUFFIX = [151670, 151645, 198, 151644, 77091, 198, 151704]
AUDIO_TOKEN, END = 151676, 151645


def bf16_bits(a):
    bits = np.asarray(a, dtype=F32).view(np.uint32).astype(np.uint64)
    return ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)


def bf16_value(b):
    return (b.astype(np.uint32) << 16).view(F32)


def pack(q, bits):
    rows, cols = q.shape
    out = np.zeros((rows, cols * bits // 32), dtype=np.uint64)
    for j in range(cols):
        w, s = divmod(j * bits, 32)
        v = q[:, j].astype(np.uint64) << np.uint64(s)
        out[:, w] |= v & np.uint64(0xFFFFFFFF)
        if s + bits > 32:
            out[:, w + 1] |= v >> np.uint64(32)
    return out.astype(np.uint32)


def gelu(x):
    from scipy.special import erf
    return x * (1 + erf(x / np.sqrt(2))) / 2


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def rms_norm(x, w, eps):
    return x / np.sqrt((x ** 2).mean(-1, keepdims=True) + eps) * w


def softmax(a):
    a = a - a.max(-1, keepdims=True)
    e = np.exp(a)
    return e / e.sum(-1, keepdims=True)


def conv2d(x, w, b):
    """x [n, H, W, C], w [O, 3, 3, C], stride 2, padding 1."""
    n, hh, ww, c = x.shape
    p = np.pad(x, ((0, 0), (1, 1), (1, 1), (0, 0)))
    ho, wo = (hh + 1) // 2, (ww + 1) // 2
    y = np.zeros((n, ho, wo, w.shape[0]))
    for i in range(3):
        for j in range(3):
            patch = p[:, i:i + 2 * ho:2, j:j + 2 * wo:2, :]
            y += patch @ w[:, i, j, :].T
    return y + b


class Weights:
    def __init__(self, rng, bits):
        self.rng, self.bits, self.files = rng, bits, {}

    def put(self, file, name, array):
        self.files.setdefault(file, {})[name] = array

    def dense(self, name, shape, scale, file="model-00001-of-00002.safetensors"):
        a = (self.rng.standard_normal(shape) * scale).astype(F32)
        self.put(file, name, a)
        return a.astype(np.float64)

    def norm(self, name, size, file):
        a = (1 + 0.1 * self.rng.standard_normal(size)).astype(F32)
        self.put(file, name, a)
        return a.astype(np.float64)

    def quantized(self, name, rows, cols, spread, file="model-00002-of-00002.safetensors"):
        bits, group = self.bits, DEC["group"]
        q = self.rng.integers(0, 1 << bits, size=(rows, cols))
        levels = (1 << bits) - 1
        scales = bf16_bits(np.full((rows, cols // group), 2 * spread / levels) *
                           self.rng.uniform(0.8, 1.2, size=(rows, cols // group)))
        biases = bf16_bits(-spread * self.rng.uniform(0.8, 1.2, size=(rows, cols // group)))
        w = bf16_value(scales).repeat(group, axis=1).astype(np.float64) * q + \
            bf16_value(biases).repeat(group, axis=1).astype(np.float64)
        self.put(file, name + ".weight", pack(q, bits))
        self.put(file, name + ".scales", scales)
        self.put(file, name + ".biases", biases)
        return w


def make_model(rng, bits):
    W = Weights(rng, bits)
    e, d = ENC, DEC
    enc = {}
    f1 = "model-00001-of-00002.safetensors"
    enc["c1w"] = W.dense("audio_tower.conv2d1.weight", (e["ch"], 3, 3, 1), 0.3)
    enc["c1b"] = W.dense("audio_tower.conv2d1.bias", (e["ch"],), 0.1)
    enc["c2w"] = W.dense("audio_tower.conv2d2.weight", (e["ch"], 3, 3, e["ch"]), 0.2)
    enc["c2b"] = W.dense("audio_tower.conv2d2.bias", (e["ch"],), 0.1)
    enc["c3w"] = W.dense("audio_tower.conv2d3.weight", (e["ch"], 3, 3, e["ch"]), 0.2)
    enc["c3b"] = W.dense("audio_tower.conv2d3.bias", (e["ch"],), 0.1)
    enc["conv_out"] = W.dense("audio_tower.conv_out.weight", (e["d"], e["ch"] * 16), 0.1)
    enc["layers"] = []
    for i in range(e["layers"]):
        p = f"audio_tower.layers.{i}."
        L = {}
        for k in ("q_proj", "k_proj", "v_proj", "out_proj"):
            L[k + ".w"] = W.dense(p + "self_attn." + k + ".weight", (e["d"], e["d"]), 0.2)
            L[k + ".b"] = W.dense(p + "self_attn." + k + ".bias", (e["d"],), 0.05)
        L["ln1.w"] = W.norm(p + "self_attn_layer_norm.weight", e["d"], f1)
        L["ln1.b"] = W.dense(p + "self_attn_layer_norm.bias", (e["d"],), 0.05)
        L["fc1.w"] = W.dense(p + "fc1.weight", (e["ffn"], e["d"]), 0.2)
        L["fc1.b"] = W.dense(p + "fc1.bias", (e["ffn"],), 0.05)
        L["fc2.w"] = W.dense(p + "fc2.weight", (e["d"], e["ffn"]), 0.2)
        L["fc2.b"] = W.dense(p + "fc2.bias", (e["d"],), 0.05)
        L["ln2.w"] = W.norm(p + "final_layer_norm.weight", e["d"], f1)
        L["ln2.b"] = W.dense(p + "final_layer_norm.bias", (e["d"],), 0.05)
        enc["layers"].append(L)
    enc["lnp.w"] = W.norm("audio_tower.ln_post.weight", e["d"], f1)
    enc["lnp.b"] = W.dense("audio_tower.ln_post.bias", (e["d"],), 0.05)
    enc["p1.w"] = W.dense("audio_tower.proj1.weight", (e["d"], e["d"]), 0.2)
    enc["p1.b"] = W.dense("audio_tower.proj1.bias", (e["d"],), 0.05)
    enc["p2.w"] = W.dense("audio_tower.proj2.weight", (e["out"], e["d"]), 0.2)
    enc["p2.b"] = W.dense("audio_tower.proj2.bias", (e["out"],), 0.05)

    f2 = "model-00002-of-00002.safetensors"
    dec = {"embed": W.quantized("model.embed_tokens", d["vocab"], d["hidden"], 1.0)}
    dec["norm"] = W.norm("model.norm.weight", d["hidden"], f2)
    dec["layers"] = []
    hd = d["head_dim"]
    for i in range(d["layers"]):
        p = f"model.layers.{i}."
        L = {"q": W.quantized(p + "self_attn.q_proj", d["heads"] * hd, d["hidden"], 0.3),
             "k": W.quantized(p + "self_attn.k_proj", d["kv"] * hd, d["hidden"], 0.3),
             "v": W.quantized(p + "self_attn.v_proj", d["kv"] * hd, d["hidden"], 0.3),
             "o": W.quantized(p + "self_attn.o_proj", d["hidden"], d["heads"] * hd, 0.3),
             "qn": W.norm(p + "self_attn.q_norm.weight", hd, f2),
             "kn": W.norm(p + "self_attn.k_norm.weight", hd, f2),
             "in": W.norm(p + "input_layernorm.weight", d["hidden"], f2),
             "post": W.norm(p + "post_attention_layernorm.weight", d["hidden"], f2),
             "gate": W.quantized(p + "mlp.gate_proj", d["inter"], d["hidden"], 0.3),
             "up": W.quantized(p + "mlp.up_proj", d["inter"], d["hidden"], 0.3),
             "down": W.quantized(p + "mlp.down_proj", d["hidden"], d["inter"], 0.2)}
        dec["layers"].append(L)
    return W, enc, dec


def encoder_forward(enc, feats):
    e = ENC
    T = feats.shape[1]
    C = 100
    n = -(-T // C)
    Lmax = min(C, T)
    lengths = [min(C, T - j * C) for j in range(n)]
    x = np.zeros((n, 128, Lmax, 1))
    for j in range(n):
        x[j, :, :lengths[j], 0] = feats[:, j * C:j * C + lengths[j]]
    x = gelu(conv2d(x, enc["c1w"], enc["c1b"]))
    x = gelu(conv2d(x, enc["c2w"], enc["c2b"]))
    x = gelu(conv2d(x, enc["c3w"], enc["c3b"]))  # [n, 16, W, ch]
    Wd = x.shape[2]
    x = x.transpose(0, 2, 3, 1).reshape(n, Wd, -1)
    x = x @ enc["conv_out"].T
    half = e["d"] // 2
    rates = np.exp(np.arange(half) * (-np.log(10000) / (half - 1)))
    ang = np.arange(Wd)[:, None] * rates[None, :]
    x = x + np.concatenate([np.sin(ang), np.cos(ang)], axis=1)[None]
    rows = np.concatenate([x[j, :(lengths[j] - 1) // 8 + 1] for j in range(n)])
    N = len(rows)
    Q = max((l - 1) // 8 + 1 for l in lengths) * 8
    win = np.arange(N) // Q
    mask = np.where(win[:, None] == win[None, :], 0.0, -1e9)
    h = rows
    hd = e["d"] // e["heads"]
    for L in enc["layers"]:
        a = layer_norm(h, L["ln1.w"], L["ln1.b"])
        q = (a @ L["q_proj.w"].T + L["q_proj.b"]).reshape(N, e["heads"], hd).transpose(1, 0, 2)
        k = (a @ L["k_proj.w"].T + L["k_proj.b"]).reshape(N, e["heads"], hd).transpose(1, 0, 2)
        v = (a @ L["v_proj.w"].T + L["v_proj.b"]).reshape(N, e["heads"], hd).transpose(1, 0, 2)
        att = softmax(q @ k.transpose(0, 2, 1) / np.sqrt(hd) + mask) @ v
        h = h + att.transpose(1, 0, 2).reshape(N, -1) @ L["out_proj.w"].T + L["out_proj.b"]
        f = layer_norm(h, L["ln2.w"], L["ln2.b"])
        h = h + gelu(f @ L["fc1.w"].T + L["fc1.b"]) @ L["fc2.w"].T + L["fc2.b"]
    h = layer_norm(h, enc["lnp.w"], enc["lnp.b"])
    return gelu(h @ enc["p1.w"].T + enc["p1.b"]) @ enc["p2.w"].T + enc["p2.b"]


def rope(x, offset):
    """x [heads, L, D], halves rotated together."""
    D = x.shape[-1]
    half = D // 2
    inv = DEC["theta"] ** (-np.arange(half) * 2.0 / D)
    pos = np.arange(offset, offset + x.shape[1])[:, None] * inv[None, :]
    cos, sin = np.cos(pos), np.sin(pos)
    x1, x2 = x[..., :half], x[..., half:]
    return np.concatenate([x1 * cos - x2 * sin, x2 * cos + x1 * sin], axis=-1)


def decoder_forward(dec, h, cache):
    d = DEC
    hd, eps = d["head_dim"], d["eps"]
    L = len(h)
    offset = 0 if cache[0] is None else cache[0][0].shape[1]
    new = []
    for i, W in enumerate(dec["layers"]):
        a = rms_norm(h, W["in"], eps)
        q = rms_norm((a @ W["q"].T).reshape(L, d["heads"], hd), W["qn"], eps).transpose(1, 0, 2)
        k = rms_norm((a @ W["k"].T).reshape(L, d["kv"], hd), W["kn"], eps).transpose(1, 0, 2)
        v = (a @ W["v"].T).reshape(L, d["kv"], hd).transpose(1, 0, 2)
        q, k = rope(q, offset), rope(k, offset)
        if cache[i] is not None:
            k = np.concatenate([cache[i][0], k], axis=1)
            v = np.concatenate([cache[i][1], v], axis=1)
        new.append((k, v))
        S = k.shape[1]
        mask = np.where(np.arange(S)[None, :] > np.arange(L)[:, None] + offset, -1e9, 0.0)
        rep = d["heads"] // d["kv"]
        kk, vv = np.repeat(k, rep, axis=0), np.repeat(v, rep, axis=0)
        att = softmax(q @ kk.transpose(0, 2, 1) / np.sqrt(hd) + mask) @ vv
        h = h + att.transpose(1, 0, 2).reshape(L, -1) @ W["o"].T
        m = rms_norm(h, W["post"], eps)
        g = m @ W["gate"].T
        h = h + ((g / (1 + np.exp(-g))) * (m @ W["up"].T)) @ W["down"].T
    return rms_norm(h, dec["norm"], eps), new


def greedy(dec, audio_rows, max_tokens):
    ids = PREFIX + [AUDIO_TOKEN] * len(audio_rows) + SUFFIX
    emb = dec["embed"][ids]
    B = len(PREFIX)
    emb[B:B + len(audio_rows)] = audio_rows
    hidden, cache = decoder_forward(dec, emb, [None] * DEC["layers"])
    logits = hidden[-1] @ dec["embed"].T
    first_logits = logits
    out, margins = [], []
    for _ in range(max_tokens):
        order = np.argsort(logits)[::-1]
        margins.append((logits[order[0]] - logits[order[1]]) / logits.std())
        token = int(order[0])
        out.append(token)
        if token == END:
            break
        h, cache = decoder_forward(dec, dec["embed"][[token]], cache)
        logits = h[-1] @ dec["embed"].T
    return np.array(ids, dtype=np.int32), hidden, first_logits, out, min(margins)


def model_main(folder, reference, bits=8, seconds=9.3, max_tokens=6):
    import os
    for seed in range(2, 100):
        rng = np.random.default_rng(1000 + seed)
        W, enc, dec = make_model(rng, bits)
        n = int(seconds * 16000)
        t = np.arange(n) / 16000
        audio = (0.2 * np.sin(2 * np.pi * 300 * t) * np.sin(2 * np.pi * 1.3 * t) +
                 0.05 * rng.standard_normal(n)).astype(F32)
        feats = log_mel(audio).astype(np.float64)
        rows = encoder_forward(enc, feats)
        ids, hidden, logits, tokens, margin = greedy(dec, rows, max_tokens)
        if margin > 0.15:
            break
    os.makedirs(folder, exist_ok=True)
    for name, tensors in W.files.items():
        write_safetensors(os.path.join(folder, name), tensors)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"model_type": "qwen3_asr"}, f)
    write_safetensors(reference, {
        "audio": audio, "features": feats.astype(F32), "encoder": rows.astype(F32),
        "prompt": ids, "hidden": hidden.astype(F32)[None], "logits": logits.astype(F32),
        "tokens": np.array(tokens, dtype=np.int32)})


if __name__ == "__main__":
    if sys.argv[1] == "mel":
        mel_main(sys.argv[2])
    else:
        model_main(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 8)
