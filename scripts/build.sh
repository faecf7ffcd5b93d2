#!/usr/bin/env bash
# Configures and builds into ${HUSHWRIGHT_BUILD_DIR:-build}. Extra arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${HUSHWRIGHT_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DHUSHWRIGHT_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
