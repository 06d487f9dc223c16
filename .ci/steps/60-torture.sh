#!/usr/bin/env bash
# Crash survival: the short torture, once in the plain build and once more
# under AddressSanitizer and UndefinedBehaviorSanitizer (the builds of
# scripts/test and of step 10, so nothing is built twice).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/torture --kills 100
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ZEL_SANITIZE=address,undefined scripts/torture --kills 50
