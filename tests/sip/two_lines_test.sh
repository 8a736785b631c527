#!/usr/bin/env bash
# Two vorlan instances on SIP lines over 127.0.0.1: one dials a number by
# pulses, which --sip-dial turns into the other's address; the other rings
# and is answered with Return; each reads what the other types; the caller
# hangs up and the answerer sees the far end clear.
#
#   two_lines_test.sh VORLAN
set -euo pipefail
vorlan=$1
# shellcheck source=sip_test_lib.sh
source "$(dirname "$0")/sip_test_lib.sh"

answer_port=$(port 0)
call_port=$(port 2)
start answerer --line sip --sip-listen "127.0.0.1:$answer_port"
start caller --line sip --sip-listen "127.0.0.1:$call_port" \
  --sip-dial "sip:{digits}@127.0.0.1:$answer_port"

# The caller dials 42 at the prompt; the number goes out once the pulses
# have paused.
keys caller '42\r'
if ! wait_for "$dir/answerer.err" "Incoming call from sip:vorlan@127.0.0.1:$call_port" 30; then
  fail "the answerer never rang"
fi
keys answerer '\r'
wait_for "$dir/caller.err" "Answered" 30 || fail "the caller never heard the answer"
# Both in the conversation before the caller types.
for who in caller answerer; do
  wait_for "$dir/$who.jsonl" '"event":"connect"' 30 || fail "$who: never connected"
done
send caller 'HELLO FROM THE CALLER\r'
wait_for "$dir/answerer.out" "HELLO FROM THE CALLER" 20 || fail "the answerer did not read the caller"
# The answerer's turn once the caller's has ended (send waits for its tones
# to end).
keys answerer 'AND BACK 123\r'
wait_for "$dir/caller.out" "AND BACK 123" 20 || fail "the caller did not read the answerer"

# The caller hangs up (Ctrl-C) and leaves; the answerer hears the clear.
keys caller '\003'
wait_for "$dir/answerer.err" "The far end hung up" 10 || fail "the answerer did not see the clear"
end_input caller
end_input answerer
wait_exit caller 20
[ "$status" -eq 0 ] || fail "the caller ended with status $status"
wait_exit answerer 20
[ "$status" -eq 0 ] || fail "the answerer ended with status $status"

expect_in "$dir/caller.jsonl" '"event":"digit","digit":"4"' "caller's trace"
expect_in "$dir/caller.jsonl" '"what":"invite","digits":"42","uri":"sip:42@127.0.0.1:'"$answer_port"'"' \
  "caller's trace"
expect_in "$dir/caller.jsonl" '"what":"bye"' "caller's trace"
expect_in "$dir/answerer.jsonl" '"event":"ring","from":"sip:vorlan@127.0.0.1:'"$call_port"'"' \
  "answerer's trace"
expect_in "$dir/answerer.jsonl" '"event":"clear","by":"far"' "answerer's trace"
# Each screen shows both sides of the conversation once.
for who in caller answerer; do
  expect_in "$dir/$who.out" "HELLO FROM THE CALLER" "$who's screen"
  expect_in "$dir/$who.out" "AND BACK 123" "$who's screen"
done
finish
