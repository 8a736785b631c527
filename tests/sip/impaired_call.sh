#!/usr/bin/env bash
# One call over a network that delays each packet by a random amount and
# loses some, between two network namespaces of its own joined through vde:
# a switch with a tap on this side, and wirefilter delaying every packet
# (both ways) uniformly within SPREAD_MS (10 ms at least), reordering
# included, on its way to a tap in the far namespace. nftables drops
# PERMILLE of every thousand RTP packets at random as they arrive, on both
# sides.
#
#   impaired_call.sh VORLAN PEER PERMILLE SPREAD_MS TEXT [PEER_TEXT]
#
# PEER vorlan: a vorlan calls another, types TEXT, and what the far one
# shows of it goes to standard output. PEER baresip: a vorlan calls baresip,
# which answers and plays PEER_TEXT (or TEXT) as minimodem's tones; what
# vorlan shows of it is the first line on standard output, and what
# minimodem reads from baresip's recording of vorlan's answer (TEXT) the
# second. minimodem's sender counts on a receiver that returns to letters
# after a space, as vorlan does not: a PEER_TEXT with no letters after
# figures reads the same either way. The
# media counters of the vorlan that received, and the packets dropped, go
# to standard error.
#
# Status 77 when no namespace, nftables or vde can be had.
set -euo pipefail
vorlan=$1
peer=$2
permille=$3
spread=$4
text=$5
peer_text=${6:-$5}
if [ -z "${VORLAN_IN_NETNS:-}" ]; then
  for tool in nft unshare nsenter vde_switch wirefilter; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed" >&2; exit 77; }
  done
  if [ "$peer" = baresip ]; then
    for tool in baresip minimodem sox; do
      command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed" >&2; exit 77; }
    done
  fi
  unshare -n true 2>/dev/null || { echo "no network namespace can be made here" >&2; exit 77; }
  VORLAN_IN_NETNS=1 exec unshare -n bash "$0" "$@"
fi
# shellcheck source=sip_test_lib.sh
source "$(dirname "$0")/sip_test_lib.sh"
port_base=5000
near=10.77.0.1
far=10.77.0.2
ip link set lo up

far_namespace

# The link: switch and tap here, wirefilter on to the far tap.
vde_switch --daemon --hub --tap vnear --sock "$dir/switch" -p "$dir/switch.pid"
half=$((spread / 2))
setsid -f bash -c "echo \$\$ >'$dir/wirefilter.pgid'; sleep infinity |
  wirefilter -v '$dir/switch:tap://vfar' -d $((half + 10))+${half}U >'$dir/wirefilter.log' 2>&1"
stop_link() {
  [ -f "$dir/wirefilter.pgid" ] && kill -- -"$(cat "$dir/wirefilter.pgid")" 2>/dev/null
  [ -f "$dir/switch.pid" ] && kill "$(cat "$dir/switch.pid")" 2>/dev/null
  cleanup
}
trap stop_link EXIT
for ((i = 0; i < 50; i++)); do ip link show vfar >/dev/null 2>&1 && break; sleep 0.1; done
ip link set vfar netns "$far_ns"
ip addr add "$near/24" dev vnear
ip link set vnear up
in_far ip link set lo up
in_far ip addr add "$far/24" dev vfar
in_far ip link set vfar up

a_port=$(port 60)
c_port=$(port 62)
loss_rules="table inet vorlan_loss {
  chain input {
    type filter hook input priority 0; policy accept;
    udp dport != { $a_port, $c_port } numgen random mod 1000 < $permille counter drop
  }
}"
nft -f - <<<"$loss_rules"
in_far nft -f - <<<"$loss_rules"

real_vorlan=$vorlan

# quiet_screen NAME: waits until NAME's screen has stopped changing.
quiet_screen() {
  local limit=$((${#text} * 3 / 10 + 30)) last=-1 quiet=0 size i
  for ((i = 0; i < limit * 2 && quiet < 8; i++)); do
    sleep 0.5
    size=$(wc -c <"$dir/$1.out")
    if [ "$size" -eq "$last" ] && [ "$i" -gt $((${#text} / 4)) ]; then
      quiet=$((quiet + 1))
    else
      quiet=0
    fi
    last=$size
  done
}

# shown NAME: what NAME showed after its connected message, as one line.
shown() {
  awk '/\+\+\+ Disconnected/ { exit } found { print } /\+\+\+ Connected \+\+\+/ { found = 1 }' \
    "$dir/$1.out" | tr -d '\r\n\003' | sed 's/^ *//; s/\^C$//'
  echo
}

if [ "$peer" = vorlan ]; then
  vorlan=$dir/far_vorlan
  start answerer --line sip --sip-listen "$far:$a_port"
  vorlan=$real_vorlan
  start caller --line sip --sip-listen "$near:$c_port" --sip-dial "sip:{digits}@$far:$a_port"
  keys caller '5\r'
  wait_for "$dir/answerer.err" "Incoming call" 30 || { echo "no ring" >&2; exit 1; }
  keys answerer '\r'
  wait_for "$dir/caller.err" "Answered" 10 || { echo "no answer" >&2; exit 1; }
  for who in caller answerer; do
    wait_for "$dir/$who.jsonl" '"event":"connect"' 30 || { echo "$who: no connect" >&2; exit 1; }
  done
  keys caller "$text\\r"
  quiet_screen answerer
  keys caller '\003'
  end_input caller
  end_input answerer
  wait_exit caller 20
  wait_exit answerer 20
  shown answerer
  grep -o '"what":"media"[^}]*' "$dir/answerer.jsonl" >&2 || true
else
  # baresip answers by itself and plays the text after two seconds of
  # quiet, then quiet to the end of the call.
  baresip_host=$far
  baresip_interface=vfar
  baresip_tail=$((${#text} / 4 + 40))
  # shellcheck source=baresip_lib.sh
  source "$(dirname "$0")/baresip_lib.sh"
  baresip_config bs "$a_port"
  background nsenter -t "$far_ns" -n baresip -f "$dir/bs.conf" -t $((${#text} / 3 + 60)) </dev/null \
    >"$dir/bs.log" 2>&1
  bs_pid=$!
  listening udp "$a_port" "$far_ns" || { echo "baresip is not listening" >&2; exit 1; }
  start caller --line sip --sip-listen "$near:$c_port" --sip-call "sip:peer@$far:$a_port"
  keys caller '7\r'
  wait_for "$dir/caller.err" "Answered" 20 || { echo "baresip did not answer" >&2; exit 1; }
  quiet_screen caller
  send caller "$text\\r"
  heard bs "$text" 30 || true
  keys caller '\003'
  end_input caller
  wait_exit caller 20
  kill "$bs_pid" 2>/dev/null || true
  wait "$bs_pid" 2>/dev/null || true
  # What vorlan showed of baresip's text: its line, before what vorlan typed.
  awk 'found && NF { print; exit } /\+\+\+ Connected \+\+\+/ { found = 1 }' "$dir/caller.out" |
    tr -d '\r' | sed 's/^ *//; s/ *$//'
  rec=$(ls "$dir/bs.rec"/*-dec.wav 2>/dev/null | head -n 1)
  if [ -n "$rec" ]; then
    minimodem --rx --baudot --stopbits 1.5 -M 1400 -S 1800 -q -f "$rec" 45.45 2>/dev/null |
      tr -d '\r\n'
  fi
  echo
  grep -o '"what":"media"[^}]*' "$dir/caller.jsonl" >&2 || true
fi
dropped=0
for count in $(nft list chain inet vorlan_loss input | grep -o 'packets [0-9]*' | cut -d' ' -f2) \
  $(in_far nft list chain inet vorlan_loss input | grep -o 'packets [0-9]*' | cut -d' ' -f2); do
  dropped=$((dropped + count))
done
echo "dropped packets $dropped" >&2
