#!/usr/bin/env python3
"""PyTorch (CPU, float32) reference of one forced-alignment pass for the benchmark,
written from the network definitions, in the 0.6B aligner's geometry: the audio encoder
on FRAMES log-mel frames (chunks of 100, windows of 104 rows), the 28-layer decoder over
LENGTH positions, the 5000-class head at SLOTS positions. Random weights; one layer's
weights serve every layer of its stack (the work is the same).
    forced_aligner_torch_reference.py FRAMES LENGTH SLOTS
Prints the seconds of the pass."""
import math
import os
import sys
import time

import torch
import torch.nn.functional as F


def main():
    frames, length, slots = map(int, sys.argv[1:4])
    torch.set_num_threads(min(8, os.cpu_count()))
    torch.manual_seed(0)
    r = lambda *shape: torch.randn(*shape) * 0.02
    d, heads, ffn, layers, ch, out = 1024, 16, 4096, 24, 480, 1024
    h, H, KV, D, inter, dlayers = 1024, 16, 8, 128, 3072, 28
    conv = [(r(ch, 1, 3, 3), r(ch)), (r(ch, ch, 3, 3), r(ch)), (r(ch, ch, 3, 3), r(ch))]
    conv_out = r(d, 7680)
    enc = {k: r(*s) for k, s in dict(q=(d, d), k=(d, d), v=(d, d), o=(d, d), f1=(ffn, d), f2=(d, ffn)).items()}
    ones = torch.ones(d)
    p1, p2 = r(d, d), r(out, d)
    dec = {k: r(*s) for k, s in dict(q=(H * D, h), k=(KV * D, h), v=(KV * D, h), o=(h, H * D), g=(inter, h),
                                     u=(inter, h), dn=(h, inter)).items()}
    head_w, head_b = r(5000, h), r(5000)
    rms = lambda x, w: x * torch.rsqrt((x * x).mean(-1, keepdim=True) + 1e-6) * w
    inv = 1000000.0 ** (-torch.arange(D // 2) * 2.0 / D)

    def rope(x):
        pos = torch.arange(x.shape[1])[:, None] * inv[None]
        c, s = pos.cos(), pos.sin()
        a, b = x[..., :D // 2], x[..., D // 2:]
        return torch.cat([a * c - b * s, b * c + a * s], -1)

    with torch.no_grad():
        feats = torch.randn(frames // 100, 1, 128, 100)
        t0 = time.perf_counter()
        x = feats
        for w, b in conv:
            x = F.gelu(F.conv2d(x, w, b, 2, 1))
        n, c, hh, ww = x.shape
        x = (x.permute(0, 3, 1, 2).reshape(n, ww, c * hh) @ conv_out.T).reshape(-1, d)
        N = x.shape[0]
        win = torch.arange(N) // 104
        mask = torch.where(win[:, None] == win[None, :], 0.0, -1e9)
        hd = d // heads
        for _ in range(layers):
            a = F.layer_norm(x, (d,), ones)
            q, k, v = [(a @ enc[n_].T).reshape(N, heads, hd).transpose(0, 1) for n_ in "qkv"]
            att = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd) + mask, -1) @ v
            x = x + att.transpose(0, 1).reshape(N, d) @ enc["o"].T
            f = F.layer_norm(x, (d,), ones)
            x = x + F.gelu(f @ enc["f1"].T) @ enc["f2"].T
        audio = F.gelu(F.layer_norm(x, (d,), ones) @ p1.T) @ p2.T

        seq = torch.randn(length, h)
        seq[9:9 + N] = audio[:min(N, length - 9)]
        causal = torch.triu(torch.full((length, length), -1e9), diagonal=1)
        x = seq
        for _ in range(dlayers):
            a = rms(x, ones)
            q = rope(rms((a @ dec["q"].T).reshape(length, H, D), 1.0).transpose(0, 1))
            k = rope(rms((a @ dec["k"].T).reshape(length, KV, D), 1.0).transpose(0, 1))
            v = (a @ dec["v"].T).reshape(length, KV, D).transpose(0, 1)
            k, v = k.repeat_interleave(H // KV, 0), v.repeat_interleave(H // KV, 0)
            att = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(D) + causal, -1) @ v
            x = x + att.transpose(0, 1).reshape(length, -1) @ dec["o"].T
            m = rms(x, ones)
            x = x + (F.silu(m @ dec["g"].T) * (m @ dec["u"].T)) @ dec["dn"].T
        x = rms(x, ones)
        classes = (x[-slots:] @ head_w.T + head_b).argmax(-1)
        t1 = time.perf_counter()
    assert classes.shape[0] == slots
    print(f"{t1 - t0:.4f}")


main()
