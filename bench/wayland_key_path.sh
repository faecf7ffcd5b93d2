#!/usr/bin/env bash
# The key path figures in one command: the four whole-dictation roads of
# bench_wayland_key_path (X11, XWayland in sway, sway's nop binding heard over
# its IPC, sway's exec binding), each in a
# process of its own (a process reaches only the first desktop's accessibility
# bus), in private folders and a private D-Bus session, with the machine's load
# before and after each; then the sway roads with a silent application on the bus.
#
#   bench/wayland_key_path.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
# shellcheck source=private-folders.sh
source "$root/bench/private-folders.sh"
for benchmark in BM_X11Dictation BM_XWaylandDictation BM_SwayDictation BM_SwayExecDictation; do
  echo "load before $benchmark: $(cut -d' ' -f1-3 /proc/loadavg)"
  dbus-run-session -- "$build/bench_wayland_key_path" --benchmark_filter="^$benchmark/" \
    --benchmark_counters_tabular=true
done
# The sway roads again with a stopped program on the accessibility bus, as a hung one on a user's desktop.
for benchmark in BM_XWaylandDictation BM_SwayDictation; do
  echo "load before $benchmark with a silent application: $(cut -d' ' -f1-3 /proc/loadavg)"
  HUSHWRIGHT_BENCH_SILENT_APPLICATION=1 dbus-run-session -- "$build/bench_wayland_key_path" \
    --benchmark_filter="^$benchmark/" --benchmark_counters_tabular=true
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
