#!/usr/bin/env bash
# vorlan --transcript FILE: each call appended as plain text as it happens,
# with its date, time and number, each turn marked with who sent it, and the
# disconnect; what a killed run had written stays.
#
#   transcript_test.sh VORLAN
set -euo pipefail
vorlan=$1
# shellcheck source=launcher_test_lib.sh
source "$(dirname "$0")/launcher_test_lib.sh"

when='[0-9]{4}-[0-9]{2}-[0-9]{2} at [0-9]{2}:[0-9]{2}:[0-9]{2}'
# A disconnect names its date too when the call went past midnight.
ended='Disconnected (on [0-9]{4}-[0-9]{2}-[0-9]{2} )?at [0-9:]{8}'

# expect_lines NAME FILE: FILE's lines match the extended regular
# expressions on standard input, one for one.
expect_lines() {
  local name=$1 file=$2 i=0 pattern line
  mapfile -t lines <"$file"
  while IFS= read -r pattern; do
    line=${lines[$i]-}
    [[ "$line" =~ ^$pattern$ ]] || fail "$name: line $((i + 1)) is '$line', not /$pattern/"
    i=$((i + 1))
  done
  [ "${#lines[@]}" -eq "$i" ] || fail "$name: ${#lines[@]} lines, not $i"
  [ "$failures" -eq 0 ] || cat "$file" >&2
}

# A call on the echo line on each machine, then a dialled one appended.
for machine in pc pcjr; do
  name="echo_$machine"
  begin_case
  t="$dir/$name.txt"
  run "$name" '\rHELLO WORLD 42\rGA\n' --machine "$machine" --transcript "$t"
  expect_clean_exit "$name"
  run "$name.dial" '' --line none --dial 9,555-1234 --transcript "$t" </dev/null
  expect_clean_exit "$name.dial"
  expect_lines "$name" "$t" <<EOF
Call on $when, answered
You:     HELLO WORLD 42
         GA
Far end: HELLO WORLD 42
         GA
$ended

Call on $when, dialled 9,555-1234
$ended

EOF
  end_case "$name"
done

# The screen's line as it was left (a backspace steps back and is written
# over), and what was typed as it went out: lower case in capitals, what
# has no Baudot code left out, and that told once a turn on the status line
# (standard error in batch mode).
begin_case
run typed '\rABC\b\bXY\r100%% up @ 5\n' --line none --transcript "$dir/typed.txt"
expect_lines typed "$dir/typed.txt" <<EOF
Call on $when, answered
You:     AXY
         100 UP  5
$ended

EOF
[ "$(cat "$dir/typed.err")" = "vorlan: '%' has no Baudot code: it is not sent" ] ||
  fail "typed: not told once: $(cat "$dir/typed.err")"
end_case typed

# Killed in the middle of a call: what was shown until then is in the file.
begin_case
mkfifo "$dir/keys"
set +e
"$vorlan" --realtime --line none --transcript "$dir/killed.txt" <"$dir/keys" >/dev/null 2>&1 &
pid=$!
exec 3>"$dir/keys"
printf '\rSTILL TALKING\n' >&3
# The transcript as it goes: the text typed is there before the kill.
wait_for "$dir/killed.txt" 'STILL' 60 || fail "killed: the text typed is not in the transcript"
{
  kill -KILL "$pid"
  wait "$pid"
} 2>/dev/null
exec 3>&-
set -e
head -n 1 "$dir/killed.txt" | grep -qE "^Call on $when, answered$" ||
  fail "killed: no header: $(cat "$dir/killed.txt")"
grep -qE '^You:     STILL' "$dir/killed.txt" || fail "killed: the text typed is lost: $(cat "$dir/killed.txt")"
end_case killed

grep -q -- '--transcript' <<<"$("$vorlan" --help)" || fail "--help does not mention --transcript"

finish
