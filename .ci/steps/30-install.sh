#!/usr/bin/env bash
# Installs the library, the tool, the man pages and the Python module into a
# temporary prefix, then uses the installed tree only: two consumers built
# against it (one through the CMake package, one through pkg-config), the
# installed zeltrace, its man pages, and the installed Python module.
set -euo pipefail
cd "$(dirname "$0")/../.."
src="$PWD"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
jobs="$(nproc)"

# The build of the README's commands (25-readme-install.sh) when it ran
# before; a build of our own otherwise.
build="$src/build/ci-readme/src/build"
if [ -f "$build/CMakeCache.txt" ] && [ -f "$build/install_manifest.txt" ]; then
  echo "install check: installing the build of the README's commands"
else
  build="$work/build"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$build" -j "$jobs"
fi
cmake --install "$build" --prefix "$prefix" >/dev/null

libdir="$(dirname "$(find "$prefix" -name 'libzel_tracing.so.1' | head -n 1)")"
fail() { echo "install check: $*" >&2; exit 1; }
[ -L "$libdir/libzel_tracing.so" ] || fail "no libzel_tracing.so link"
[ -L "$libdir/libzel_tracing.so.1" ] || fail "no libzel_tracing.so.1 link"
[ "$(readlink -f "$libdir/libzel_tracing.so")" = "$(readlink -f "$libdir/libzel_tracing.so.1")" ] ||
  fail "soname links disagree"
objdump -p "$libdir/libzel_tracing.so.1" | grep 'SONAME *libzel_tracing.so.1' >/dev/null || fail "wrong SONAME"
for h in tracing.h zel/tracing.hpp zel/tracing/{error,dsn,record,writer,reader,scanner}.hpp; do
  [ -f "$prefix/include/zel_tracing/$h" ] || fail "missing include/zel_tracing/$h"
done
[ ! -e "$prefix/include/tracing.h" ] || fail "tracing.h installed directly in include/"
[ -f "$libdir/cmake/zel_tracing/zel_tracingConfigVersion.cmake" ] || fail "no package version file"
[ -f "$libdir/pkgconfig/zel_tracing.pc" ] || fail "no zel_tracing.pc"

# Neither consumer may see the source tree or the build tree.
cmake -S "$src/tests/consumer/cmake" -B "$work/consumer-cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer-cmake"
ldd "$work/consumer-cmake/consumer" | grep -F "$libdir/libzel_tracing.so.1" >/dev/null ||
  fail "cmake consumer does not load the installed library"
"$work/consumer-cmake/consumer"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
incdir="$(pkg-config --cflags-only-I zel_tracing | sed 's/^ *-I//; s/ *$//')"
[ "$(readlink -f "$incdir")" = "$(readlink -f "$prefix/include/zel_tracing")" ] ||
  fail "pkg-config --cflags names $incdir, not include/zel_tracing"
# shellcheck disable=SC2046
cc -std=c11 -D_DEFAULT_SOURCE -Wall -Wextra -Wpedantic -Werror \
  -o "$work/consumer-pc" "$src/tests/consumer/pkgconfig/consumer.c" \
  $(pkg-config --cflags --libs zel_tracing) -Wl,-rpath,"$libdir"
"$work/consumer-pc"

# The installed tool runs on the installed library and writes a trace.
zeltrace="$prefix/bin/zeltrace"
[ -x "$zeltrace" ] || fail "no bin/zeltrace"
loaded="$(ldd "$zeltrace" | awk '$1 == "libzel_tracing.so.1" { print $3 }')"
[ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$libdir/libzel_tracing.so.1")" ] ||
  fail "zeltrace loads ${loaded:-no libzel_tracing.so.1}, not the installed library"
"$zeltrace" --version | grep '^zeltrace ' >/dev/null || fail "zeltrace --version"
"$zeltrace" demo "$work/trace" --records 200 >/dev/null || fail "zeltrace demo"
"$zeltrace" check "$work/trace" demo >/dev/null || fail "zeltrace check of the demo trace"

# Man pages: installed, well-formed, and zeltrace(1) covers every subcommand.
man1="$prefix/share/man/man1/zeltrace.1"
man3="$prefix/share/man/man3/zel_tracing.3"
for m in "$man1" "$man3"; do
  [ -f "$m" ] || fail "missing ${m#"$prefix"/}"
  warnings="$(groff -man -Tutf8 -ww -z "$m" 2>&1)"
  [ -z "$warnings" ] || fail "${m#"$prefix"/}: $warnings"
done
subcommands="$("$zeltrace" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && /^  [a-z]/ { print $1 }')"
[ -n "$subcommands" ] || fail "zeltrace --help lists no subcommands"
for s in $subcommands; do
  grep -q "^\.SS $s\b" "$man1" || fail "zeltrace(1) has no section for $s"
done
grep -q '^\.SH EXAMPLES' "$man1" || fail "zeltrace(1) has no examples"

# The Python module, installed for the system's Python, reads that trace.
pymod="$(find "$prefix" -name 'zel_tracing*.so' -path '*-packages*' | head -n 1)"
[ -n "$pymod" ] || fail "no Python module installed"
PYTHONPATH="$(dirname "$pymod")" /usr/bin/python3 - "$work/trace" <<'PY' || fail "installed Python module"
import sys
import zel_tracing
r = zel_tracing.Reader(sys.argv[1], "demo")
r.seek_begin()
n = sum(1 for _ in r)
assert n == 200, n
PY
# Installed with --prefix ~/.local the module lands in that Python's user
# site, which it searches without PYTHONPATH (a home of our own here).
home="$work/home"
mkdir -p "$home"
HOME="$home" cmake --install "$build" --prefix "$home/.local" >/dev/null
found="$(cd "$work" && env -u PYTHONPATH HOME="$home" /usr/bin/python3 -c 'import zel_tracing; print(zel_tracing.__file__)')" ||
  fail "python3 does not find the module installed with --prefix ~/.local"
case "$found" in "$home/.local/"*) ;; *) fail "python3 imports $found, not the module under ~/.local" ;; esac
# Any other prefix: the install names the directory to put on PYTHONPATH.
said="$(cmake --install "$build" --prefix "$work/other" | grep -o 'PYTHONPATH=[^ ]*')" ||
  fail "an install to another prefix does not name the PYTHONPATH to set"
(cd "$work" && env "$said" /usr/bin/python3 -c 'import zel_tracing') || fail "the module under $said"

# The replication component, when the NATS client was there to build it.
if [ -f "$libdir/libzel_tracing_nats.so.1" ]; then
  [ -f "$prefix/include/zel_tracing/zel/replication.hpp" ] || fail "missing include/zel_tracing/zel/replication.hpp"
  cmake -S "$src/tests/consumer/nats" -B "$work/consumer-nats" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/consumer-nats"
  ldd "$work/consumer-nats/consumer" | grep -F "$libdir/libzel_tracing_nats.so.1" >/dev/null ||
    fail "nats consumer does not load the installed library"
  "$work/consumer-nats/consumer"
fi
echo "install check: ok"
