#!/usr/bin/env bash
# The Debian packages (scripts/package): built from the Release build of the
# README's commands (25-readme-install.sh) when it is there, so that nothing
# is compiled again; checked with lintian (no errors); installed with
# apt-get and used from a directory outside the tree with nothing pointing
# into it (zeltrace, pkg-config, the Python module); purged again on exit.
set -euo pipefail
cd "$(dirname "$0")/../.."
src="$PWD"
fail() { echo "packages: $*" >&2; exit 1; }

# dpkg-shlibdeps (dpkg-dev) and file for cpack, lintian for the check.
ZEL_EXTRA_PACKAGES="dpkg-dev file lintian" scripts/setup

work="$(mktemp -d)"
packages=()
cleanup() {
  local installed=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && installed+=("$p")
  done
  if [ ${#installed[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${installed[@]}" >/dev/null ||
      echo "packages: could not purge ${installed[*]}" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

build="$src/build/ci-readme/src/build"
if [ -f "$build/CMakeCache.txt" ] && grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt"; then
  echo "packages: packing the build of the README's commands"
  args=(--build "$build")
else
  args=()
fi
scripts/package "${args[@]}" --out "$work/debs" >/dev/null
debs=("$work"/debs/*.deb)
for d in "${debs[@]}"; do
  packages+=("$(dpkg-deb -f "$d" Package)")
done
echo "packages: ${packages[*]}"
for p in libzel-tracing1 libzel-tracing-dev zeltrace python3-zel-tracing; do
  [[ " ${packages[*]} " == *" $p "* ]] || fail "no package $p"
done

# Stripped binaries and compressed man pages in every package.
for d in "${debs[@]}"; do
  x="$work/x/$(basename "$d" .deb)"
  mkdir -p "$x"
  dpkg-deb -x "$d" "$x"
  while IFS= read -r -d '' f; do
    info="$(file -b "$f")"
    case "$info" in ELF*) [[ "$info" == *", stripped"* ]] || fail "$(basename "$d"): ${f#"$x"} is not stripped" ;; esac
  done < <(find "$x" -type f -print0)
  if find "$x/usr/share/man" -type f ! -name '*.gz' 2>/dev/null | grep -q .; then
    fail "$(basename "$d"): uncompressed man pages"
  fi
  [ -f "$x/usr/share/doc/$(dpkg-deb -f "$d" Package)/copyright" ] || fail "$(basename "$d"): no copyright"
done

# lintian: errors fail the step, warnings are shown.  Those left:
# initial-upload-closes-no-bugs (the changelog closes no Debian bug: these
# packages are not uploaded to the archive) and maintscript-calls-ldconfig
# (CPack writes postinst and postrm calling ldconfig for every library in
# /usr/lib, beside the ldconfig trigger the library packages have).
lintian --fail-on error "${debs[@]}" ||
  fail "lintian reports errors"

# Installed as a user would: apt-get resolves the libraries they need.
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null ||
  fail "apt-get install of the packages"

run="$work/run"
mkdir -p "$run"
cd "$run"
clean=(env -u PYTHONPATH -u PKG_CONFIG_PATH -u LD_LIBRARY_PATH -u CMAKE_PREFIX_PATH PATH=/usr/bin:/bin)
[ "$("${clean[@]}" sh -c 'command -v zeltrace')" = /usr/bin/zeltrace ] || fail "zeltrace is not /usr/bin/zeltrace"
"${clean[@]}" zeltrace demo "$run/trace" --records 200 >/dev/null || fail "zeltrace demo"
"${clean[@]}" zeltrace check "$run/trace" demo >/dev/null || fail "zeltrace check of the demo trace"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
loaded="$(ldd /usr/bin/zeltrace | awk '$1 == "libzel_tracing.so.1" { print $3 }')"
if [ -z "$loaded" ] || [ "$(readlink -f "$loaded")" != "$(readlink -f "/usr/lib/$multiarch/libzel_tracing.so.1")" ]; then
  fail "zeltrace loads ${loaded:-no libzel_tracing.so.1}, not /usr/lib/$multiarch/libzel_tracing.so.1"
fi
for f in /usr/bin/zeltrace /usr/lib/"$multiarch"/libzel_tracing*.so.1 /usr/lib/python3/dist-packages/zel_tracing*.so; do
  ! readelf -d "$f" | grep -q 'R\(UN\)\?PATH' || fail "$f has an RPATH"
done
libs="$("${clean[@]}" pkg-config --libs zel_tracing)" || fail "pkg-config --libs zel_tracing"
[[ "$libs" =~ ^-lzel_tracing[[:space:]]*$ ]] || fail "pkg-config --libs zel_tracing: $libs"
# shellcheck disable=SC2046
"${clean[@]}" cc -std=c11 -D_DEFAULT_SOURCE -Wall -Wextra -Werror -o consumer \
  "$src/tests/consumer/pkgconfig/consumer.c" $("${clean[@]}" pkg-config --cflags --libs zel_tracing) ||
  fail "a C consumer built with pkg-config"
"${clean[@]}" ./consumer >/dev/null || fail "the C consumer"
"${clean[@]}" python3 - "$run/trace" <<'PY' || fail "python3 -c 'import zel_tracing'"
import sys
import zel_tracing
assert zel_tracing.__file__.startswith("/usr/lib/python3/dist-packages/"), zel_tracing.__file__
r = zel_tracing.Reader(sys.argv[1], "demo")
r.seek_begin()
n = sum(1 for _ in r)
assert n == 200, n
PY
echo "packages: ok"
