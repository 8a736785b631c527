#!/usr/bin/env bash
# baresip holds a call with vorlan and resumes it (its /hold and /resume,
# through its UDP console): vorlan, whose timeout for a quiet far end is
# 4 s here, keeps the call through 8 s on hold, says so, and reads what
# baresip plays after the resume.
#
#   baresip_hold_test.sh VORLAN
#
# Skipped (status 77) without baresip or minimodem.
set -euo pipefail
vorlan=$1
# shellcheck source=sip_test_lib.sh
source "$(dirname "$0")/sip_test_lib.sh"
need python3
# shellcheck source=baresip_lib.sh
source "$(dirname "$0")/baresip_lib.sh"

# What baresip plays: its text, and another well after the hold.
later_text='AFTER THE HOLD 5'
printf '%s\n' "$later_text" |
  minimodem --tx --baudot --stopbits 1.5 -M 1400 -S 1800 -R 8000 -f "$dir/later.wav" 45.45
sox -D -n -r 8000 -c 1 -b 16 "$dir/gap.wav" trim 0 18
sox "$dir/quiet.wav" "$dir/fsk.wav" "$dir/gap.wav" "$dir/later.wav" "$dir/tail.wav" \
  -r 8000 -c 1 -b 16 "$dir/peer.wav"

bs_port=$(port 0)
v_port=$(port 4)
console=$(port 8)
baresip_config hold "$bs_port" "" "module cons.so
cons_listen 127.0.0.1:$console"
background baresip -f "$dir/hold.conf" -t 90 </dev/null >"$dir/hold.log" 2>&1
bs_pid=$!
# console COMMAND: a command to baresip's console.
console() {
  python3 -c 'import socket, sys
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto((sys.argv[1] + "\n").encode(),
                                                        ("127.0.0.1", int(sys.argv[2])))' \
    "$1" "$console"
}
sleep 1
start caller --line sip --sip-listen "127.0.0.1:$v_port" --sip-call "sip:peer@127.0.0.1:$bs_port" \
  --sip-media-timeout 4
keys caller '7\r'
wait_for "$dir/caller.err" "Answered" 20 || fail "baresip did not answer"
wait_for "$dir/caller.out" "$peer_text" 20 || fail "vorlan did not read baresip's tones"
console /hold
wait_for "$dir/caller.err" "The far end holds the call" 10 || fail "vorlan did not see the hold"
sleep 8
console /resume
wait_for "$dir/caller.err" "The far end resumed the call" 10 || fail "vorlan did not see the resume"
wait_for "$dir/caller.out" "$later_text" 40 || fail "vorlan did not read baresip after the resume"
keys caller '\003'
end_input caller
wait_exit caller 20
[ "$status" -eq 0 ] || fail "vorlan ended with status $status"
kill "$bs_pid" 2>/dev/null || true
wait "$bs_pid" 2>/dev/null || true
if grep -q "Nothing more from the far end" "$dir/caller.err"; then
  fail "the hold ended the call: $(cat "$dir/caller.err")"
fi
expect_in "$dir/caller.jsonl" '"what":"reinvite","to":"127.0.0.1:' "vorlan's trace"
expect_in "$dir/caller.jsonl" '"direction":"sendonly"' "vorlan's trace"
finish
