#!/usr/bin/env bash
# Configures and builds into ${HUSHWRIGHT_BUILD_DIR:-build}. Extra arguments go to cmake.
# HUSHWRIGHT_JOBS caps the build's parallelism (default: every core).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${HUSHWRIGHT_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DHUSHWRIGHT_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j"${HUSHWRIGHT_JOBS:-$(nproc)}"
