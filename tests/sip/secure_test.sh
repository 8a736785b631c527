#!/usr/bin/env bash
# Calls in SRTP with baresip on 127.0.0.1 (its srtp module): to baresip
# taking SRTP when offered (mediaenc=srtp), and from baresip requiring it
# (mediaenc=srtp-mand), the text read at both ends; the calls one end's
# --sip-srtp cannot take refused with the reason.
#
#   secure_test.sh VORLAN [SPANDSP_TTY]
#
# Skipped (status 77) without baresip (and its srtp module) or minimodem.
set -euo pipefail
vorlan=$1
spandsp_tty=${2:-}
# shellcheck source=sip_test_lib.sh
source "$(dirname "$0")/sip_test_lib.sh"
# shellcheck source=baresip_lib.sh
source "$(dirname "$0")/baresip_lib.sh"
baresip_module srtp

# A call in SRTP to baresip, which takes it when offered.
bs_port=$(port 0)
v_port=$(port 4)
baresip_config srtp_out "$bs_port" ";mediaenc=srtp"
vorlan_calls srtp_out caller "Answered (SRTP)" 'SECRET 7'
expect_in "$dir/caller.jsonl" '"what":"answered","srtp":true' "srtp out: vorlan's trace"

# baresip requiring SRTP calls a vorlan that requires it too.
bs_port=$(port 6)
v_port=$(port 8)
baresip_config srtp_in "$bs_port" ";mediaenc=srtp-mand"
baresip_calls srtp_in answerer "(SRTP)" 'AND BACK 8' --sip-srtp mandatory
expect_in "$dir/answerer.jsonl" '"what":"answer","from":"sip:peer@127.0.0.1:'"$bs_port"'","srtp":true' \
  "srtp in: vorlan's trace"

# refused NAME BARESIP_PARAMS VORLAN_SRTP REASON: baresip with
# BARESIP_PARAMS calls a vorlan with --sip-srtp VORLAN_SRTP, which refuses
# the call with 488 for REASON without ringing.
refused() {
  local name=$1 params=$2 mode=$3 reason=$4
  bs_port=$(port 10)
  v_port=$(port 12)
  baresip_config "$name" "$bs_port" "$params"
  start "${name}_v" --line sip --sip-listen "127.0.0.1:$v_port" --sip-srtp "$mode"
  listening udp "$v_port" || fail "$name: vorlan is not listening"
  background baresip -f "$dir/$name.conf" -t 20 -e "/dial sip:vorlan@127.0.0.1:$v_port" \
    </dev/null >"$dir/$name.log" 2>&1
  bs_pid=$!
  wait_for "$dir/${name}_v.err" "$reason" 10 || fail "$name: no '$reason' from vorlan"
  wait_for "$dir/$name.log" "488 Not Acceptable Here" 10 || fail "$name: baresip was not told 488"
  if grep -q "Incoming call" "$dir/${name}_v.err"; then fail "$name: vorlan rang"; fi
  kill "$bs_pid" 2>/dev/null || true
  wait "$bs_pid" 2>/dev/null || true
  end_input "${name}_v"
  wait_exit "${name}_v" 10
  [ "$status" -eq 0 ] || fail "$name: vorlan ended with status $status"
}
refused srtp_off ";mediaenc=srtp-mand" off "requires SRTP, and --sip-srtp is off"
refused plain "" mandatory "offers no SRTP this end can use, and --sip-srtp mandatory requires it"
finish
