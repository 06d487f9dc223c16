#!/usr/bin/env bash
# The whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/../.."
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/.ci/lsan/nats.supp:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ZEL_SANITIZE=address,undefined scripts/test
