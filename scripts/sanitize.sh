#!/usr/bin/env bash
# Builds the libraries and the tests with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-sanitize/ (or $HUSHWRIGHT_BUILD_DIR) and runs the tests in the private test
# session of scripts/test.sh. Arguments go to ctest, e.g. -R '^MLXCommon'. On demand only:
# not part of .ci/run. The first build takes long; later ones rebuild what changed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export HUSHWRIGHT_BUILD_DIR=${HUSHWRIGHT_BUILD_DIR:-$root/build-sanitize}
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
"$root/setup/setup.sh"
# Written to the cache here; the build that scripts/test.sh runs keeps them.
"$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" \
  -DHUSHWRIGHT_BUILD_TESTS=ON -DHUSHWRIGHT_BUILD_BENCH=ON  # as scripts/test.sh, which builds again
# Every report fails its test: leaks too, and undefined behaviour stops at the first.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$root/scripts/test.sh" "$@"
