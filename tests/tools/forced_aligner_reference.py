#!/usr/bin/env python3
"""Reference of the Qwen3 forced aligner, written from its definition (numpy, float64),
on a toy aligner: the recogniser's tiny encoder (tests/tools/qwen3_asr_reference.py),
a 2-layer decoder 64 wide (4 query heads, 2 key/value heads of 16), 50 time classes.
    forced_aligner_reference.py FOLDER REFERENCE PACKAGING PREFIX
PACKAGING is 4, 5, 8 (MLX-format quantised decoder) or bf16; PREFIX is "thinker" or
"plain". Writes the checkpoint (real tensor names, dense tensors in bfloat16, convolution
weights in PyTorch order), a byte-level tokenizer (vocab.json with id 1000 + byte,
empty merges.txt) into FOLDER and into REFERENCE (a safetensors file):
    audio, transcript (UTF-8 bytes), raw, start, end        one alignment
    dec.x1 [1, 7, 64] -> dec.h1, dec.k0a, dec.v0a            decoder, no cache
    dec.x2 [1, 3, 64] -> dec.h2, dec.k0b, dec.v0b            decoder over that cache"""
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qwen3_asr_reference as R  # noqa: E402
from safetensors_file import write as write_safetensors  # noqa: E402

F32 = np.float32
CLASSES = 50
TIMESTAMP = 151705
HEAD = [151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669]
TAIL = [151670, 151645, 198, 151644, 77091, 198]
AUDIO = 151676
TRANSCRIPT = "Hello, quick brown fox! It's a lazy dog"
SECONDS = 3.7


def byte_chars():
    """GPT-2's byte-to-unicode table: byte b is the character byte_chars()[b]."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars, extra = {}, 0
    for b in range(256):
        if b in keep:
            chars[b] = chr(b)
        else:
            chars[b] = chr(256 + extra)
            extra += 1
    return chars


class Writer:
    def __init__(self, rng, bits, prefix):
        self.rng, self.bits, self.prefix, self.files = rng, bits, prefix, {}

    def put(self, name, array, file):
        self.files.setdefault(file, {})[self.prefix + name] = array

    def dense(self, name, shape, scale, file="model-00001-of-00002.safetensors", store=None):
        a = self.rng.standard_normal(shape) * scale
        b = R.bf16_bits(a)
        self.put(name, b if store is None else store(b), file)
        return R.bf16_value(b).astype(np.float64)

    def norm(self, name, size, file="model-00002-of-00002.safetensors"):
        b = R.bf16_bits(1 + 0.1 * self.rng.standard_normal(size))
        self.put(name, b, file)
        return R.bf16_value(b).astype(np.float64)

    def linear(self, name, rows, cols, spread, file="model-00002-of-00002.safetensors"):
        if self.bits is None:
            return self.dense(name + ".weight", (rows, cols), spread / 2, file)
        bits, group = self.bits, 64
        q = self.rng.integers(0, 1 << bits, size=(rows, cols))
        levels = (1 << bits) - 1
        scales = R.bf16_bits(np.full((rows, cols // group), 2 * spread / levels) *
                             self.rng.uniform(0.8, 1.2, size=(rows, cols // group)))
        biases = R.bf16_bits(-spread * self.rng.uniform(0.8, 1.2, size=(rows, cols // group)))
        w = R.bf16_value(scales).repeat(group, axis=1).astype(np.float64) * q + \
            R.bf16_value(biases).repeat(group, axis=1).astype(np.float64)
        self.put(name + ".weight", R.pack(q, bits), file)
        self.put(name + ".scales", scales, file)
        self.put(name + ".biases", biases, file)
        return w


def make(rng, bits, prefix):
    W = Writer(rng, bits, prefix)
    e, d = R.ENC, R.DEC
    torch_order = lambda b: np.ascontiguousarray(b.transpose(0, 3, 1, 2))  # [O, 3, 3, I] -> [O, I, 3, 3]
    enc = {"c1w": W.dense("audio_tower.conv2d1.weight", (e["ch"], 3, 3, 1), 0.3, store=torch_order),
           "c1b": W.dense("audio_tower.conv2d1.bias", (e["ch"],), 0.1),
           "c2w": W.dense("audio_tower.conv2d2.weight", (e["ch"], 3, 3, e["ch"]), 0.2, store=torch_order),
           "c2b": W.dense("audio_tower.conv2d2.bias", (e["ch"],), 0.1),
           "c3w": W.dense("audio_tower.conv2d3.weight", (e["ch"], 3, 3, e["ch"]), 0.2, store=torch_order),
           "c3b": W.dense("audio_tower.conv2d3.bias", (e["ch"],), 0.1),
           "conv_out": W.dense("audio_tower.conv_out.weight", (e["d"], e["ch"] * 16), 0.1), "layers": []}
    for i in range(e["layers"]):
        p = f"audio_tower.layers.{i}."
        L = {}
        for k in ("q_proj", "k_proj", "v_proj", "out_proj"):
            L[k + ".w"] = W.dense(p + "self_attn." + k + ".weight", (e["d"], e["d"]), 0.2)
            L[k + ".b"] = W.dense(p + "self_attn." + k + ".bias", (e["d"],), 0.05)
        L["ln1.w"] = W.norm(p + "self_attn_layer_norm.weight", e["d"], "model-00001-of-00002.safetensors")
        L["ln1.b"] = W.dense(p + "self_attn_layer_norm.bias", (e["d"],), 0.05)
        L["fc1.w"] = W.dense(p + "fc1.weight", (e["ffn"], e["d"]), 0.2)
        L["fc1.b"] = W.dense(p + "fc1.bias", (e["ffn"],), 0.05)
        L["fc2.w"] = W.dense(p + "fc2.weight", (e["d"], e["ffn"]), 0.2)
        L["fc2.b"] = W.dense(p + "fc2.bias", (e["d"],), 0.05)
        L["ln2.w"] = W.norm(p + "final_layer_norm.weight", e["d"], "model-00001-of-00002.safetensors")
        L["ln2.b"] = W.dense(p + "final_layer_norm.bias", (e["d"],), 0.05)
        enc["layers"].append(L)
    enc["lnp.w"] = W.norm("audio_tower.ln_post.weight", e["d"], "model-00001-of-00002.safetensors")
    enc["lnp.b"] = W.dense("audio_tower.ln_post.bias", (e["d"],), 0.05)
    enc["p1.w"] = W.dense("audio_tower.proj1.weight", (e["d"], e["d"]), 0.2)
    enc["p1.b"] = W.dense("audio_tower.proj1.bias", (e["d"],), 0.05)
    enc["p2.w"] = W.dense("audio_tower.proj2.weight", (e["out"], e["d"]), 0.2)
    enc["p2.b"] = W.dense("audio_tower.proj2.bias", (e["out"],), 0.05)

    hd = d["head_dim"]
    if bits is None:
        embed = W.dense("model.embed_tokens.weight", (d["vocab"], d["hidden"]), 1.0, "model-00002-of-00002.safetensors")
    else:
        embed = W.linear("model.embed_tokens", d["vocab"], d["hidden"], 1.0)
    dec = {"embed": embed, "norm": W.norm("model.norm.weight", d["hidden"]), "layers": []}
    for i in range(d["layers"]):
        p = f"model.layers.{i}."
        dec["layers"].append({
            "q": W.linear(p + "self_attn.q_proj", d["heads"] * hd, d["hidden"], 0.3),
            "k": W.linear(p + "self_attn.k_proj", d["kv"] * hd, d["hidden"], 0.3),
            "v": W.linear(p + "self_attn.v_proj", d["kv"] * hd, d["hidden"], 0.3),
            "o": W.linear(p + "self_attn.o_proj", d["hidden"], d["heads"] * hd, 0.3),
            "qn": W.norm(p + "self_attn.q_norm.weight", hd), "kn": W.norm(p + "self_attn.k_norm.weight", hd),
            "in": W.norm(p + "input_layernorm.weight", d["hidden"]),
            "post": W.norm(p + "post_attention_layernorm.weight", d["hidden"]),
            "gate": W.linear(p + "mlp.gate_proj", d["inter"], d["hidden"], 0.3),
            "up": W.linear(p + "mlp.up_proj", d["inter"], d["hidden"], 0.3),
            "down": W.linear(p + "mlp.down_proj", d["hidden"], d["inter"], 0.2)})
    return W, enc, dec


# --- Text preparation (white-space languages, ASCII text) ------------------------

def slotted(text):
    ids, positions, words = [], [], []
    for piece in text.split():
        cleaned = "".join(c for c in piece if c.isalnum() or c == "'")
        if not cleaned:
            if words:
                words[-1] += piece
            continue
        positions.append(len(ids))
        ids.append(TIMESTAMP)
        ids.extend(1000 + b for b in cleaned.encode())
        positions.append(len(ids))
        ids.append(TIMESTAMP)
        words.append(piece)
    return ids, positions, words


# --- Timestamp repair -------------------------------------------------------------

def lis_positions(v):
    tails, tail_pos, parent = [], [], [-1] * len(v)
    for i, x in enumerate(v):
        lo, hi = 0, len(tails)
        while lo < hi:
            mid = (lo + hi) // 2
            if tails[mid] < x:
                lo = mid + 1
            else:
                hi = mid
        if lo == len(tails):
            tails.append(x)
            tail_pos.append(i)
        else:
            tails[lo], tail_pos[lo] = x, i
        parent[i] = tail_pos[lo - 1] if lo > 0 else -1
    out, p = [], tail_pos[-1] if tail_pos else -1
    while p != -1:
        out.append(p)
        p = parent[p]
    return out[::-1]


def monotonic(v):
    if len(v) < 2:
        return list(v)
    anchors = lis_positions(v)
    if len(anchors) == len(v):
        return list(v)
    out, aset = list(v), set(anchors)
    for i in range(len(v)):
        if i in aset:
            continue
        prev = [a for a in anchors if a < i]
        nxt = [a for a in anchors if a > i]
        if not prev:
            out[i] = v[nxt[0]]
        elif not nxt:
            out[i] = v[prev[-1]]
        else:
            p, n = prev[-1], nxt[0]
            if n - p <= 3:
                out[i] = v[p] if i - p <= n - i else v[n]
            else:
                f = F32(F32(i - p) / F32(n - p))
                out[i] = v[p] + int(F32(f * F32(v[n] - v[p])))
    for i in range(1, len(out)):
        out[i] = max(out[i], out[i - 1])
    return out


# --- The aligner ------------------------------------------------------------------

def slot_states(enc, dec, audio):
    feats = R.log_mel(audio).astype(np.float64)
    rows = R.encoder_forward(enc, feats)
    ids, positions, words = slotted(TRANSCRIPT)
    seq = HEAD + [AUDIO] * len(rows) + TAIL + ids
    emb = dec["embed"][seq]
    p = seq.index(AUDIO)
    emb[p:p + len(rows)] = rows
    hidden, _ = R.decoder_forward(dec, emb, [None] * R.DEC["layers"])
    start = len(seq) - len(ids)
    return hidden[[start + t for t in positions]], words


def design_head(rng, states):
    """A classifier that reads time from one direction of the slot states, as a trained
    one reads it from the context: the states are projected on their main direction of
    variation, nearby projections share a class, and class c wins where the projection is
    nearest its centre. Classes mostly rise with the slot, step back once and end above
    the audio's last class (the repair and the clamp get work). Returns the weights,
    the bias and the smallest gap (in projection units) between a slot's own centre and
    the next one."""
    centred = states - states.mean(0)
    u = np.linalg.svd(centred, full_matrices=False)[2][0]
    x = states @ u
    order = np.argsort(x)
    groups, current = [], [order[0]]
    for i in order[1:]:
        if x[i] - x[current[-1]] < 0.25:
            current.append(i)
        else:
            groups.append(current)
            current = [i]
    groups.append(current)
    groups.sort(key=lambda g: min(g))
    centre = np.full(CLASSES, x.max() + 100.0) + np.arange(CLASSES)
    for g, members in enumerate(groups):
        c = min(CLASSES - 3, 2 * g + 1)
        if g == 2:
            c = 0                     # a step back
        if g == len(groups) - 1 and g > 3:
            c = CLASSES - 1           # beyond the audio
        centre[c] = x[members].mean()
    gaps = [np.sort(np.abs(x[k] - centre))[:2] for k in range(len(x))]
    margin = min(b - a for a, b in gaps)
    scale = 4.0
    weight = 2 * scale * centre[:, None] * u[None, :] + 1e-3 * rng.standard_normal((CLASSES, len(u)))
    bias = -scale * centre ** 2
    return weight, bias, margin, len(groups)


def times(raw, duration_samples, count):
    duration = F32(F32(duration_samples) / F32(16000))
    step = F32(0.08)
    max_class = min(CLASSES - 1, int(math.ceil(F32(duration / step))))
    fixed = monotonic([min(int(c), max_class) for c in raw])
    starts, ends = [], []
    for k in range(count):
        s = min(duration, F32(step * F32(fixed[2 * k])))
        starts.append(s)
        ends.append(max(s, min(duration, F32(step * F32(fixed[2 * k + 1])))))
    return np.array(starts, F32), np.array(ends, F32)


def decoder_case(rng, dec):
    x1 = rng.standard_normal((7, R.DEC["hidden"]))
    x2 = rng.standard_normal((3, R.DEC["hidden"]))
    h1, cache = R.decoder_forward(dec, x1, [None] * R.DEC["layers"])
    h2, cache2 = R.decoder_forward(dec, x2, cache)
    f = lambda a: a.astype(F32)[None]
    return {"dec.x1": f(x1), "dec.h1": f(h1), "dec.k0a": f(cache[0][0]), "dec.v0a": f(cache[0][1]),
            "dec.x2": f(x2), "dec.h2": f(h2), "dec.k0b": f(cache2[0][0]), "dec.v0b": f(cache2[0][1])}


def main(folder, reference, packaging, prefix):
    bits = None if packaging == "bf16" else int(packaging)
    for seed in range(100):
        rng = np.random.default_rng(500 + seed)
        W, enc, dec = make(rng, bits, "thinker." if prefix == "thinker" else "")
        n = int(SECONDS * 16000)
        t = np.arange(n) / 16000
        audio = (0.2 * np.sin(2 * np.pi * 300 * t) * np.sin(2 * np.pi * 1.3 * t) +
                 0.05 * rng.standard_normal(n)).astype(F32)
        states, words = slot_states(enc, dec, audio)
        weight, bias, margin, groups = design_head(rng, states)
        if margin > 0.1 and groups >= 5:
            break
    head_w, head_b = R.bf16_bits(weight), R.bf16_bits(bias)
    # The classifier is outside "thinker." in the checkpoints either way.
    W.files["model-00002-of-00002.safetensors"]["lm_head.weight"] = head_w
    W.files["model-00002-of-00002.safetensors"]["lm_head.bias"] = head_b
    logits = states @ R.bf16_value(head_w).astype(np.float64).T + R.bf16_value(head_b).astype(np.float64)
    raw = logits.argmax(-1).astype(np.int32)
    starts, ends = times(raw, len(audio), len(words))
    os.makedirs(folder, exist_ok=True)
    for name, tensors in W.files.items():
        write_safetensors(os.path.join(folder, name), tensors)
    chars = byte_chars()
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump({chars[b]: 1000 + b for b in range(256)}, f, ensure_ascii=False)
    with open(os.path.join(folder, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n")
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"added_tokens_decoder": {}}, f)
    if bits is not None:
        with open(os.path.join(folder, "quantize_config.json"), "w") as f:
            json.dump({"quantization": {"bits": bits, "group_size": 64}}, f)
    out = {"audio": audio, "transcript": np.frombuffer(TRANSCRIPT.encode(), dtype=np.uint8).astype(np.int32),
           "raw": raw, "start": starts, "end": ends}
    out.update(decoder_case(np.random.default_rng(77), dec))
    write_safetensors(reference, out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4])
