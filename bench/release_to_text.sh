#!/usr/bin/env bash
# The release-to-text figures in one command: the stage benchmark and the whole
# path through the real application, each in a process of its own (a process
# reaches only the first private desktop's accessibility bus), inside a private
# D-Bus session, with the machine's load before and after.
#
#   bench/release_to_text.sh [BUILD_DIR]
#
# The receiver is the Qt line edit unless HUSHWRIGHT_BENCH_RECEIVER says
# otherwise (gtk: the GTK 3 field).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
export HUSHWRIGHT_BENCH_RECEIVER=${HUSHWRIGHT_BENCH_RECEIVER:-qt}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for benchmark in BM_ReleaseToText BM_ApplicationReleaseToText; do
  dbus-run-session -- "$build/bench_release_to_text" --benchmark_filter="^$benchmark/" \
    --benchmark_counters_tabular=true
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
