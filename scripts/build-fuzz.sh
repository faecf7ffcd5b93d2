#!/usr/bin/env bash
# Builds, without running them, the libFuzzer targets of fuzz/ with clang the way the
# README's recipe does, into ${HUSHWRIGHT_FUZZ_BUILD_DIR:-build-fuzz}: only those
# targets and the libraries they link, through ccache like the main build. Prints the
# time it took. HUSHWRIGHT_JOBS caps the parallelism (default: every core).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${HUSHWRIGHT_FUZZ_BUILD_DIR:-$root/build-fuzz}
start=$(date +%s)
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DHUSHWRIGHT_FUZZ=ON \
  -DHUSHWRIGHT_BUILD_TESTS=OFF -DHUSHWRIGHT_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -Wno-unknown-warning-option" >/dev/null
mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no targets found in $build" >&2
  exit 1
fi
cmake --build "$build" -j"${HUSHWRIGHT_JOBS:-$(nproc)}" --target "${targets[@]}"
echo "fuzz: built ${#targets[@]} targets in $(( $(date +%s) - start )) s: ${targets[*]}"
