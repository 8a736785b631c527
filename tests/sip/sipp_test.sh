#!/usr/bin/env bash
# vorlan's SIP line against SIPp scenarios on 127.0.0.1: far ends that are
# busy, ring without answering, hang up, send no sound; a registrar asking
# for digest authentication; callers offering no common codec, or calling
# while the line is taken. Each must end cleanly, with its message on
# vorlan's standard error and in its trace.
#
#   sipp_test.sh VORLAN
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

# sipp_start NAME SCENARIO PORT [ARGS...]: SIPp with SCENARIO for one call,
# listening on PORT; its process id in sipp_pid. As the far end (no ARGS
# with the address to call), waited for until it listens.
sipp_start() {
  local name=$1 scenario=$2 port=$3
  shift 3
  background sipp -sf "$scenarios/$scenario" -i 127.0.0.1 -p "$port" -m 1 -nostdin \
    -timeout 40s -timeout_error -mp "$((port + 4))" "$@" >"$dir/$name.sipp" 2>&1
  sipp_pid=$!
  if [ $# -eq 0 ]; then
    listening udp "$port" || fail "$name: SIPp is not listening on $port"
  fi
}

# sipp_done NAME: SIPp ended within 60 s, its scenario completed.
sipp_done() {
  local name=$1 i
  for ((i = 0; i < 600; i++)); do
    kill -0 "$sipp_pid" 2>/dev/null || break
    sleep 0.1
  done
  set +e
  wait "$sipp_pid"
  local st=$?
  set -e
  [ "$st" -eq 0 ] || fail "$name: SIPp's scenario did not complete (status $st)"
}

n=0
# Calls out: vorlan dials 7, which reaches SIPp through the hotline.
# Cases: scenario, extra options, whether vorlan hangs up while it rings,
# the message expected, the trace's record of it, and the transcript's
# disconnect: when the line ended the call, and why (none when vorlan hung up).
while IFS='|' read -r scenario options hang message record why; do
  [ -z "$scenario" ] && continue
  n=$((n + 2))
  name=out$n
  sport=$(port $((n * 5)))
  sipp_start "$name" "$scenario" "$sport"
  # shellcheck disable=SC2086
  start "$name" --line sip --sip-listen "127.0.0.1:$((sport + 2))" \
    --sip-call "sip:7@127.0.0.1:$sport" --transcript "$dir/$name.txt" $options
  keys "$name" '7\r'
  if [ "$hang" = yes ]; then
    wait_for "$dir/$name.err" "Ringing" 20 || fail "$name: no ringing"
    keys "$name" '\003'
  fi
  wait_for "$dir/$name.err" "$message" 30 || fail "$name ($scenario): no '$message'"
  sipp_done "$name"
  hang_up "$name"
  expect_in "$dir/$name.jsonl" "$record" "$name ($scenario)"
  # The line's end is the disconnect, not the Ctrl-C some seconds later.
  # (A call that went past midnight names the date of its end too.)
  [ "$(grep -c '^Disconnected ' "$dir/$name.txt")" -eq 1 ] &&
    grep -qE "^Disconnected (on [0-9-]{10} )?at [0-9:]{8}${why:+ \\($why\\)}\$" "$dir/$name.txt" ||
    fail "$name ($scenario): the transcript's disconnect is not '${why:-plain}':$(cat "$dir/$name.txt")"
done <<'CASES'
busy.xml||no|Busy: 486 Busy Here|"what":"failed","code":486|busy: 486 Busy Here
ring_then_cancel.xml||yes|Hung up before the call was answered|"what":"cancel"|
ring_then_cancel.xml|--sip-answer-timeout 3|no|No answer|"reason":"no answer"|no answer
answer_then_bye.xml||no|The far end hung up|"event":"clear","by":"far"|the far end hung up
answer_silent.xml|--sip-media-timeout 6|no|Nothing from the far end for 6 s|"event":"clear","by":"line"|nothing from the far end for 6 s: the call is dropped
CASES

# Nobody at the address: its host says the port is closed, and the call
# fails at once.
start nobody --line sip --sip-listen "127.0.0.1:$(port 160)" --sip-call "sip:7@127.0.0.1:$(port 162)"
keys nobody '7\r'
wait_for "$dir/nobody.err" "Call failed: nothing answers at 127.0.0.1:$(port 162)" 8 ||
  fail "nobody: the closed port was not reported at once"
hang_up nobody
# A host that takes the INVITE and says nothing: vorlan gives up on its own
# time, long before the stack's 32 s.
background python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
time.sleep(30)' "$(port 166)"
start silent --line sip --sip-listen "127.0.0.1:$(port 164)" --sip-call "sip:7@127.0.0.1:$(port 166)" \
  --sip-setup-timeout 2
keys silent '7\r'
wait_for "$dir/silent.err" "No response from the far end within 2 s" 20 ||
  fail "silent: no message about the silent far end"
hang_up silent

# Registration with digest authentication, refreshed; then a wrong password.
sport=$(port 100)
printf 'secret\n' >"$dir/password"
chmod 600 "$dir/password"
sipp_start register registrar.xml "$sport"
start register --line sip --sip-listen "127.0.0.1:$(port 102)" \
  --sip-registrar "sip:127.0.0.1:$sport" --sip-user alice --sip-password-file "$dir/password"
wait_for "$dir/register.err" "Registered as sip:alice@127.0.0.1:$sport" 20 ||
  fail "register: not registered"
# The scenario ends only once the registration has been refreshed.
sipp_done register
hang_up register
sport=$(port 110)
sipp_start wrong registrar.xml "$sport"
VORLAN_SIP_PASSWORD=guess start wrong --line sip --sip-listen "127.0.0.1:$(port 112)" \
  --sip-registrar "sip:127.0.0.1:$sport" --sip-user alice
wait_for "$dir/wrong.err" "Registration refused: 403 Forbidden" 20 ||
  fail "wrong: the refusal was not reported"
sipp_done wrong
hang_up wrong
for f in "$dir"/register.* "$dir"/wrong.*; do
  case $f in *.keys) continue ;; esac
  if grep -q -e secret -e guess "$f"; then fail "a password shows in $(basename "$f")"; fi
done

# Calls in: garbage, then no common codec (488); a caller rings the line, a
# second one finds it busy (486), and the first gives up (CANCEL).
vport=$(port 120)
start callee --line sip --sip-listen "127.0.0.1:$vport"
listening udp "$vport" || fail "callee: vorlan is not listening"
# First what the network may bring that is no SIP at all, a message cut
# short and one whose description is broken: the line takes calls after it.
python3 - "$vport" <<'PY'
import random, socket, sys
port = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
r = random.Random(7)
for _ in range(300):
    s.sendto(bytes(r.getrandbits(8) for _ in range(r.randrange(1, 1400))), ("127.0.0.1", port))
s.sendto(b"INVITE sip:x SIP/2.0\r\nVia: SIP/2.0/UDP\r\nContent-Length: 99999\r\n\r\nv=0",
         ("127.0.0.1", port))
s.sendto(b"INVITE sip:vorlan@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKjunk\r\n"
         b"From: <sip:junk@127.0.0.1>;tag=1\r\nTo: <sip:vorlan@127.0.0.1>\r\nCall-ID: junk\r\n"
         b"CSeq: 1 INVITE\r\nContent-Type: application/sdp\r\nContent-Length: 22\r\n\r\n"
         b"m=audio x RTP/AVP 0\r\n\r\n", ("127.0.0.1", port))
PY
sleep 0.5
sipp_start codec call_g722.xml "$(port 130)" "127.0.0.1:$vport"
sipp_done codec
wait_for "$dir/callee.err" "had no common codec" 5 || fail "callee: the refused call was not reported"
sipp_start ring call_ring.xml "$(port 140)" "127.0.0.1:$vport"
ring_pid=$sipp_pid
wait_for "$dir/callee.err" "Incoming call from sip:sipp@127.0.0.1:$(port 140)" 10 ||
  fail "callee: did not ring"
sipp_start second call_busy.xml "$(port 150)" "127.0.0.1:$vport"
sipp_done second
wait_for "$dir/callee.err" "found the line busy" 5 || fail "callee: the busy call was not reported"
sipp_pid=$ring_pid
sipp_done ring
wait_for "$dir/callee.err" "hung up" 5 || fail "callee: the caller's CANCEL was not reported"
hang_up callee
expect_in "$dir/callee.jsonl" '"event":"clear","by":"far","why":"cancel"' "callee's trace"
finish
