#!/usr/bin/env bash
# vorlan and baresip, a real SIP client, headless on 127.0.0.1: vorlan calls
# baresip, and baresip calls vorlan. baresip answers by itself, plays a
# peer modem's tones from a WAV file and records what it receives; vorlan
# reads what baresip played, and minimodem and spandsp read what baresip
# recorded.
#
#   baresip_test.sh VORLAN [SPANDSP_TTY]
#
# Skipped (status 77) without baresip or minimodem.
set -euo pipefail
vorlan=$1
spandsp_tty=${2:-}
# shellcheck source=sip_test_lib.sh
source "$(dirname "$0")/sip_test_lib.sh"
# shellcheck source=baresip_lib.sh
source "$(dirname "$0")/baresip_lib.sh"

# Vorlan calls baresip through the hotline, whatever it dials.
bs_port=$(port 0)
v_port=$(port 4)
baresip_config out "$bs_port"
background baresip -f "$dir/out.conf" -t 60 </dev/null >"$dir/out.log" 2>&1
bs_pid=$!
listening udp "$bs_port" || fail "out: baresip is not listening"
start caller --line sip --sip-listen "127.0.0.1:$v_port" --sip-call "sip:peer@127.0.0.1:$bs_port"
keys caller '7\r'
wait_for "$dir/caller.err" "Answered" 20 || fail "out: baresip did not answer"
wait_for "$dir/caller.out" "$peer_text" 20 || fail "out: vorlan did not read baresip's tones"
sleep 1
send caller 'HELLO PEER 7\r'
keys caller '\003'
end_input caller
wait_exit caller 20
[ "$status" -eq 0 ] || fail "out: vorlan ended with status $status"
kill "$bs_pid" 2>/dev/null || true
wait "$bs_pid" 2>/dev/null || true
expect_in "$dir/caller.jsonl" '"what":"bye"' "out: vorlan's trace"
check_recording out 'HELLO PEER 7'

# baresip calls Vorlan, which rings and is answered with Return.
bs_port=$(port 6)
v_port=$(port 8)
baresip_config in "$bs_port"
start answerer --line sip --sip-listen "127.0.0.1:$v_port"
listening udp "$v_port" || fail "in: vorlan is not listening"
background baresip -f "$dir/in.conf" -t 60 -e "/dial sip:vorlan@127.0.0.1:$v_port" \
  </dev/null >"$dir/in.log" 2>&1
bs_pid=$!
wait_for "$dir/answerer.err" "Incoming call from sip:peer@127.0.0.1:$bs_port" 20 ||
  fail "in: vorlan did not ring"
keys answerer '\r'
wait_for "$dir/answerer.out" "$peer_text" 20 || fail "in: vorlan did not read baresip's tones"
sleep 1
send answerer 'AND BACK 8\r'
keys answerer '\003'
end_input answerer
wait_exit answerer 20
[ "$status" -eq 0 ] || fail "in: vorlan ended with status $status"
kill "$bs_pid" 2>/dev/null || true
wait "$bs_pid" 2>/dev/null || true
expect_in "$dir/answerer.jsonl" '"event":"ring","from":"sip:peer@127.0.0.1:'"$bs_port"'"' \
  "in: vorlan's trace"
check_recording in 'AND BACK 8'
finish
