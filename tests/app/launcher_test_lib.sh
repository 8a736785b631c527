# shellcheck shell=bash disable=SC2154
# Shared by the launcher's shell tests (sourced, with $vorlan set): a scratch
# folder, failure reports that let a test go on to its other cases, and runs
# of vorlan in batch mode that keep what it printed and its status.

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Ends the test: status 1 if any case failed.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
  fi
  echo "ok"
}

# The most a run may put on its screen, a few times what any case here
# shows. A call that never goes quiet (a line that keeps producing
# characters) fills it, and vorlan then dies of a closed pipe instead of
# running on.
screen_limit=2048

# run NAME KEYS ARGS...: vorlan ARGS with the bytes of KEYS (a printf format)
# piped into it. Leaves $dir/NAME.out (standard output), $dir/NAME.err and
# $status.
run() {
  local name=$1 keys=$2
  shift 2
  set +e
  # shellcheck disable=SC2059
  printf "$keys" | "$vorlan" "$@" 2>"$dir/$name.err" | head -c "$screen_limit" >"$dir/$name.out"
  status=${PIPESTATUS[1]}
  set -e
  if [ "$(wc -c <"$dir/$name.out")" -ge "$screen_limit" ]; then
    fail "$name: the screen passed $screen_limit bytes; the call never ended (vorlan status $status)"
    tail -c 600 "$dir/$name.out" | cat -v >&2
    echo >&2
  fi
}

# wait_for FILE TEXT SECONDS: until FILE holds TEXT (a run that writes it as
# it goes, on a machine however loaded); false after SECONDS.
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# wait_for_time FILE SECONDS LIMIT: until FILE (a trace, written as the run
# goes) holds a record at SECONDS of virtual time or later; false after LIMIT
# seconds.
wait_for_time() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    awk -v t="$2" 'match($0, /"s":[0-9.]+/) && substr($0, RSTART + 4, RLENGTH - 4) + 0 >= t {
      found = 1; exit } END { exit !found }' "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# expect_clean_exit NAME: the run ended with status 0 and said nothing on
# standard error.
expect_clean_exit() {
  local name=$1
  [ "$status" -eq 0 ] || fail "$name: exit status $status, not 0"
  if [ -s "$dir/$name.err" ]; then
    fail "$name: standard error is not empty:"
    cat "$dir/$name.err" >&2
  fi
}

# call_lines NAME: the lines shown during the call, between the connected and
# the disconnected messages, with CR, the ^C of the hang-up and blank lines
# taken out.
call_lines() {
  tr -d '\r' <"$dir/$1.out" |
    sed -n '/^+++ Connected +++/,/^+++ Disconnected +++/{/^+++ /d;s/\^C//g;/^$/d;p}'
}

# begin_case, then end_case NAME: if the case failed, what its run printed.
begin_case() {
  case_start=$failures
}
end_case() {
  [ "$failures" -eq "$case_start" ] && return 0
  echo "--- $1: standard output" >&2
  cat -v "$dir/$1.out" >&2
  echo "--- $1: standard error" >&2
  cat "$dir/$1.err" >&2
}
