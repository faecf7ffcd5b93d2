#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test inside a private
# desktop session (own HOME and XDG folders, own D-Bus session bus, and the
# services of scripts/services.d), which it stops again by process id.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/setup/setup.sh"
# Options are set explicitly: a cache configured without tests must not carry over.
"$root/scripts/build.sh" -DHUSHWRIGHT_BUILD_TESTS=ON -DHUSHWRIGHT_BUILD_BENCH=ON
# A whole run also builds the fuzz targets with clang (not run), so the fuzzing recipe keeps building.
if [ "$#" -eq 0 ]; then
  "$root/scripts/build-fuzz.sh"
fi
build=${HUSHWRIGHT_BUILD_DIR:-$root/build}

session=$(mktemp -d /tmp/hushwright-test.XXXXXX)
cleanup() { rm -rf "$session"; }
trap cleanup EXIT
mkdir -p "$session"/{home,run,cache,data,config}
chmod 700 "$session"/run
export HOME="$session/home" XDG_RUNTIME_DIR="$session/run" XDG_CACHE_HOME="$session/cache" \
       XDG_DATA_HOME="$session/data" XDG_CONFIG_HOME="$session/config"
export HUSHWRIGHT_TEST_SESSION="$session"
# The bus starts on demand only what the tests need (tests/support/test-bus.conf.in).
dbus-run-session --config-file="$build/test-bus/session.conf" -- bash "$root/scripts/test-session.sh" "$build" "$@"
