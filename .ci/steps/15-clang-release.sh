#!/usr/bin/env bash
# The library, the tools, the examples and the Python module built as users
# build them with the other compiler: Clang, a Release build, warnings as
# errors.  (The main run is GCC RelWithDebInfo with warnings as errors and
# the tests; the sanitizer steps build and run them twice more.  The tests
# build cleanly under Clang too, in every build type, but building them a
# fourth time costs CI's two cores more than it finds.)
set -euo pipefail
cd "$(dirname "$0")/../.."
ZEL_EXTRA_PACKAGES="clang ${ZEL_EXTRA_PACKAGES:-}" scripts/setup
CC=clang CXX=clang++ cmake -S . -B build/clang-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_WERROR=ON \
  -DZEL_BUILD_TESTS=OFF ${ZEL_CMAKE_ARGS:-} >/dev/null
cmake --build build/clang-release -j "$(nproc)"
