#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds two consumers
# against the installed tree only: one through the CMake package, one
# through pkg-config.  Both write and read a small trace.
set -euo pipefail
cd "$(dirname "$0")/../.."
src="$PWD"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
jobs="$(nproc)"

cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_TOOLS=OFF -DZEL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$work/build" -j "$jobs"
cmake --install "$work/build" --prefix "$prefix" >/dev/null

libdir="$(dirname "$(find "$prefix" -name 'libzel_tracing.so.1' | head -n 1)")"
fail() { echo "install check: $*" >&2; exit 1; }
[ -L "$libdir/libzel_tracing.so" ] || fail "no libzel_tracing.so link"
[ -L "$libdir/libzel_tracing.so.1" ] || fail "no libzel_tracing.so.1 link"
[ "$(readlink -f "$libdir/libzel_tracing.so")" = "$(readlink -f "$libdir/libzel_tracing.so.1")" ] ||
  fail "soname links disagree"
objdump -p "$libdir/libzel_tracing.so.1" | grep -q 'SONAME *libzel_tracing.so.1' || fail "wrong SONAME"
for h in tracing.h zel/tracing.hpp; do
  [ -f "$prefix/include/$h" ] || fail "missing include/$h"
done
[ -f "$libdir/cmake/zel_tracing/zel_tracingConfigVersion.cmake" ] || fail "no package version file"
[ -f "$libdir/pkgconfig/zel_tracing.pc" ] || fail "no zel_tracing.pc"

# Neither consumer may see the source tree or the build tree.
cmake -S "$src/tests/consumer/cmake" -B "$work/consumer-cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer-cmake"
ldd "$work/consumer-cmake/consumer" | grep -q "$libdir/libzel_tracing.so.1" ||
  fail "cmake consumer does not load the installed library"
"$work/consumer-cmake/consumer"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c11 -D_DEFAULT_SOURCE -Wall -Wextra -Wpedantic -Werror \
  -o "$work/consumer-pc" "$src/tests/consumer/pkgconfig/consumer.c" \
  $(pkg-config --cflags --libs zel_tracing) -Wl,-rpath,"$libdir"
"$work/consumer-pc"
# The replication component, when the NATS client was there to build it.
if [ -f "$libdir/libzel_tracing_nats.so.1" ]; then
  [ -f "$prefix/include/zel/replication.hpp" ] || fail "missing include/zel/replication.hpp"
  cmake -S "$src/tests/consumer/nats" -B "$work/consumer-nats" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/consumer-nats"
  ldd "$work/consumer-nats/consumer" | grep -q "$libdir/libzel_tracing_nats.so.1" ||
    fail "nats consumer does not load the installed library"
  "$work/consumer-nats/consumer"
fi
echo "install check: ok"
