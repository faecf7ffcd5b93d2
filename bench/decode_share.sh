#!/usr/bin/env bash
# The 0.6B 8-bit decode's rate as a share of its read limit at 8, 4, 2 and 1 threads
# (bench_qwen3_asr's BM_Small8bitDecode), beside the share of the same step's weight
# products run alone (bench_quantized_linear's decodeStep), each with the machine's load
# when it started: a loaded machine lowers both rates and limits, unevenly.
#   bench/decode_share.sh [BUILD_DIR]        # default: build
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
for b in bench_qwen3_asr bench_quantized_linear; do
  [ -x "$build/$b" ] || { echo "decode_share: $build/$b is missing (build with -DHUSHWRIGHT_BUILD_BENCH=ON)" >&2; exit 1; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for threads in 8 4 2 1; do
  cut -d' ' -f1 /proc/loadavg >"$out/load-$threads"
  HUSHWRIGHT_THREADS=$threads "$build/bench_qwen3_asr" --benchmark_filter='^BM_Small8bitDecode/' \
    --benchmark_out="$out/decode-$threads.json" --benchmark_out_format=json >/dev/null 2>&1
  HUSHWRIGHT_THREADS=$threads "$build/bench_quantized_linear" --benchmark_filter='^decodeStep' \
    --benchmark_out="$out/step-$threads.json" --benchmark_out_format=json >/dev/null 2>&1
done

/usr/bin/python3 - "$out" <<'EOF'
import json, sys, os
out = sys.argv[1]
def counters(name):
    with open(os.path.join(out, name)) as f:
        return json.load(f)["benchmarks"][0]
print("| threads | load | decode tok/s | limit tok/s | of_limit | best_of_limit | read GB/s | sweep GB/s | step products of_limit |")
print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for t in (8, 4, 2, 1):
    d = counters(f"decode-{t}.json")
    s = counters(f"step-{t}.json")
    load = open(os.path.join(out, f"load-{t}")).read().strip()
    print(f"| {t} | {load} | {d['decode_tok_s']:.1f} | {d['limit_tok_s']:.1f} | {d['of_limit']:.2f} | "
          f"{d['best_of_limit']:.2f} | {d['read_GB_s']:.1f} | {d['sweep_GB_s']:.1f} | {s['of_limit']:.2f} |")
EOF
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
