#!/usr/bin/env bash
# The whole test suite under Valgrind memcheck, on the plain build of
# scripts/test.  Any invalid access, use of uninitialised memory or leak
# fails the test it happens in (and, through --trace-children, in the
# processes that the test starts from this build).
#
# Skipped, because they cannot run under Valgrind:
#   *DeathTest*      gtest death tests: the child is meant to die, and
#                    Valgrind reports what it leaves behind
#   *FileSizeLimit*  tests that lower RLIMIT_FSIZE: Valgrind's own log and
#                    temporary files hit the limit
set -euo pipefail
cd "$(dirname "$0")/../.."

ZEL_EXTRA_PACKAGES="valgrind ${ZEL_EXTRA_PACKAGES:-}" scripts/setup
builddir="${ZEL_BUILD_DIR:-build/test}"
cmake -S . -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE= >/dev/null
cmake --build "$builddir" -j "$(nproc)"

skip='DeathTest|FileSizeLimit'
options="--error-exitcode=1 --leak-check=full --num-callers=30 \
--trace-children=yes --trace-children-skip=/bin/*,/usr/bin/*,/usr/sbin/*"
ctest --test-dir "$builddir" -T memcheck -j "$(nproc)" --output-on-failure -E "$skip" \
  --overwrite MemoryCheckCommand="$(command -v valgrind)" \
  --overwrite MemoryCheckCommandOptions="$options"
