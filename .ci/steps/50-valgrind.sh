#!/usr/bin/env bash
# The whole test suite under Valgrind memcheck, on the plain build of
# scripts/test.  Any invalid access, use of uninitialised memory or leak
# fails the test it happens in, also when it happens in a program that the
# test starts from this build (the tool, a writer process): see
# .ci/valgrind/valgrind-all.  .ci/valgrind/gtest.supp holds the one
# suppression, for GoogleTest's printing of test parameters.
#
# Skipped, because they cannot run under Valgrind:
#   ReadAllocation   counts the process's allocations by defining malloc
#                    over glibc's entry points; Valgrind replaces malloc
#   python_tests     the interpreter itself, whose allocator Valgrind
#                    reports throughout; the module's C++ is the C++ API
#                    that the other tests run under Valgrind
set -euo pipefail
cd "$(dirname "$0")/../.."

ZEL_EXTRA_PACKAGES="valgrind ${ZEL_EXTRA_PACKAGES:-}" scripts/setup
builddir="${ZEL_BUILD_DIR:-build/test}"
cmake -S . -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE= >/dev/null
cmake --build "$builddir" -j "$(nproc)"

# Left to the sanitizer steps: what runs for seconds natively (the power-loss
# states, every replication case with its servers (label replication), the
# shared-instance threads, the soak of purges against consumer processes),
# which memcheck would stretch to many minutes on CI's two cores.
skip='ReadAllocation|python_tests|PowerLoss|Replication|SharedReader|SharedWriter|BadFiles|RetentionSoak'
options="--error-exitcode=1 --leak-check=full --num-callers=30 \
--suppressions=$PWD/.ci/valgrind/gtest.supp \
--trace-children=yes --trace-children-skip=/bin/*,/usr/bin/*,/usr/sbin/*"
ctest --test-dir "$builddir" -T memcheck -j "$(nproc)" --output-on-failure -E "$skip" -LE replication \
  --overwrite MemoryCheckCommand="$PWD/.ci/valgrind/valgrind-all" \
  --overwrite MemoryCheckCommandOptions="$options"
