#!/usr/bin/env bash
# SIP lines listening on the any address and over IPv6, between two network
# namespaces of the test's own joined by a veth pair (near 10.78.0.1 and
# fd78::1, far 10.78.0.2 and fd78::2; loopback in each), all calls at once:
# - any4_in: a vorlan on 0.0.0.0 called at its non-loopback address;
# - any4_out: a vorlan on 0.0.0.0 calling out, its From and Contact (and
#   the stream it describes) at the address the route leaves from;
# - v6: a vorlan on [::] called over IPv6 at its non-loopback address;
# - dual: the same listener called over IPv4 (dual stack);
# - hosts: a vorlan on 0.0.0.0 called at "localhost" by a vorlan listening
#   there, a name only the hosts file gives; the call comes to 127.0.0.1,
#   which the answer describes rather than 10.78.0.1;
# - v6_loopback: two vorlans on [::1].
# In each, each end reads what the other types: the media flows both ways,
# so each end's description carried an address the other reaches.
#
#   addresses_test.sh VORLAN
#
# Skipped (status 77) where no namespace can be made.
set -euo pipefail
vorlan=$1
if [ -z "${VORLAN_IN_NETNS:-}" ]; then
  unshare -n true 2>/dev/null || {
    echo "no network namespace can be made here"
    exit 77
  }
  VORLAN_IN_NETNS=1 exec unshare -n bash "$0" "$@"
fi
# shellcheck source=sip_test_lib.sh
source "$(dirname "$0")/sip_test_lib.sh"
grep -qE '^[[:space:]]*127\.0\.0\.1[[:space:]].*\blocalhost\b' /etc/hosts || {
  echo "the hosts file does not give localhost as 127.0.0.1"
  exit 77
}
ip link set lo up

far_namespace
ip link add vnear type veth peer name vfar
ip link set vfar netns "$far_ns"
ip addr add 10.78.0.1/24 dev vnear
ip -6 addr add fd78::1/64 dev vnear nodad
ip link set vnear up
in_far ip link set lo up
in_far ip addr add 10.78.0.2/24 dev vfar
in_far ip -6 addr add fd78::2/64 dev vfar nodad
in_far ip link set vfar up
near_vorlan=$vorlan

# Cases: name, answerer's side and --sip-listen host, caller's side and
# --sip-listen host, the host the caller dials, the caller's address as
# the answerer sees it ring.
cases="any4_in near 0.0.0.0 far 10.78.0.2 10.78.0.1 10.78.0.2
any4_out far 10.78.0.2 near 0.0.0.0 10.78.0.2 10.78.0.1
v6 near [::] far [fd78::2] [fd78::1] [fd78::2]
dual near [::] far 10.78.0.2 10.78.0.1 10.78.0.2
hosts near 0.0.0.0 near localhost localhost localhost
v6_loopback near [::1] near [::1] [::1] [::1]"

# side NAME SIDE ARGS...: starts vorlan NAME in SIDE's namespace.
side() {
  local name=$1 where=$2
  shift 2
  if [ "$where" = far ]; then vorlan=$dir/far_vorlan; else vorlan=$near_vorlan; fi
  start "$name" "$@"
  vorlan=$near_vorlan
}

n=0
while read -r name a_side a_host c_side c_host dial _; do
  a_port=$(port $((n * 4)))
  c_port=$(port $((n * 4 + 2)))
  side "a_$name" "$a_side" --line sip --sip-listen "$a_host:$a_port"
  side "c_$name" "$c_side" --line sip --sip-listen "$c_host:$c_port" \
    --sip-dial "sip:{digits}@$dial:$a_port"
  eval "c_port_$name=$c_port"
  n=$((n + 1))
done <<<"$cases"
while read -r name _; do keys "c_$name" '5\r'; done <<<"$cases"
while read -r name _ _ _ _ _ from; do
  port_var=c_port_$name
  if wait_for "$dir/a_$name.err" "Incoming call from sip:vorlan@$from:${!port_var}" 30; then
    keys "a_$name" '\r'
  else
    fail "$name: the answerer never rang"
  fi
done <<<"$cases"
while read -r name _; do
  wait_for "$dir/c_$name.err" "Answered" 20 || fail "$name: the caller never heard the answer"
done <<<"$cases"
sleep 1
while read -r name _; do keys "c_$name" 'AB\r'; done <<<"$cases"
while read -r name _; do
  wait_for "$dir/a_$name.out" "AB" 30 || fail "$name: the answerer did not read the caller"
done <<<"$cases"
while read -r name _; do keys "a_$name" 'CD\r'; done <<<"$cases"
while read -r name _; do
  wait_for "$dir/c_$name.out" "CD" 30 || fail "$name: the caller did not read the answerer"
done <<<"$cases"
while read -r name _; do
  hang_up "c_$name"
  hang_up "a_$name"
done <<<"$cases"
# Where each end of the calls that listen on the any address described its
# stream: the address the call came to, or the route to the far end leaves
# from.
expect_in "$dir/a_any4_in.jsonl" '"media":"10.78.0.1:' "any4_in's answer"
expect_in "$dir/c_any4_out.jsonl" '"media":"10.78.0.1:' "any4_out's offer"
expect_in "$dir/a_v6.jsonl" '"media":"[fd78::1]:' "v6's answer"
expect_in "$dir/a_dual.jsonl" '"media":"10.78.0.1:' "dual's answer"
expect_in "$dir/a_hosts.jsonl" '"media":"127.0.0.1:' "hosts' answer"
expect_in "$dir/c_v6_loopback.jsonl" '"media":"[::1]:' "v6_loopback's offer"
finish
