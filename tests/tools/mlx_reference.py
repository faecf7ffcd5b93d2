#!/usr/bin/env python3
"""Float reference of the network blocks, written from their definitions with numpy.
Writes small random inputs and the expected outputs into one safetensors file:
    mlx_reference.py OUT.safetensors
Quantised weights are packed the MLX way: affine, per-group scale and bias, values of
`bits` bits in one little-endian bit stream per row of 32-bit words."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from safetensors_file import write as write_safetensors  # noqa: E402

rng = np.random.default_rng(1234)
tensors = {}


def bf16_round(a):
    bits = np.asarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16
    return bits.astype(np.uint16)


def bf16_value(b):
    return (b.astype(np.uint32) << 16).view(np.float32)


def put(name, array):
    tensors[name] = array


def pack(q, bits):
    rows, cols = q.shape
    words = cols * bits // 32
    out = np.zeros((rows, words), dtype=np.uint64)
    for j in range(cols):
        bit = j * bits
        w, s = divmod(bit, 32)
        v = q[:, j].astype(np.uint64) << np.uint64(s)
        out[:, w] |= v & np.uint64(0xFFFFFFFF)
        if s + bits > 32:
            out[:, w + 1] |= v >> np.uint64(32)
    return out.astype(np.uint32)


def quantized(name, rows, cols, bits, group=64):
    q = rng.integers(0, 1 << bits, size=(rows, cols))
    scales = bf16_round(rng.uniform(0.002, 0.02, size=(rows, cols // group)))
    biases = bf16_round(rng.uniform(-0.1, 0.1, size=(rows, cols // group)))
    w = bf16_value(scales).repeat(group, axis=1).astype(np.float64) * q + \
        bf16_value(biases).repeat(group, axis=1).astype(np.float64)
    put(name + ".weight", pack(q, bits))
    put(name + ".scales", scales)
    put(name + ".biases", biases)
    return w


for bits in (4, 5, 8):
    w = quantized(f"linear{bits}", 96, 256, bits)
    x = rng.standard_normal((2, 3, 256)).astype(np.float32)
    put(f"linear{bits}.x", x)
    put(f"linear{bits}.y", (x.astype(np.float64) @ w.T).astype(np.float32))

# Quantised embedding: lookup and tied head.
table = quantized("embed", 200, 128, 8)
ids = np.array([[3, 0, 199, 42, 42, 7, 150]], dtype=np.int32)
put("embed.ids", ids)
put("embed.rows", table[ids].astype(np.float32))
h = rng.standard_normal((1, 2, 128)).astype(np.float32)
put("embed.h", h)
put("embed.logits", (h.astype(np.float64) @ table.T).astype(np.float32))


def softmax(a):
    a = a - a.max(axis=-1, keepdims=True)
    e = np.exp(a)
    return e / e.sum(axis=-1, keepdims=True)


# Attention with grouped-query heads and an additive mask: q [B, H, L, D], k/v [B, Hkv, S, D].
B, H, HKV, L, S, D = 1, 4, 2, 3, 5, 16
q = rng.standard_normal((B, H, L, D)).astype(np.float32)
k = rng.standard_normal((B, HKV, S, D)).astype(np.float32)
v = rng.standard_normal((B, HKV, S, D)).astype(np.float32)
mask = np.zeros((L, S), dtype=np.float32)
mask[0, 3:] = -np.inf
mask[1, 4:] = -np.inf
scale = 1.0 / np.sqrt(D)
kk = np.repeat(k, H // HKV, axis=1).astype(np.float64)
vv = np.repeat(v, H // HKV, axis=1).astype(np.float64)
att = softmax(q.astype(np.float64) @ kk.transpose(0, 1, 3, 2) * scale + mask) @ vv
put("sdpa.q", q)
put("sdpa.k", k)
put("sdpa.v", v)
put("sdpa.mask", mask)
put("sdpa.out", att.transpose(0, 2, 1, 3).reshape(B, L, H * D).astype(np.float32))
causal = np.triu(np.full((L, S), -np.inf), k=S - L + 1)
att = softmax(q.astype(np.float64) @ kk.transpose(0, 1, 3, 2) * scale + causal) @ vv
put("sdpa.causal", att.transpose(0, 2, 1, 3).reshape(B, L, H * D).astype(np.float32))

# Rotary embedding, halves rotating together, positions offset .. offset + L - 1.
offset, base = 5, 10000.0
x = rng.standard_normal((1, 2, 4, 8)).astype(np.float32)
half = 4
freq = base ** (-np.arange(half) * 2.0 / 8)
theta = (offset + np.arange(4))[:, None] * freq[None, :]
x1, x2 = x[..., :half].astype(np.float64), x[..., half:].astype(np.float64)
rot = np.concatenate([x1 * np.cos(theta) - x2 * np.sin(theta), x2 * np.cos(theta) + x1 * np.sin(theta)], axis=-1)
put("rope.x", x)
put("rope.y", rot.astype(np.float32))

# Norms.
x = rng.standard_normal((2, 3, 32)).astype(np.float32)
wn = rng.standard_normal(32).astype(np.float32)
bn = rng.standard_normal(32).astype(np.float32)
xd = x.astype(np.float64)
mean = xd.mean(-1, keepdims=True)
var = ((xd - mean) ** 2).mean(-1, keepdims=True)
put("norm.x", x)
put("norm.weight", wn)
put("norm.bias", bn)
put("norm.layer", ((xd - mean) / np.sqrt(var + 1e-5) * wn + bn).astype(np.float32))
put("norm.rms", (xd / np.sqrt((xd ** 2).mean(-1, keepdims=True) + 1e-6) * wn).astype(np.float32))

# 2-D convolution, NHWC input, OHWI weight, kernel 3, stride 2, padding 1.
N, Hh, Ww, C, O = 1, 7, 6, 3, 4
x = rng.standard_normal((N, Hh, Ww, C)).astype(np.float32)
w = rng.standard_normal((O, 3, 3, C)).astype(np.float32)
b = rng.standard_normal(O).astype(np.float32)
padded = np.pad(x.astype(np.float64), ((0, 0), (1, 1), (1, 1), (0, 0)))
Ho, Wo = (Hh + 2 - 3) // 2 + 1, (Ww + 2 - 3) // 2 + 1
y = np.zeros((N, Ho, Wo, O))
for i in range(Ho):
    for j in range(Wo):
        patch = padded[:, 2 * i:2 * i + 3, 2 * j:2 * j + 3, :]
        y[:, i, j, :] = np.einsum("nhwc,ohwc->no", patch, w) + b
put("conv.x", x)
put("conv.weight", w)
put("conv.bias", b)
put("conv.y", y.astype(np.float32))

# GELU (exact) and SiLU.
x = np.linspace(-4, 4, 17).astype(np.float32)
from math import erf, sqrt
put("act.x", x)
put("act.gelu", np.array([v * (1 + erf(v / sqrt(2))) / 2 for v in x.astype(np.float64)], dtype=np.float32))
put("act.silu", (x / (1 + np.exp(-x.astype(np.float64)))).astype(np.float32))

write_safetensors(sys.argv[1], tensors)
