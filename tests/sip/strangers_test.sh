#!/usr/bin/env bash
# vorlan's SIP line against callers and far ends that are not what they
# seem, SIPp scenarios on 127.0.0.1: a far end that asks for the password in
# a realm of its own, to a call or to a hang-up, or in the account's realm
# while it is not the registrar; an INVITE that is never
# followed by anything; a caller that leaves the offer to the answer.
#
#   strangers_test.sh VORLAN
#
# Skipped (status 77) without SIPp.
set -euo pipefail
vorlan=$1
# shellcheck source=sip_test_lib.sh
source "$(dirname "$0")/sip_test_lib.sh"
scenarios=$(cd "$(dirname "$0")/sipp" && pwd)
if ! command -v sipp >/dev/null 2>&1; then
  echo "SIPp is not installed"
  exit 77
fi
export VORLAN_SIP_PASSWORD=not-for-strangers

# sipp_start NAME SCENARIO PORT [ARGS...]: SIPp with SCENARIO for one call;
# its process id in sipp_NAME.
sipp_start() {
  local name=$1 scenario=$2 port=$3
  shift 3
  background sipp -sf "$scenarios/$scenario" -i 127.0.0.1 -p "$port" -m 1 -nostdin \
    -timeout 30s -timeout_error -mp "$((port + 4))" -trace_msg \
    -message_file "$dir/$name.msg" "$@" >"$dir/$name.sipp" 2>&1
  eval "sipp_$name=$!"
}

# sipp_done NAME: SIPp's scenario NAME completed within 30 s.
sipp_done() {
  local name=$1 p i st
  p=$(eval "echo \$sipp_$name")
  for ((i = 0; i < 300; i++)); do
    kill -0 "$p" 2>/dev/null || break
    sleep 0.1
  done
  set +e
  wait "$p"
  st=$?
  set -e
  [ "$st" -eq 0 ] || fail "$name: SIPp's scenario did not complete (status $st)"
}

# quit NAME: Ctrl-C, no more keys, and the run ends cleanly.
quit() {
  keys "$1" '\003'
  end_input "$1"
  wait_exit "$1" 20
  [ "$status" -eq 0 ] || fail "$1: vorlan ended with status $status"
}

# The password is not given to a far end's own realm, for a call ...
sipp_start realm stranger_realm.xml "$(port 0)" -key realm stranger.example
sleep 0.5
start caller --line sip --sip-listen "127.0.0.1:$(port 10)" --sip-call "sip:7@127.0.0.1:$(port 0)"
keys caller '7\r'

# ... or for a hang-up.
start answerer --line sip --sip-listen "127.0.0.1:$(port 20)"
sleep 0.5
sipp_start bye stranger_bye.xml "$(port 30)" "127.0.0.1:$(port 20)"

# A ghost INVITE stops ringing within the ring timeout, Return then does not
# answer it, and the next caller (with a delayed offer) rings and is answered.
start callee --line sip --sip-listen "127.0.0.1:$(port 40)" --sip-ring-timeout 3
sleep 0.5
sipp_start ghost ghost_invite.xml "$(port 50)" "127.0.0.1:$(port 40)"

# A registrar that takes the REGISTER and never answers is reported as such.
background python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
time.sleep(30)' "$(port 70)"
start registering --line sip --sip-listen "127.0.0.1:$(port 74)" \
  --sip-registrar "sip:127.0.0.1:$(port 70)" --sip-user alice

# ... nor to one that names the account's realm but is not the registrar.
sipp_start registrar registrar.xml "$(port 80)"
VORLAN_SIP_PASSWORD=secret start registered --line sip --sip-listen "127.0.0.1:$(port 88)" \
  --sip-registrar "sip:127.0.0.1:$(port 80)" --sip-user alice --sip-call "sip:7@127.0.0.1:$(port 90)"
sipp_start same_realm stranger_realm.xml "$(port 90)" -key realm vorlan.test

wait_for "$dir/answerer.err" "Incoming call from sip:stranger@" 10 || fail "answerer: did not ring"
keys answerer '\r'
wait_for "$dir/answerer.err" "Answered the call" 5 || fail "answerer: did not answer"
sleep 1
keys answerer '\003'

wait_for "$dir/caller.err" 'the password is not for realm "stranger.example"' 10 ||
  fail "caller: the stranger's challenge was not reported"
expect_in "$dir/caller.err" 'The password was not sent' "caller"
sipp_done realm
sipp_done bye
wait_for "$dir/answerer.err" 'The password was not sent' 5 ||
  fail "answerer: the stranger's challenge to the BYE was not reported"

wait_for "$dir/callee.err" "was not answered within 3 s (480)" 10 || fail "callee: the ghost rang on"
sipp_done ghost
keys callee '\r'
sleep 1
keys callee '\003'
sleep 1
if grep -q "Answered the call from sip:ghost@" "$dir/callee.err"; then
  fail "callee: Return answered the ghost"
fi
sipp_start late delayed_offer.xml "$(port 60)" "127.0.0.1:$(port 40)"
wait_for "$dir/callee.err" "Incoming call from sip:late@" 10 || fail "callee: the next call did not ring"
keys callee '\r'
wait_for "$dir/callee.err" "Answered the call from sip:late@" 5 ||
  fail "callee: did not answer the delayed offer"
sipp_done late
wait_for "$dir/callee.err" "The far end hung up" 5 || fail "callee: the caller's BYE was not seen"
expect_in "$dir/late.msg" "a=rtpmap:0 PCMU/8000" "late: the 200's offer"

wait_for "$dir/registering.err" "Not registered: no answer from the registrar 127.0.0.1" 10 ||
  fail "registering: the silent registrar was not reported"

wait_for "$dir/registered.err" "Registered as sip:alice@127.0.0.1:$(port 80)" 10 ||
  fail "registered: not registered"
keys registered '7\r'
wait_for "$dir/registered.err" \
  "asked for it in the account's realm \"vorlan.test\", but it is not the registrar 127.0.0.1" 10 ||
  fail "registered: the challenge in the account's realm from a stranger was not reported"
sipp_done same_realm
sipp_done registrar
for who in caller answerer callee registering registered; do quit "$who"; done
# The delayed offer's call had its media, from the answer in the ACK.
expect_in "$dir/callee.jsonl" '"what":"media"' "callee's trace"
for f in "$dir"/*.msg; do
  [ "$(basename "$f")" != registrar.msg ] || continue
  if grep -qi "Authorization: Digest" "$f"; then fail "credentials went to $(basename "$f" .msg)"; fi
done
for who in caller answerer callee; do
  if grep -q "$VORLAN_SIP_PASSWORD" "$dir/$who.err" "$dir/$who.jsonl"; then
    fail "$who: the password shows"
  fi
done
finish
