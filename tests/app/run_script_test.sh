#!/usr/bin/env bash
# scripts/run tells what it is doing: a line for each step and the build's
# progress, then runs vorlan; a build that fails shows why. Run on a copy of
# the scripts with a stand-in for cmake that builds in a moment.
#
#   run_script_test.sh SOURCE_DIR
set -euo pipefail
src=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

mkdir -p "$dir/tree/scripts" "$dir/bin"
cp "$src/scripts/run" "$src/scripts/deps" "$dir/tree/scripts/"
# Everything is installed: the stand-in's build is the only work.
cat >"$dir/bin/dpkg-query" <<'SH'
#!/bin/sh
printf 'install ok installed'
SH
# cmake: configuring makes the cache; building prints the progress of a
# build of four steps (or fails, if FAIL_BUILD is set) and leaves a vorlan
# that says it ran.
cat >"$dir/bin/cmake" <<'SH'
#!/usr/bin/env bash
if [ "$1" = --preset ]; then
  mkdir -p build/default && touch build/default/CMakeCache.txt
  echo "-- Configuring done"
  exit 0
fi
if [ -n "${FAIL_BUILD:-}" ]; then
  echo "[ 50%] Building CXX object src/app/CMakeFiles/vorlan_app.dir/options.cpp.o"
  echo "options.cpp:1:1: error: this is broken"
  exit 2
fi
for p in 25 50 75; do echo "[ $p%] Building CXX object src/x$p.cpp.o"; done
mkdir -p build/default/src/app
printf '#!/bin/sh\necho "vorlan ran with $*"\n' >build/default/src/app/vorlan
chmod +x build/default/src/app/vorlan
echo "[100%] Linking CXX executable vorlan"
echo "[100%] Built target vorlan"
SH
chmod +x "$dir/bin/"*

PATH="$dir/bin:$PATH" "$dir/tree/scripts/run" --version >"$dir/out" 2>"$dir/err" ||
  fail "scripts/run failed: $(cat "$dir/err")"
[ "$(cat "$dir/out")" = "vorlan ran with --version" ] || fail "vorlan did not run: $(cat "$dir/out")"
for line in 'scripts/run: configuring the build' 'scripts/run: building vorlan' \
  'scripts/run: built 25 %' 'scripts/run: built 75 %' 'scripts/run: built 100 %' \
  'scripts/run: built$'; do
  grep -q "^$line" "$dir/err" || fail "no '$line' on standard error"
done
[ "$failures" -eq 0 ] || cat "$dir/err" >&2

# Built already: only vorlan's output.
PATH="$dir/bin:$PATH" "$dir/tree/scripts/run" >"$dir/out" 2>"$dir/err" || fail "the second run failed"
grep -q 'configuring' "$dir/err" && fail "the second run configures again: $(cat "$dir/err")"

# A build that fails: the compiler's message, and a failing status.
if FAIL_BUILD=1 PATH="$dir/bin:$PATH" "$dir/tree/scripts/run" >"$dir/out" 2>"$dir/err"; then
  fail "a failed build ran vorlan"
fi
grep -q 'error: this is broken' "$dir/err" || fail "the build's error is not shown: $(cat "$dir/err")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo ok
