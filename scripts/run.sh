#!/usr/bin/env bash
# Sets up the machine, builds the application without tests or benchmarks in a
# folder of its own (${HUSHWRIGHT_APP_BUILD_DIR:-build-app}), and starts it.
# Keeping it apart from the test build means neither run reconfigures the other.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/setup/setup.sh"
build=${HUSHWRIGHT_APP_BUILD_DIR:-$root/build-app}
HUSHWRIGHT_BUILD_DIR=$build "$root/scripts/build.sh" -DHUSHWRIGHT_BUILD_TESTS=OFF -DHUSHWRIGHT_BUILD_BENCH=OFF
exec "$build/hushwright" "$@"
