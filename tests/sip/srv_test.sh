#!/usr/bin/env bash
# A registrar given by name without a port is found through its SRV records
# (RFC 3263), or through the name's own address when it has none: in a
# network namespace of the test's own, whose DNS server (dns_stub.py) is on
# its loopback. vorlan registers with SIPp as the registrar, and a call from
# the SRV target's address and port rings as the registrar's (the name's own
# address is elsewhere).
#
#   srv_test.sh VORLAN
#
# Skipped (status 77) without SIPp, or where no namespace can be made.
set -euo pipefail
if [ -z "${VORLAN_SRV_NAMESPACE:-}" ]; then
  if ! command -v sipp >/dev/null 2>&1; then
    echo "SIPp is not installed"
    exit 77
  fi
  if ! unshare --net --mount true 2>/dev/null; then
    echo "no network namespace can be made here"
    exit 77
  fi
  exec unshare --net --mount --fork env VORLAN_SRV_NAMESPACE=1 bash "$0" "$@"
fi
vorlan=$1
# shellcheck source=sip_test_lib.sh
source "$(dirname "$0")/sip_test_lib.sh"
scenarios=$(cd "$(dirname "$0")/sipp" && pwd)
ip link set lo up
printf 'nameserver 127.0.0.1\n' >"$dir/resolv.conf"
mount --bind "$dir/resolv.conf" /etc/resolv.conf

reg=$(port 0)
background python3 "$(dirname "$0")/dns_stub.py" 127.0.0.1 \
  "SRV:_sip._udp.voip.test=0,0,$reg,reg.voip.test" A:reg.voip.test=127.0.0.1 \
  A:voip.test=127.0.0.9 A:plain.test=127.0.0.1 >"$dir/dns.log" 2>&1
wait_for "$dir/dns.log" listening 10 || fail "the DNS server did not start"

# sipp_run NAME SCENARIO PORT [ARGS...]: SIPp with SCENARIO for one call, in
# the background; its process id in sipp_pid.
sipp_run() {
  local name=$1 scenario=$2 port=$3
  shift 3
  background sipp -sf "$scenarios/$scenario" -i 127.0.0.1 -p "$port" -m 1 -nostdin \
    -timeout 30s -timeout_error -mp "$((port + 4))" -trace_msg -message_file "$dir/$name.msg" \
    "$@" >"$dir/$name.sipp" 2>&1
  sipp_pid=$!
}
sipp_done() {
  local st
  set +e
  wait "$sipp_pid"
  st=$?
  set -e
  [ "$st" -eq 0 ] || fail "$1: SIPp's scenario did not complete (status $st)"
}

# Through the SRV record: registered at its target, and a call from there
# rings.
sipp_run srv registrar.xml "$reg"
VORLAN_SIP_PASSWORD=secret start srv --line sip --sip-listen "127.0.0.1:$(port 10)" \
  --sip-registrar sip:voip.test --sip-user alice
wait_for "$dir/srv.err" "Registered as sip:alice@voip.test" 20 || fail "srv: not registered"
sipp_done srv
sipp_run ring call_ring.xml "$reg" "127.0.0.1:$(port 10)"
wait_for "$dir/srv.err" "Incoming call from sip:sipp@127.0.0.1:$reg" 10 ||
  fail "srv: a call from the registrar did not ring"
sipp_done ring
if grep -q "did not come through the registrar" "$dir/srv.err"; then
  fail "srv: the registrar's call was refused"
fi
hang_up srv

# No SRV record: the name's own address, on SIP's port.
sipp_run plain registrar.xml 5060
VORLAN_SIP_PASSWORD=secret start plain --line sip --sip-listen "127.0.0.1:$(port 20)" \
  --sip-registrar sip:plain.test --sip-user alice
wait_for "$dir/plain.err" "Registered as sip:alice@plain.test" 20 || fail "plain: not registered"
sipp_done plain
hang_up plain
finish
