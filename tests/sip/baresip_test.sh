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
vorlan_calls out caller "Answered" 'HELLO PEER 7'
expect_in "$dir/caller.jsonl" '"what":"bye"' "out: vorlan's trace"

# baresip calls Vorlan, which rings and is answered with Return.
bs_port=$(port 6)
v_port=$(port 8)
baresip_config in "$bs_port"
baresip_calls in answerer "Answered the call from" 'AND BACK 8'
expect_in "$dir/answerer.jsonl" '"event":"ring","from":"sip:peer@127.0.0.1:'"$bs_port"'"' \
  "in: vorlan's trace"

# Over IPv6: vorlan calls baresip at [::1].
bs_port=$(port 10)
v_port=$(port 12)
baresip_host='[::1]'
baresip_config v6 "$bs_port"
vorlan_calls v6 v6_caller "Answered" 'OVER SIX 6'
expect_in "$dir/v6_caller.jsonl" '"media":"[::1]:' "v6: vorlan's trace"
finish
