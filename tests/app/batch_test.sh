#!/usr/bin/env bash
# vorlan driven from a script: keys on standard input, the DOS console on
# standard output. The prompt and its way out, a conversation with the echo
# line on each machine, and a host call whose dialling the trace shows pulse
# by pulse.
#
#   batch_test.sh VORLAN
set -euo pipefail
vorlan=$1
# shellcheck source=launcher_test_lib.sh
source "$(dirname "$0")/launcher_test_lib.sh"

banner='Vorlan Version 5.6 (IBM PC OR PCJR)'

# No keys at all: the banner and the prompt, then end of input leaves.
begin_case
run prompt '' </dev/null
expect_clean_exit prompt
for line in "$banner" 'To quit: <Ctrl-C>' 'To answer a call: <Return>' \
  'To dial: phone-number<Return>'; do
  grep -qxF "$line"$'\r' "$dir/prompt.out" || fail "prompt: no line '$line' ending in CR LF"
done
grep -q '^> ' "$dir/prompt.out" || fail "prompt: no '> ' prompt"
grep -q 'Connected' "$dir/prompt.out" && fail "prompt: a call was made"
end_case prompt

# Answer the echo line, send a line, read it back, hang up: on each machine,
# with a line of letters, figures and punctuation, and with more keys typed
# ahead than the keyboard buffer holds.
while IFS='|' read -r machine text; do
  name="echo_$machine"
  begin_case
  run "$name" "\r$text\n" --machine "$machine"
  expect_clean_exit "$name"
  lines=$(call_lines "$name")
  expected=$(printf '%s\n%s' "$text" "$text")
  if [ "$lines" != "$expected" ]; then
    fail "$name: the call should show '$text' typed, then the same received; it shows:"
    printf '%s\n' "$lines" | cat -v >&2
  fi
  grep -q '^+++ Disconnected +++'$'\r''$' "$dir/$name.out" || fail "$name: no hang-up shown"
  end_case "$name"
done <<'EOF'
pc|HELLO WORLD 42
xt|HELLO WORLD 42
pcjr|HELLO WORLD 42
pc|MEET ME AT 7:30, ROOM 12B? BRING $5 (OR MORE)!
pcjr|MEET ME AT 7:30, ROOM 12B? BRING $5 (OR MORE)!
EOF

# Hang up and answer again at once, on a silent line and on the echo line:
# the line stays on hook for over a second, long enough for the exchange to
# clear the call (a break of a few milliseconds would be a dial pulse to it),
# and the next call is a new one.
for far in none echo; do
  name="again_$far"
  begin_case
  run "$name" '\r\003\r' --line "$far" --trace "$dir/$name.jsonl"
  expect_clean_exit "$name"
  [ "$(grep -c '^+++ Disconnected +++' "$dir/$name.out")" -eq 2 ] || fail "$name: not two calls"
  grep -q '"event":"digit"' "$dir/$name.jsonl" && fail "$name: the exchange read a digit"
  events=$(sed -n 's/^{"clk":\([0-9]*\),.*"event":"\(hook\|connect\|clear\)"\(,"offhook":\(true\|false\)\)\?}$/\1 \2\4/p' \
    "$dir/$name.jsonl")
  order=$(printf '%s\n' "$events" | awk '{ printf "%s ", $2 }')
  [[ "$order" == "hooktrue connect hookfalse clear hooktrue connect "* ]] ||
    fail "$name: the exchange saw: $order"
  on_hook=$(printf '%s\n' "$events" | awk '$2 == "hookfalse" && !r { r = $1 } $2 == "hooktrue" && r && !t { t = $1 }
    END { printf "%d", (t - r) * 1000 / 1193182 }')
  [ "$on_hook" -ge 1000 ] && [ "$on_hook" -le 1250 ] || fail "$name: $on_hook ms on hook"
  end_case "$name"
done

# A host call with a pause in the number. The exchange sees every pulse of
# the relay; break and make last 195 and 196 ticks of 305 clk, give or take
# where the edges fall between ticks.
begin_case
run dial '' --line none --dial 9,5551234 --trace "$dir/dial.jsonl" </dev/null
expect_clean_exit dial
grep -qF 'Dialing: 9,5551234' "$dir/dial.out" || fail "dial: the number is not shown"
bad_lines=$(grep -cvE '^\{"clk":[0-9]+,"s":[0-9]+\.[0-9]+,"event":"[a-z]+"(,"[a-z]+":[^,]+)*\}$' \
  "$dir/dial.jsonl" || true)
[ "$bad_lines" -eq 0 ] || fail "dial: $bad_lines trace lines are not JSON objects of the usual shape"
sed -n 's/^{"clk":\([0-9]*\),.*"event":"hook","offhook":\(true\|false\)}$/\1 \2/p' \
  "$dir/dial.jsonl" >"$dir/hooks"
sed -n 's/^{"clk":\([0-9]*\),.*"event":"digit","digit":"\(.\)"}$/\2/p' "$dir/dial.jsonl" |
  tr -d '\n' >"$dir/digits"
[ "$(cat "$dir/digits")" = 95551234 ] ||
  fail "dial: digit events '$(cat "$dir/digits")', not 95551234"
# Off-hook, then 34 pulses of break and make, then the hang-up.
pulses=$(awk -v tick=305 '
  function bad(m) { if (++errors <= 5) print "hook event " NR ": " m > "/dev/stderr" }
  NR > 1 && $1 < last { bad("time goes back") }
  { last = $1 }
  NR == 1 { if ($2 != "true") bad("the first is not off-hook"); next }
  NR % 2 == 0 { if ($2 != "false") bad("a break was expected"); brk = $1; next }
  {
    if ($2 != "true") bad("a make was expected")
    t = ($1 - brk) / tick
    if (t < 193 || t > 197) bad(sprintf("break of %.1f ticks", t))
    if (n > 0) {
      g = (brk - make) / tick
      if (g > 1000) { gaps[++ngaps] = g; digits = digits (count % 10); count = 0 }
      else if (g < 194 || g > 198) bad(sprintf("make of %.1f ticks", g))
    }
    make = $1; n++; count++
  }
  END {
    digits = digits (count % 10)
    if (NR != 70 || $2 != "false") bad("expected 68 pulse events and a final hang-up, got " NR " events")
    # The pause of the comma is the longest of the gaps between digits.
    for (i = 2; i <= ngaps; i++) if (gaps[i] >= gaps[1]) bad("no pause for the comma")
    print (errors ? "bad" : "") n " " digits
  }' "$dir/hooks")
[ "$pulses" = "34 95551234" ] || fail "dial: pulses and the digits they count: '$pulses'"
end_case dial

# A raw recording says nothing of its rate: --line-in-rate gives it, as
# --line-out-rate gave it when it was written.
begin_case
run raw_out '\rRAW AT SIXTEEN\n' --line none --line-out "$dir/call.raw" --line-out-rate 16000
expect_clean_exit raw_out
run raw_in '\r' --line none --line-in "$dir/call.raw" --line-in-rate 16000
expect_clean_exit raw_in
[ "$(call_lines raw_in)" = 'RAW AT SIXTEEN' ] || fail "raw_in: shows '$(call_lines raw_in)'"
end_case raw_in

# A line that never goes quiet: noise read as text on a silent line, and on
# the echo line (whose far end types the noise back). Once the keys have run
# out the call is hung up when --hang-up-after (or its default, 300 s) has
# passed, and the run ends. Its screen goes to a file: it is long.
while IFS='|' read -r name bound args; do
  begin_case
  set +e
  # shellcheck disable=SC2086
  printf '\r' | timeout 60 "$vorlan" $args ${bound:+--hang-up-after $bound} \
    --trace "$dir/$name.jsonl" >"$dir/$name.out" 2>"$dir/$name.err"
  status=$?
  set -e
  expect_clean_exit "$name"
  # The first Ctrl-C: the second leaves the prompt.
  at=$(sed -n 's/^{"clk":[0-9]*,"s":\([0-9]*\)\..*"event":"key","ascii":3,.*/\1/p' \
    "$dir/$name.jsonl" | head -1)
  [ "${at:-0}" -ge "${bound:-300}" ] && [ "${at:-0}" -le "$((${bound:-300} + 2))" ] ||
    fail "$name: hung up at '${at}' s, not after ${bound:-300} s"
  : >"$dir/$name.out"  # nothing of it worth showing
  end_case "$name"
done <<'EOF'
noise_silent_line|20|--line none --squelch -40 --snr 20
noise_echo_line||--squelch off --snr 10
EOF

finish
