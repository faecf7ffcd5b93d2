#!/usr/bin/env bash
# Release to text in real programs (gedit, Firefox, Chromium, Writer), each in a
# process of its own (a process reaches only the first private desktop's
# accessibility bus), in private folders and a private D-Bus session, with the
# machine's load before and after each. An XWayland window in sway is measured
# by bench/wayland_key_path.sh (BM_XWaylandDictation).
#
#   bench/program_release_to_text.sh [BUILD_DIR]
#   HUSHWRIGHT_BENCH_PROGRAMS="1 2" bench/program_release_to_text.sh   (only Firefox and Chromium; 0 gedit, 3 Writer)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
# shellcheck source=private-folders.sh
source "$root/bench/private-folders.sh"
export HUSHWRIGHT_SOURCE_DIR="$root"
for program in ${HUSHWRIGHT_BENCH_PROGRAMS:-0 1 2 3}; do
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  dbus-run-session -- "$build/bench_program_release_to_text" --benchmark_filter="/$program/" \
    --benchmark_counters_tabular=true
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
