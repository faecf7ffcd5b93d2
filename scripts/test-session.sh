#!/usr/bin/env bash
# Runs inside dbus-run-session: starts each service of scripts/services.d
# (each script starts its daemon and appends its pid to $pids), runs ctest,
# then stops exactly those pids.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$1; shift
export pids="$HUSHWRIGHT_TEST_SESSION/pids"
: > "$pids"
stop_services() {
  while read -r pid; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done < "$pids"
}
trap stop_services EXIT
for svc in "$root"/scripts/services.d/*.sh; do
  [ -e "$svc" ] || continue
  # shellcheck source=/dev/null
  source "$svc" || { echo "test: service $(basename "$svc") failed to start" >&2; exit 1; }
done
ctest --test-dir "$build" -j"${HUSHWRIGHT_JOBS:-$(nproc)}" --output-on-failure --no-tests=error "$@"
