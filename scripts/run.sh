#!/usr/bin/env bash
# Sets up the machine, builds, and starts the application.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/setup/setup.sh"
"$root/scripts/build.sh" -DHUSHWRIGHT_BUILD_TESTS=OFF -DHUSHWRIGHT_BUILD_BENCH=OFF
exec "${HUSHWRIGHT_BUILD_DIR:-$root/build}/hushwright" "$@"
