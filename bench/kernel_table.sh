#!/usr/bin/env bash
# Every benchmark the product-kernel family touched, before the family (a6ec097, the
# parent of the first 8-bit fold) and now: the Qwen3-ASR recogniser and its decode, the
# forced aligner, Nemotron 3, the quantised products and the speaker network. For each
# benchmark the old build runs, then the new, one after the other, so that both see much
# the same machine; one markdown table comes out, with the load before each pair.
# Benchmarks the old tree lacks get "—".
#
#   bench/kernel_table.sh [BUILD_DIR]      # the current tree builds there (default: build)
#
# The old tree is checked out and built (the project's own configuration) in a temporary
# folder, removed when the script ends. HUSHWRIGHT_THREADS (default 4) runs the graphs on
# that many threads; HUSHWRIGHT_JOBS (default 4) caps the builds. Its figure of its limit
# ("of_limit") is left out: the old tree divides by another yardstick (bench/decode_share.sh
# gives the decode's). On a loaded machine the old tree's graphs spin in ggml's barriers
# for every node and take many times as long (its streaming recogniser alone took ten
# minutes at load 10 and 8 threads).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
before=a6ec097
threads=${HUSHWRIGHT_THREADS:-4}
jobs=${HUSHWRIGHT_JOBS:-4}
targets=(bench_qwen3_asr bench_forced_aligner bench_end_to_end_diarization bench_quantized_linear bench_speaker_models)

work=$(mktemp -d "${TMPDIR:-/tmp}/kernel-table.XXXXXX")
cleanup() {
  git -C "$root" worktree remove --force "$work/tree" >/dev/null 2>&1 || true
  rm -rf "$work"
  git -C "$root" worktree prune
}
trap cleanup EXIT
started=$(date +%s)

git -C "$root" worktree add --detach "$work/tree" "$before" >/dev/null 2>&1
# The pinned sources are the same at both commits: copied, not fetched again.
cp -a "$root/.deps" "$work/tree/.deps"
echo "kernel_table: building $before in $work/build" >&2
cmake -S "$work/tree" -B "$work/build" -G Ninja -DHUSHWRIGHT_WERROR=ON -DHUSHWRIGHT_BUILD_BENCH=ON >/dev/null
cmake --build "$work/build" -j"$jobs" --target "${targets[@]}" >"$work/build-old.log" 2>&1 ||
  { tail -20 "$work/build-old.log" >&2; exit 1; }
echo "kernel_table: building the current tree in $build" >&2
cmake -S "$root" -B "$build" -G Ninja -DHUSHWRIGHT_WERROR=ON -DHUSHWRIGHT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}" >"$work/build-new.log" 2>&1 ||
  { tail -20 "$work/build-new.log" >&2; exit 1; }
built=$(date +%s)

# binary # filter # extra environment. The PyTorch references are left out (no source
# folder for the recogniser's script, HUSHWRIGHT_TORCH=0 for the aligner's).
mkdir -p "$work/empty"
runs=(
  "bench_qwen3_asr#^BM_Small8bit(Decode)?/#HUSHWRIGHT_SOURCE_DIR=$work/empty"
  "bench_forced_aligner#^BM_Align(4bit|BF16)/|^BM_StreamingASR/#HUSHWRIGHT_TORCH=0"
  "bench_end_to_end_diarization#^BM_Nemotron3(Offline|Streaming10)/#NEMOTRON3_BENCH_SECONDS=120 NEMOTRON3_BENCH_THREADS=$threads"
  "bench_quantized_linear#.#"
  "bench_speaker_models#^BM_WeSpeaker/#"
)
n=0
for run in "${runs[@]}"; do
  binary=${run%%#*}
  rest=${run#*#}
  environment=${rest##*#}
  filter=${rest%#*}
  n=$((n + 1))
  cut -d' ' -f1 /proc/loadavg >"$work/load-$n"
  for side in old new; do
    if [ "$side" = old ]; then dir=$work/build; else dir=$build; fi
    echo "kernel_table: $binary ($side)" >&2
    # shellcheck disable=SC2086 # the environment is words of NAME=value
    env HUSHWRIGHT_THREADS="$threads" $environment "$dir/$binary" --benchmark_filter="$filter" \
      --benchmark_min_time=0.3 --benchmark_out="$work/$side-$n.json" --benchmark_out_format=json \
      >"$work/$side-$n.log" 2>&1 ||
      { tail -5 "$work/$side-$n.log" >&2; exit 1; }
  done
done
finished=$(date +%s)

/usr/bin/python3 - "$work" "$n" "$threads" <<'EOF'
import json, os, sys
work, count, threads = sys.argv[1], int(sys.argv[2]), sys.argv[3]
# The figures worth a row beside each benchmark's time; the rest stay in the JSON.
shown = ["encoder_s", "prefill_s", "decode_tok_s", "align_s", "rtf", "RTF"]
def results(path):
    with open(path) as f:
        found = {}
        for b in json.load(f)["benchmarks"]:
            # The products gained an "order" argument: order 0 is the old case.
            found[b["name"].replace("/order:0", "")] = b
        return found
def figure(b, key):
    if b is None or key not in b:
        return None
    return b[key]
def text(v):
    if v is None:
        return "—"
    return f"{v:.4g}"
print(f"| benchmark | figure | before ({threads} threads) | after | after/before | load |")
print("|---|---|---:|---:|---:|---:|")
for i in range(1, count + 1):
    old = results(os.path.join(work, f"old-{i}.json"))
    new = results(os.path.join(work, f"new-{i}.json"))
    load = open(os.path.join(work, f"load-{i}")).read().strip()
    for name, b in new.items():
        o = old.get(name)
        rows = [(f"time ({b['time_unit']})", "real_time")] + [(k, k) for k in shown if k in b]
        for label, key in rows:
            a, z = figure(o, key), figure(b, key)
            ratio = f"{z / a:.2f}" if a and z is not None else "—"
            print(f"| {name} | {label} | {text(a)} | {text(z)} | {ratio} | {load} |")
EOF
echo
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg); builds $((built - started)) s, runs $((finished - built)) s"
