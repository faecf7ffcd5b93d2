"""Independent references for the diarization tests, written from the algorithms' rules
with numpy and scipy. Writes out-folder/reference.safetensors holding the generated
inputs and the expected outputs (all float32; integers are stored exactly).

Usage: diarization_reference.py out-folder
"""
import itertools
import os
import sys

import numpy as np
from scipy.cluster.hierarchy import fcluster, linkage
from scipy.optimize import linear_sum_assignment

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from safetensors_file import write as write_safetensors  # noqa: E402

rng = np.random.default_rng(30)
F32 = np.float32
FLT_MAX = np.finfo(np.float32).max


def unit(x):
    n = np.linalg.norm(x, axis=-1, keepdims=True)
    return x / np.where(n > 0, n, 1)


def noisy_clusters(n, k, noise, d=256):
    centres = unit(rng.standard_normal((k, d)))
    labels = rng.integers(0, k, n)
    x = centres[labels] + noise * rng.standard_normal((n, d)) / np.sqrt(d)
    return unit(x).astype(F32)


def first_appearance(labels):
    seen, out = {}, []
    for v in labels:
        out.append(seen.setdefault(v, len(seen)))
    return np.array(out)


# --- agglomerative clustering on cosine distance: rescan of all active pairs ----------
def cosine_distances(c, rows):
    c64 = c.astype(np.float64)
    norms = np.sqrt((c64 * c64).sum(1))
    dots = c64[rows] @ c64.T
    prod = norms[rows][:, None] * norms[None, :]
    safe = np.where(prod <= 1e-10, 1.0, prod)
    return np.where(prod <= 1e-10, 2.0, 1.0 - dots / safe).astype(F32)


def ahc(x, threshold):
    n = len(x)
    cent = x.copy()
    counts = np.ones(n, dtype=np.int64)
    assign = np.arange(n)
    active = np.ones(n, dtype=bool)
    upper = cosine_distances(cent, np.arange(n))
    upper[np.tril_indices(n)] = np.inf  # pairs (a, b) with a < b only
    while active.sum() >= 2:
        flat = int(np.argmin(upper))  # first of equal minima in (a, b) order
        a, b = divmod(flat, n)
        best = upper[a, b]
        if not best < FLT_MAX or not best < F32(threshold):
            break
        na, nb = F32(counts[a]), F32(counts[b])
        cent[a] = (cent[a] * na + cent[b] * nb) / (na + nb)
        assign[assign == b] = a
        counts[a] += counts[b]
        active[b] = False
        upper[b, :] = np.inf
        upper[:, b] = np.inf
        row = cosine_distances(cent, np.array([a]))[0]
        for m in np.flatnonzero(active):
            if m < a:
                upper[m, a] = row[m]
            elif m > a:
                upper[a, m] = row[m]
    survivors = np.flatnonzero(active)
    number = {c: i for i, c in enumerate(survivors)}
    return np.array([number[v] for v in assign]), cent[survivors]


# --- Community-1 references ------------------------------------------------------------
def vbx(labels, x, phi, fa, fb, smoothing, max_iterations, epsilon):
    t = len(x)
    k = labels.max() + 1
    logits = np.zeros((t, k))
    logits[np.arange(t), labels] = smoothing
    gamma = np.exp(logits - logits.max(1, keepdims=True))
    gamma /= gamma.sum(1, keepdims=True)
    pi = np.full(k, 1.0 / k)
    rho = x * np.sqrt(phi)
    g = -0.5 * ((x * x).sum(1) + len(phi) * np.log(2 * np.pi))
    ratio = fa / fb
    previous = None
    for i in range(max_iterations):
        nk = gamma.sum(0)
        inv_l = 1.0 / (ratio * nk[:, None] * phi[None, :] + 1.0)
        alpha = (gamma.T @ rho) * (ratio * inv_l)
        logp = ((rho @ alpha.T - 0.5 * ((inv_l + alpha ** 2) @ phi)[None, :]) + g[:, None]) * fa + np.log(pi + 1e-8)
        m = logp.max(1, keepdims=True)
        total = m[:, 0] + np.log(np.exp(logp - m).sum(1))
        gamma = np.exp(logp - total[:, None])
        pi = gamma.sum(0) / gamma.sum()
        elbo = (fb * 0.5) * (np.log(inv_l) - inv_l - alpha ** 2 + 1).sum() + total.sum()
        if i > 0 and elbo - previous < epsilon:
            break
        previous = elbo
    return gamma, pi


def kmeans(x, k):
    u = unit(x.astype(np.float64))
    centres = [u[0]]
    while len(centres) < k:
        nearest = np.min([((u - c) ** 2).sum(1) for c in centres], axis=0)
        centres.append(u[int(np.argmax(nearest))])
    centres = np.array(centres)
    assign = np.zeros(len(u), dtype=int)
    for _ in range(100):
        d = ((u[:, None, :] - centres[None, :, :]) ** 2).sum(2)
        new = np.argmin(d, axis=1)
        if np.array_equal(new, assign):
            break
        assign = new
        for c in range(k):
            if (assign == c).any():
                centres[c] = u[assign == c].mean(0)
    out = []
    for c in range(k):
        members = x[assign == c]
        out.append(members.sum(0, dtype=F32) / F32(len(members)) if len(members) else x[c % len(x)])
    return np.array(out, dtype=F32)


def best_partial_assignment(scores):
    s, k = scores.shape
    q = min(s, k)
    best, choice = -np.inf, None
    for rows in itertools.combinations(range(s), q):
        for cols in itertools.permutations(range(k), q):
            total = sum(scores[r, c] for r, c in zip(rows, cols))
            if total > best:
                best, choice = total, dict(zip(rows, cols))
    return np.array([choice.get(r, -2) for r in range(s)])


def plda_transform(p, e):
    v = unit(e[:, :256].astype(np.float64) - p["xvector.mean1"])
    w = (16.0 * v) @ p["xvector.lda"].astype(np.float64) - p["xvector.mean2"]
    w = unit(w) * np.sqrt(128)
    return (w - p["plda.mean"]) @ p["plda.transform"].astype(np.float64).T


# --- diarization error rate -----------------------------------------------------------
def frame(t, res):
    return int(np.trunc(F32(t) / F32(res)))


def speakers_per_frame(segs, n, res):
    frames = [set() for _ in range(n)]
    for s, e, spk in segs:
        for f in range(max(0, frame(s, res)), min(n, frame(e, res))):
            frames[f].add(int(spk))
    return frames


def der(ref, hyp, collar, res, mapping):
    if len(ref) == 0:
        return [0.0, float(sum(e - s for s, e, _ in hyp)), 0.0, 0.0]
    n = int(np.ceil(F32(max(np.max(ref[:, 1]), np.max(hyp[:, 1]) if len(hyp) else -np.inf)) / F32(res)))
    if n < 1:
        return [0.0] * 4
    flagged = np.zeros(n, dtype=bool)
    if collar > 0:
        d = frame(collar, res)
        for s, e, _ in ref:
            for b in (frame(s, res), frame(e, res)):
                flagged[max(0, b - d):min(n, b + d)] = True
    r = speakers_per_frame(ref, n, res)
    h = speakers_per_frame(hyp, n, res)
    if mapping and len(hyp):
        rs, hs = sorted({int(v) for v in ref[:, 2]}), sorted({int(v) for v in hyp[:, 2]})
        m = np.zeros((len(rs), len(hs)))
        for f in np.flatnonzero(~flagged):
            for a in r[f]:
                for b in h[f]:
                    m[rs.index(a), hs.index(b)] += 1
        rows, cols = linear_sum_assignment(m, maximize=True)
        new = {hs[c]: rs[row] for row, c in zip(rows, cols)}
        base = max(rs + hs) + 1
        h = [{new.get(v, base + hs.index(v)) for v in fr} for fr in h]
    total = fa = miss = conf = 0.0
    for f in np.flatnonzero(~flagged):
        rc, hc = len(r[f]), len(h[f])
        c = len(r[f] & h[f])
        m_ = min(rc, hc)
        total += res * rc
        conf += res * (m_ - c)
        miss += res * (rc - m_)
        fa += res * (hc - m_)
    return [total, fa, miss, conf]


def random_turns(count, speakers, length):
    starts = np.sort(rng.uniform(0, length, count))
    durations = rng.uniform(0.05, 4.0, count)
    return np.stack([starts, starts + durations, rng.integers(0, speakers, count)], axis=1).astype(F32)


def main(out):
    t = {}
    # Agglomerative clustering: noisy clusters of unit vectors, 10 to 2000 items.
    for name, n, k in (("small", 10, 2), ("medium", 300, 4), ("large", 2000, 6)):
        x = noisy_clusters(n, k, noise=0.6)
        assign, centroids = ahc(x, 0.715)
        t[f"ahc.{name}.items"] = x
        t[f"ahc.{name}.assignment"] = assign
        t[f"ahc.{name}.centroids"] = centroids

    # Centroid linkage with flat clusters cut at a distance.
    for name, n, k in (("small", 10, 3), ("medium", 400, 5), ("large", 2000, 4)):
        x = noisy_clusters(n, k, noise=0.3)
        t[f"linkage.{name}.items"] = x
        z = linkage(unit(x.astype(np.float64)), method="centroid")
        for i, threshold in enumerate((0.3, 0.42, 0.6, 1.0)):
            t[f"linkage.{name}.labels{i}"] = first_appearance(fcluster(z, threshold, criterion="distance"))

    # VBx on PLDA-like features around four speakers.
    means = rng.standard_normal((4, 128)) * 3
    labels = rng.integers(0, 4, 60)
    features = means[labels] + rng.standard_normal((60, 128))
    phi = rng.uniform(0.5, 5.0, 128)
    initial = labels.copy()
    initial[:5] = (initial[:5] + 1) % 4  # a few wrong initial labels for VBx to mend
    gamma, pi = vbx(initial, features, phi, float(F32(0.07)), float(F32(0.8)), 7.0, 20, float(F32(1e-4)))
    t["vbx.labels"], t["vbx.features"], t["vbx.phi"] = initial, features, phi
    t["vbx.gamma"], t["vbx.pi"] = gamma, pi
    gamma1, pi1 = vbx(initial, features, phi, float(F32(0.07)), float(F32(0.8)), 7.0, 1, float(F32(1e-4)))
    t["vbx1.gamma"], t["vbx1.pi"] = gamma1, pi1

    # k-means on raw (not normalised) embeddings.
    raw = noisy_clusters(300, 4, noise=0.8) * rng.uniform(0.5, 2.0, (300, 1)).astype(F32)
    t["kmeans.items"] = raw
    for k in (1, 3, 5):
        t[f"kmeans.centroids{k}"] = kmeans(raw, k)

    # Constrained assignment: random 3 x K score matrices.
    for k in (1, 2, 3, 4):
        scores = rng.uniform(0, 2, (3, k))
        t[f"argmax.scores{k}"] = scores
        t[f"argmax.choice{k}"] = best_partial_assignment(scores)

    # PLDA transform.
    p = {
        "xvector.mean1": rng.standard_normal(256).astype(F32) * 0.1,
        "xvector.mean2": rng.standard_normal(128).astype(F32) * 0.1,
        "xvector.lda": (rng.standard_normal((256, 128)) / 16).astype(F32),
        "plda.mean": rng.standard_normal(128).astype(F32) * 0.1,
        "plda.transform": (rng.standard_normal((128, 128)) / 11).astype(F32),
        "plda.phi": rng.uniform(0.5, 5.0, 128).astype(F32),
    }
    embeddings = rng.standard_normal((20, 256)).astype(F32)
    for name, value in p.items():
        t["plda." + name] = value
    t["plda.embeddings"] = embeddings
    t["plda.features"] = plda_transform(p, embeddings)

    # Maximum-weight assignment totals.
    for i, (r, c) in enumerate(((1, 1), (2, 3), (3, 2), (4, 4), (5, 3), (3, 6))):
        w = rng.integers(0, 50, (r, c))
        rows, cols = linear_sum_assignment(w, maximize=True)
        t[f"assignment{i}.weights"] = w
        t[f"assignment{i}.total"] = np.array([w[rows, cols].sum()])

    # DER of random turn lists, with and without a collar and the optimal mapping.
    for i in range(6):
        ref = random_turns(int(rng.integers(5, 30)), 3, 60.0)
        hyp = random_turns(int(rng.integers(5, 30)), 4, 60.0)
        if i == 0:
            hyp = ref.copy()
            hyp[:, 2] = (hyp[:, 2] + 2) % 3  # a pure relabelling
        collar, res = (0.0, 0.01) if i % 2 == 0 else (0.25, 0.02)
        t[f"der{i}.reference"], t[f"der{i}.hypothesis"] = ref, hyp
        t[f"der{i}.settings"] = np.array([collar, res])
        t[f"der{i}.plain"] = np.array(der(ref, hyp, collar, res, False))
        t[f"der{i}.mapped"] = np.array(der(ref, hyp, collar, res, True))

    write_safetensors(os.path.join(out, "reference.safetensors"), t, dtype=np.float32)


if __name__ == "__main__":
    main(sys.argv[1])
