#!/usr/bin/env bash
# The suite once more as users build it with the other compiler: Clang, a
# Release build, warnings as errors.  (The main run is GCC RelWithDebInfo,
# also with warnings as errors.)
set -euo pipefail
cd "$(dirname "$0")/../.."
ZEL_EXTRA_PACKAGES="clang ${ZEL_EXTRA_PACKAGES:-}" CC=clang CXX=clang++ ZEL_BUILD_DIR=build/clang-release \
  ZEL_CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Release -DZEL_WERROR=ON ${ZEL_CMAKE_ARGS:-}" scripts/test
