"""Independent reference of the end-to-end diarization pieces, written from their
descriptions: the Nemotron 3 network (full geometry, random weights quantised to 8-bit
affine groups of 64), the Sortformer mel front end by a naive DFT, and the speaker-cache
update with its compression.

Usage: nemotron3_reference.py sortformer OUT  ->  OUT/expected.safetensors (mel, cache)
       nemotron3_reference.py network OUT     ->  OUT/bundle/{config.json,model.safetensors},
                                                  OUT/expected.safetensors
"""
import json
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from safetensors_file import write as write_safetensors  # noqa: E402

torch.set_num_threads(3)
rng = np.random.default_rng(20261215)
f32 = np.float32


# --- Network -------------------------------------------------------------------------

def quantize(w):
    """MLX affine 8-bit, group 64: q in 0..255 with w ~ scale * q + bias (float16 scale and bias)."""
    rows, cols = w.shape
    g = w.reshape(rows, cols // 64, 64)
    lo, hi = g.min(axis=2), g.max(axis=2)
    scale = np.maximum((hi - lo) / 255.0, 1e-8).astype(np.float16)
    bias = lo.astype(np.float16)
    s32, b32 = scale.astype(f32)[..., None], bias.astype(f32)[..., None]
    q = np.clip(np.rint((g - b32) / s32), 0, 255).astype(np.uint8)
    packed = q.reshape(rows, cols).view(np.uint32).reshape(rows, cols // 4)
    dequantized = (s32 * q.astype(f32) + b32).reshape(rows, cols)
    return packed, scale, bias, dequantized


def normal(shape, std):
    return (rng.standard_normal(shape) * std).astype(f32)


def build_weights():
    file, ref = {}, {}

    def linear(path, inputs, outputs, bias, std=None, quantized=True, file_path=None):
        w = normal((outputs, inputs), std if std is not None else 1.0 / math.sqrt(inputs))
        stored = file_path or path
        if quantized:
            packed, scale, b, w = quantize(w)
            file[stored + ".weight"], file[stored + ".scales"], file[stored + ".biases"] = packed, scale, b
        else:
            file[stored + ".weight"] = w
        ref[path + ".weight"] = w
        if bias:
            b = normal((outputs,), 0.05)
            file[stored + ".bias"] = b
            ref[path + ".bias"] = b

    def norm(path, size):
        w = (1.0 + normal((size,), 0.1)).astype(f32)
        b = normal((size,), 0.1)
        file[path + ".weight"], file[path + ".bias"] = w, b
        ref[path + ".weight"], ref[path + ".bias"] = w, b

    linear("encoder.pre_encode.proj", 1024, 512, False)
    norm("encoder.embed_norm", 512)
    for n in range(31):
        p = f"encoder.layers.{n}."
        norm(p + "norm1", 512)
        linear(p + "attn.w_qkv", 512, 1536, False, 0.5 / math.sqrt(512))
        linear(p + "attn.out_proj", 512, 512, True, 0.5 / math.sqrt(512))
        norm(p + "norm2", 512)
        # Layer 0 stores its feed-forward under the sequential names.
        linear(p + "ffn.linear1", 512, 2048, True, 0.5 / math.sqrt(512),
               file_path=(p + "ffn.net.0") if n == 0 else None)
        linear(p + "ffn.linear2", 2048, 512, True, 0.5 / math.sqrt(2048),
               file_path=(p + "ffn.net.3") if n == 0 else None)
    norm("encoder.final_norm", 512)
    linear("sortformer_modules.encoder_proj", 512, 192, True)
    conv = normal((1536, 3, 192), 1.0 / math.sqrt(3 * 192))
    file["sortformer_modules.subpixel_upsample.weight"] = conv
    ref["sortformer_modules.subpixel_upsample.weight"] = conv
    cb = normal((1536,), 0.05)
    file["sortformer_modules.subpixel_upsample.bias"] = cb
    ref["sortformer_modules.subpixel_upsample.bias"] = cb
    # The last two layers stay float (no scales): loaded as float layers.
    linear("sortformer_modules.first_hidden_to_hidden", 192, 192, True, quantized=False)
    linear("sortformer_modules.single_hidden_to_spks", 192, 8, True, 2.0 / math.sqrt(192), quantized=False)
    file["sortformer_modules.learnable_sil_emb"] = normal((512,), 0.5)
    file["preprocessor.featurizer.window"] = normal((400,), 1.0)  # neither prefix: ignored
    return file, ref


def t(x):
    return torch.from_numpy(np.asarray(x, dtype=f32))


def layer_norm(x, ref, p):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), t(ref[p + ".weight"]), t(ref[p + ".bias"]), 1e-5)


def linear_apply(x, ref, p):
    y = x @ t(ref[p + ".weight"]).T
    return y + t(ref[p + ".bias"]) if p + ".bias" in ref else y


def rope_tables(dim=64, length=684):
    e = (np.arange(0, dim // 2, dtype=f32) * 2) / f32(dim)
    inv = (1.0 / np.power(f32(10000.0), e)).astype(f32)
    theta = np.arange(length, dtype=f32)[:, None] * inv[None, :]
    return t(np.concatenate([np.cos(theta)] * 2, -1)), t(np.concatenate([np.sin(theta)] * 2, -1))


def rope(x, cos, sin):
    T = x.shape[2]
    c, s = cos[:T][None, None], sin[:T][None, None]
    x1, x2 = x[..., :32], x[..., 32:]
    return x * c + torch.cat([-x2, x1], -1) * s


def encoder_layer(x, ref, p, mask, cos, sin):
    B, T, _ = x.shape
    h = layer_norm(x, ref, p + "norm1")
    qkv = linear_apply(h, ref, p + "attn.w_qkv").reshape(B, T, 3, 8, 64).permute(2, 0, 3, 1, 4)
    q, k, v = rope(qkv[0], cos, sin), rope(qkv[1], cos, sin), qkv[2]
    scores = (q @ k.transpose(-1, -2)) * 0.125 + mask
    a = torch.softmax(scores, -1) @ v
    a = a.transpose(1, 2).reshape(B, T, 512)
    x = x + linear_apply(a, ref, p + "attn.out_proj")
    f = linear_apply(layer_norm(x, ref, p + "norm2"), ref, p + "ffn.linear1")
    f = linear_apply(torch.nn.functional.gelu(f), ref, p + "ffn.linear2")
    return x + f


def infer_head(x, ref, valid):
    B, T, _ = x.shape
    cos, sin = rope_tables()
    mask = torch.where(torch.arange(T) < valid, 0.0, -10000.0).reshape(1, 1, 1, T)
    h = layer_norm(x, ref, "encoder.embed_norm")
    for n in range(31):
        h = encoder_layer(h, ref, f"encoder.layers.{n}.", mask, cos, sin)
    h = layer_norm(h, ref, "encoder.final_norm")
    e = linear_apply(h, ref, "sortformer_modules.encoder_proj")
    w = t(ref["sortformer_modules.subpixel_upsample.weight"]).permute(0, 2, 1)
    u = torch.nn.functional.conv1d(e.transpose(1, 2), w, t(ref["sortformer_modules.subpixel_upsample.bias"]),
                                   padding=1).transpose(1, 2)
    r = torch.relu(u.reshape(B, T, 8, 192).reshape(B, 8 * T, 192))
    r = torch.relu(linear_apply(r, ref, "sortformer_modules.first_hidden_to_hidden"))
    s = torch.sigmoid(linear_apply(r, ref, "sortformer_modules.single_hidden_to_spks"))
    m = (torch.arange(8 * T) < 8 * valid).to(s.dtype).reshape(1, 8 * T, 1)
    high = s * m
    low = high.reshape(B, T, 8, 8).mean(2)
    return high, low


def network_reference(out):
    file, ref = build_weights()
    bundle = os.path.join(out, "bundle")
    os.makedirs(bundle)
    write_safetensors(os.path.join(bundle, "model.safetensors"), file)
    config = {
        "model_type": "nemotron3_diarization", "source_model": "nvidia/Nemotron-3-Diarization",
        "source_revision": "a435e9867d79e789e90053f9b6d6834053af564a", "dtype": "int8", "sample_rate": 16000,
        "n_mels": 128, "d_model": 512, "tf_model": 192, "num_layers": 31, "num_heads": 8, "num_speakers": 8,
        "subsampling_factor": 8, "upsample_factor": 8, "spkcache_len": 264, "fifo_len": 40, "chunk_len": 340,
        "right_context": 40, "spkcache_update_period": 300,
        "quantization": {"group_size": 64, "bits": 8, "mode": "affine"},
    }
    with open(os.path.join(bundle, "config.json"), "w") as f:
        json.dump(config, f)
    expected = {}
    with torch.no_grad():
        mel = normal((1, 3040, 128), 1.0)
        expected["preencode.input"] = mel
        expected["preencode.output"] = linear_apply(t(mel).reshape(1, 380, 1024), ref,
                                                    "encoder.pre_encode.proj").numpy()
        packed = normal((1, 684, 512), 1.0)
        expected["head.input"] = packed
        expected["head.high.0"] = np.zeros((1, 5472, 8), f32)  # every sub-frame masked
        expected["head.low.0"] = np.zeros((1, 684, 8), f32)
        for valid in (375, 684):
            x = t(packed).clone()
            x[:, valid:] = 0
            high, low = infer_head(x, ref, valid)
            expected[f"head.high.{valid}"] = high.numpy()
            expected[f"head.low.{valid}"] = low.numpy()
    return expected


# --- Mel -------------------------------------------------------------------------------

def mel_reference(samples, n_fft=400, hop=160, n_mels=128, sr=16000):
    def hz_to_mel(f):
        return f / f32(66.666664) if f < 1000 else f32(15.000001) + np.log(f / f32(1000)) / f32(0.068751775)

    def mel_to_hz(m):
        return f32(66.666664) * m if m < f32(15.000001) else f32(1000) * np.exp((m - f32(15.000001)) * f32(0.068751775))

    n = len(samples)
    p = n_fft // 2
    idx = []
    for k in range(n + 2 * p):
        j = p - k if k < p else (k - p if k < p + n else n - 2 - (k - p - n))
        idx.append(min(max(j, 0), n - 1))
    padded = samples[np.array(idx)].astype(np.float64)
    i = np.arange(n_fft, dtype=f32)
    window = (f32(0.5) - f32(0.5) * np.cos(i * f32(6.283185) / f32(n_fft - 1))).astype(np.float64)
    frames = (n + 2 * p - n_fft) // hop + 1
    k = np.arange(257)
    dft = np.exp(-2j * np.pi * np.outer(k, np.arange(512)) / 512)
    power = np.zeros((frames, 257))
    for tf in range(frames):
        x = np.zeros(512)
        x[:n_fft] = padded[tf * hop: tf * hop + n_fft] * window
        X = dft @ x
        power[tf] = np.abs(2 * X) ** 2
    top = hz_to_mel(f32(sr / 2))
    hz = np.array([mel_to_hz(f32(top * f32(j) / f32(n_mels + 1))) for j in range(n_mels + 2)], dtype=f32)
    freqs = (k.astype(f32) * f32(sr) / f32(512)).astype(f32)
    fb = np.zeros((n_mels, 257))
    for m in range(n_mels):
        lower = (freqs - hz[m]) / (hz[m + 1] - hz[m])
        upper = (hz[m + 2] - freqs) / (hz[m + 2] - hz[m + 1])
        fb[m] = np.maximum(0, np.minimum(lower, upper)) * (2.0 / (hz[m + 2] - hz[m]))
    return np.log(power @ fb.T + 2.0 ** -24).astype(f32)


def mel_expected():
    tt = np.arange(16000) / 16000.0
    signal = (0.5 * np.sin(2 * np.pi * 440 * tt) + 0.2 * np.sin(2 * np.pi * 3100 * tt)
              + 0.05 * rng.standard_normal(16000)).astype(f32)
    return {"mel.input": signal, "mel.output": mel_reference(signal),
            "mel.short.input": np.array([0.25], dtype=f32), "mel.short.output": mel_reference(np.array([0.25], dtype=f32))}


# --- Speaker cache ---------------------------------------------------------------------

class Updater:
    def __init__(self, N, D, L, F, P, S, chunk, learned=None):
        self.N, self.D, self.L, self.F, self.P, self.S, self.learned = N, D, L, F, P, S, learned
        self.cache = np.zeros((0, D), f32)
        self.cache_preds = None
        self.fifo = np.zeros((0, D), f32)
        self.fifo_preds = None
        self.mean = np.zeros(D, f32)
        self.count = 0

    def silence(self, embs, preds):
        if self.learned is not None:
            return
        for i in range(len(embs)):
            s = f32(0)
            for j in range(self.N):
                s = f32(s + preds[i, j])
            if f32(0.2) > s:
                c = f32(self.count)
                self.mean = ((self.mean * c + embs[i]) / (c + f32(1))).astype(f32)
                self.count += 1

    def update(self, embs, preds, lc, rc):
        N, h, l = self.N, len(self.cache), len(self.fifo)
        preds = preds.reshape(-1, N)
        if l > 0:
            self.fifo_preds = preds[h:h + l].copy()
        c = max(0, len(embs) - lc - rc)
        core = embs[lc:lc + c]
        b = h + l + lc
        chunk_preds = preds[b:b + c].copy()
        self.fifo = np.concatenate([self.fifo, core])
        self.fifo_preds = chunk_preds if self.fifo_preds is None else np.concatenate([self.fifo_preds, chunk_preds])
        if len(self.fifo) > self.F:
            pop = min(len(self.fifo), max(self.P, len(self.fifo) - self.F))
            pe, pp = self.fifo[:pop], self.fifo_preds[:pop]
            self.fifo, self.fifo_preds = self.fifo[pop:], self.fifo_preds[pop:]
            self.silence(pe, pp)
            self.cache = np.concatenate([self.cache, pe])
            if self.cache_preds is not None:
                self.cache_preds = np.concatenate([self.cache_preds, pp])
            if len(self.cache) > self.L:
                if self.cache_preds is None:
                    self.cache_preds = np.concatenate([preds[:h], pp])
                self.compress()
        return chunk_preds

    def compress(self):
        N, L, S, T = self.N, self.L, self.S, len(self.cache)
        preds = self.cache_preds.astype(f32)
        q = L // N - S
        strong, weak, minpos = int(f32(q) * f32(0.75)), int(f32(q) * f32(1.5)), int(f32(q) * f32(0.5))
        th = f32(0.25)
        a = np.log(np.maximum(preds, th))
        bb = np.log(f32(1) - np.minimum(np.maximum(preds, f32(0)), f32(1) - th))
        B = np.zeros(T, f32)
        for j in range(N):
            B = (B + bb[:, j]).astype(f32)
        scores = (((a - bb) + f32(0.6931472)) + B[:, None]).astype(f32)
        pos = ((preds > 0.5) & (scores > 0)).sum(0)
        for i in range(T):
            for j in range(N):
                if preds[i, j] <= 0.5 or (scores[i, j] <= 0 and pos[j] >= minpos):
                    scores[i, j] = -np.inf
        scores[L:] = (scores[L:] + f32(0.05)).astype(f32)

        def boost(scores, k, scale):
            for j in range(N):
                frames = [i for i in range(T) if scores[i, j] != -np.inf]
                frames.sort(key=lambda i: (-scores[i, j], i))
                for i in frames[:k]:
                    scores[i, j] = f32(scores[i, j] + f32(scale))
            return scores

        if strong > 0:
            scores = boost(scores, min(T, strong), 1.3862944)
        if weak > 0:
            scores = boost(scores, min(T, weak), 0.6931472)
        scores = np.concatenate([scores, np.full((S, N), np.inf, f32)])
        Tf = T + S
        cands = [(scores[f, s], s * Tf + f) for s in range(N) for f in range(Tf)]
        cands.sort(key=lambda c: (-c[0], c[1]))
        top = [99999 if v == -np.inf else e for v, e in cands[:min(Tf * N, L)]]
        top += [99999] * (L - len(top))
        top.sort()
        sil = self.learned if self.learned is not None else self.mean
        cache, cache_preds = np.zeros((L, self.D), f32), np.zeros((L, N), f32)
        for slot, e in enumerate(top):
            if e == 99999 or e % Tf >= Tf - S:
                cache[slot] = sil
            else:
                cache[slot], cache_preds[slot] = self.cache[e % Tf], preds[e % Tf]
        self.cache, self.cache_preds = cache, cache_preds


def random_preds(frames, N):
    p = rng.uniform(0, 1, (frames, N)).astype(f32)
    quiet = rng.uniform(0, 1, frames) < 0.3
    p[quiet] *= f32(0.04)
    return p


def state_expected():
    out = {}
    # default preset, the first chunk of 340 core frames (380 window frames, right context 40).
    N, D = 4, 512
    u = Updater(N, D, 188, 40, 188, 3, 340)
    embs, preds = normal((380, D), 1.0), random_preds(380, N)
    chunk = u.update(embs, preds, 0, 40)
    out.update({"default.embs": embs, "default.preds": preds, "default.chunkPreds": chunk,
                "default.spkcache": u.cache, "default.spkcachePreds": u.cache_preds, "default.fifo": u.fifo,
                "default.fifoPreds": u.fifo_preds, "default.meanSilence": u.mean,
                "default.silenceCount": np.array([u.count], np.int32)})
    # streaming preset: windows of 14 frames (left 1, right 7, core 6) until the cache compresses.
    u = Updater(N, D, 188, 40, 32, 3, 6)
    lengths = []
    for i in range(45):
        h, l = len(u.cache), len(u.fifo)
        embs, preds = normal((14, D), 1.0), random_preds(h + l + 14, N)
        out[f"streaming.{i}.embs"], out[f"streaming.{i}.preds"] = embs, preds
        u.update(embs, preds, 1, 7)
        lengths.append([len(u.fifo), len(u.cache)])
    out.update({"streaming.lengths": np.array(lengths, np.int32), "streaming.spkcache": u.cache,
                "streaming.spkcachePreds": u.cache_preds, "streaming.fifo": u.fifo,
                "streaming.fifoPreds": u.fifo_preds, "streaming.meanSilence": u.mean})
    return out


def main():
    mode, out = sys.argv[1], sys.argv[2]
    expected = {}
    if mode == "sortformer":
        expected.update(mel_expected())
        expected.update(state_expected())
    else:
        expected.update(network_reference(out))
    write_safetensors(os.path.join(out, "expected.safetensors"), expected)


if __name__ == "__main__":
    main()
