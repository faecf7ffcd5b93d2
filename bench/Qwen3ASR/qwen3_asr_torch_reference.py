#!/usr/bin/env python3
"""PyTorch (CPU, float32) reference of the recogniser for the benchmark, written from
the network definitions: the folder's weights dequantised, then 10 s of audio through
the encoder, one prefill and N greedy tokens with a key-value cache.
    qwen3_asr_torch_reference.py FOLDER ENC_D ENC_HEADS ENC_LAYERS DEC_HIDDEN DEC_LAYERS BITS TOKENS
Prints "encoder_s prefill_s decode_s"."""
import json
import math
import os
import struct
import sys
import time

import numpy as np
import torch


def read(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        base = 8 + n
    data = np.memmap(path, dtype=np.uint8, mode="r")
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        a, b = info["data_offsets"]
        raw = data[base + a:base + b]
        dt = info["dtype"]
        if dt == "BF16":
            arr = (raw.view(np.uint16).astype(np.uint32) << 16).view(np.float32)
        elif dt == "F32":
            arr = raw.view(np.float32)
        elif dt == "U32":
            arr = raw.view(np.uint32)
        else:
            raise ValueError(dt)
        out[name] = arr.reshape(info["shape"])
    return out


def dequant(w, s, b, bits, group=64):
    rows, words = w.shape
    cols = words * 32 // bits
    w64 = torch.from_numpy(w.astype(np.int64))
    if 32 % bits == 0:
        per = 32 // bits
        shifts = torch.arange(per, dtype=torch.int64) * bits
        q = ((w64[:, :, None] >> shifts) & ((1 << bits) - 1)).reshape(rows, cols)
    else:
        raise ValueError("bits")
    s = torch.from_numpy(np.ascontiguousarray(s)).repeat_interleave(group, 1)
    b = torch.from_numpy(np.ascontiguousarray(b)).repeat_interleave(group, 1)
    return q.float() * s + b


def main():
    folder = sys.argv[1]
    d, heads, layers, hidden, dlayers, bits, tokens = map(int, sys.argv[2:9])
    W = {}
    for f in sorted(os.listdir(folder)):
        if f.endswith(".safetensors"):
            W.update(read(os.path.join(folder, f)))
    T = lambda k: torch.from_numpy(np.ascontiguousarray(W[k])).float()
    torch.set_num_threads(min(8, os.cpu_count()))
    with torch.no_grad():
        # Encoder on 1000 frames: 10 chunks of 100.
        feats = torch.randn(10, 1, 128, 100)
        t0 = time.perf_counter()
        x = feats
        for i in (1, 2, 3):
            w = T(f"audio_tower.conv2d{i}.weight").permute(0, 3, 1, 2)
            x = torch.nn.functional.gelu(torch.nn.functional.conv2d(x, w, T(f"audio_tower.conv2d{i}.bias"), 2, 1))
        n, c, hh, ww = x.shape
        x = x.permute(0, 3, 1, 2).reshape(n, ww, c * hh) @ T("audio_tower.conv_out.weight").T
        h = x.reshape(-1, d)
        N = h.shape[0]
        hd = d // heads
        win = torch.arange(N) // 104
        mask = torch.where(win[:, None] == win[None, :], 0.0, -1e9)
        for i in range(layers):
            p = f"audio_tower.layers.{i}."
            a = torch.nn.functional.layer_norm(h, (d,), T(p + "self_attn_layer_norm.weight"), T(p + "self_attn_layer_norm.bias"))
            q, k, v = [(a @ T(p + f"self_attn.{n_}_proj.weight").T + T(p + f"self_attn.{n_}_proj.bias")).reshape(N, heads, hd).transpose(0, 1) for n_ in "qkv"]
            att = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd) + mask, -1) @ v
            h = h + att.transpose(0, 1).reshape(N, d) @ T(p + "self_attn.out_proj.weight").T + T(p + "self_attn.out_proj.bias")
            f = torch.nn.functional.layer_norm(h, (d,), T(p + "final_layer_norm.weight"), T(p + "final_layer_norm.bias"))
            h = h + torch.nn.functional.gelu(f @ T(p + "fc1.weight").T + T(p + "fc1.bias")) @ T(p + "fc2.weight").T + T(p + "fc2.bias")
        h = torch.nn.functional.layer_norm(h, (d,), T("audio_tower.ln_post.weight"), T("audio_tower.ln_post.bias"))
        audio = torch.nn.functional.gelu(h @ T("audio_tower.proj1.weight").T + T("audio_tower.proj1.bias")) @ T("audio_tower.proj2.weight").T + T("audio_tower.proj2.bias")
        t1 = time.perf_counter()

        Q = lambda p: dequant(W[p + ".weight"], W[p + ".scales"], W[p + ".biases"], bits)
        embed = Q("model.embed_tokens")
        dec = []
        for i in range(dlayers):
            p = f"model.layers.{i}."
            dec.append({k: Q(p + n_) for k, n_ in (("q", "self_attn.q_proj"), ("k", "self_attn.k_proj"), ("v", "self_attn.v_proj"),
                                                   ("o", "self_attn.o_proj"), ("g", "mlp.gate_proj"), ("u", "mlp.up_proj"), ("d", "mlp.down_proj"))})
            dec[-1].update(qn=T(p + "self_attn.q_norm.weight"), kn=T(p + "self_attn.k_norm.weight"),
                           i=T(p + "input_layernorm.weight"), post=T(p + "post_attention_layernorm.weight"))
        norm = T("model.norm.weight")
        rms = lambda x, w: x * torch.rsqrt((x * x).mean(-1, keepdim=True) + 1e-6) * w
        H, KV, D = 16, 8, 128
        inv = 1000000.0 ** (-torch.arange(D // 2) * 2.0 / D)

        def rope(x, off):
            pos = torch.arange(off, off + x.shape[1])[:, None] * inv[None]
            c, s = pos.cos(), pos.sin()
            a, b = x[..., :D // 2], x[..., D // 2:]
            return torch.cat([a * c - b * s, b * c + a * s], -1)

        def forward(h, cache):
            L = h.shape[0]
            off = 0 if cache[0] is None else cache[0][0].shape[1]
            new = []
            for i, w in enumerate(dec):
                a = rms(h, w["i"])
                q = rope(rms((a @ w["q"].T).reshape(L, H, D), w["qn"]).transpose(0, 1), off)
                k = rope(rms((a @ w["k"].T).reshape(L, KV, D), w["kn"]).transpose(0, 1), off)
                v = (a @ w["v"].T).reshape(L, KV, D).transpose(0, 1)
                if cache[i] is not None:
                    k = torch.cat([cache[i][0], k], 1)
                    v = torch.cat([cache[i][1], v], 1)
                new.append((k, v))
                kk, vv = k.repeat_interleave(H // KV, 0), v.repeat_interleave(H // KV, 0)
                scores = q @ kk.transpose(1, 2) / math.sqrt(D)
                if L > 1:
                    S = kk.shape[1]
                    scores = scores + torch.triu(torch.full((L, S), -1e9), diagonal=S - L + 1)
                att = torch.softmax(scores, -1) @ vv
                h = h + att.transpose(0, 1).reshape(L, -1) @ w["o"].T
                m = rms(h, w["post"])
                h = h + (torch.nn.functional.silu(m @ w["g"].T) * (m @ w["u"].T)) @ w["d"].T
            return rms(h, norm), new

        ids = [151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669] + [151676] * N + \
              [151670, 151645, 198, 151644, 77091, 198, 151704]
        t2 = time.perf_counter()
        emb = embed[ids].clone()
        emb[9:9 + N] = audio
        hs, cache = forward(emb, [None] * dlayers)
        tok = int((hs[-1] @ embed.T).argmax())
        t3 = time.perf_counter()
        for _ in range(tokens - 1):
            hs, cache = forward(embed[[tok]], cache)
            tok = int((hs[-1] @ embed.T).argmax())
        t4 = time.perf_counter()
    print(f"{t1 - t0:.4f} {t3 - t2:.4f} {t4 - t3:.4f}")


main()
