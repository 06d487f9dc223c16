#!/usr/bin/env bash
# The whole suite once more under ThreadSanitizer: the shared-instance tests
# (one writer or one reader used by several threads) must report no race.
set -euo pipefail
cd "$(dirname "$0")/../.."
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/.ci/tsan/openssl.supp:${TSAN_OPTIONS:-}"
ZEL_SANITIZE=thread scripts/test
