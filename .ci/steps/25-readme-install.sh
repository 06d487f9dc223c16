#!/usr/bin/env bash
# The README's install commands exactly as it prints them (the first sh
# block under "## Install"), on a fresh copy of the sources with no build
# directory, the default generator, and the install to ~/.local of a home
# of our own instead of the sudo line.  The build is kept in
# build/ci-readme/src/build: the install check (30-install.sh) and the
# Debian packages (35-packages.sh) reuse it rather than building
# again.
set -euo pipefail
cd "$(dirname "$0")/../.."
src="$PWD"
keep="$src/build/ci-readme"
fail() { echo "readme install: $*" >&2; exit 1; }

rm -rf "$keep"
mkdir -p "$keep/src" "$keep/home"
# A fresh copy: the files git knows (with their changes) and new ones it
# does not ignore, nothing of any build tree.
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    tar -C "$src" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$keep/src" -xf -
else
  tar -C "$src" --exclude='./build*' -cf - . | tar -C "$keep/src" -xf -
fi
[ ! -e "$keep/src/build" ] || fail "the copy holds a build directory"

mapfile -t lines < <(awk '/^## Install/ { f = 1; next } f && /^```sh/ { b = 1; next } b && /^```/ { exit } b' \
  "$src/README.md")
[ "${#lines[@]}" -ge 3 ] || fail "no install commands found in README.md"
ran=0
for line in "${lines[@]}"; do
  cmd="${line%%#*}"
  # "sudo ...  # or: ALTERNATIVE": the alternative, into our own home.
  case "$cmd" in
    sudo\ *) cmd="$(sed -n 's/.*# or: *//p' <<<"$line")" ;;
  esac
  cmd="$(sed 's/ *$//' <<<"$cmd")"
  [ -n "$cmd" ] || continue
  echo "readme install: \$ $cmd"
  (cd "$keep/src" && HOME="$keep/home" bash -c "$cmd" >"$keep/last.log" 2>&1) ||
    { tail -n 40 "$keep/last.log" >&2; fail "failed: $cmd"; }
  ran=$((ran + 1))
done
[ "$ran" -ge 3 ] || fail "ran $ran commands, expected configure, build and install"
grep -q '^CMAKE_GENERATOR:INTERNAL=Unix Makefiles$' "$keep/src/build/CMakeCache.txt" ||
  fail "the build did not use the default generator"

# What the README says it installs is there and works.
prefix="$keep/home/.local"
"$prefix/bin/zeltrace" demo "$keep/trace" --records 100 >/dev/null || fail "installed zeltrace demo"
"$prefix/bin/zeltrace" check "$keep/trace" demo >/dev/null || fail "installed zeltrace check"
PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name zel_tracing.pc | head -n 1)")" \
  pkg-config --libs zel_tracing | grep -- '-lzel_tracing' >/dev/null || fail "pkg-config --libs zel_tracing"
(cd "$keep" && env -u PYTHONPATH HOME="$keep/home" /usr/bin/python3 -c 'import zel_tracing') ||
  fail "python3 does not find the module installed to ~/.local"
[ -f "$prefix/share/man/man1/zeltrace.1" ] || fail "no zeltrace(1)"
rm -rf "$keep/trace"
echo "readme install: ok"
