#!/usr/bin/env bash
# vorlan on a SIP account at a real registrar and proxy: Kamailio on
# 127.0.0.1 with digest authentication, vorlan and baresip registered there,
# calls both ways through it; a direct call from elsewhere is refused while
# registered; the registrar goes away and comes back.
#
#   kamailio_test.sh VORLAN
#
# Skipped (status 77) without Kamailio, baresip, minimodem or SIPp.
set -euo pipefail
vorlan=$1
# shellcheck source=sip_test_lib.sh
source "$(dirname "$0")/sip_test_lib.sh"
# shellcheck source=kamailio_lib.sh
source "$(dirname "$0")/kamailio_lib.sh"
if ! kamailio_available || ! command -v baresip >/dev/null 2>&1 ||
  ! command -v sipp >/dev/null 2>&1; then
  echo "Kamailio, baresip or SIPp is not installed"
  exit 77
fi
# shellcheck source=baresip_lib.sh
source "$(dirname "$0")/baresip_lib.sh"

# Registrations last 6 s, so that a registrar gone away is soon missed.
kamailio_expires=6
kamailio_user alice alice-secret
kamailio_user bob bob-secret
# Ports at the end of the run's range, apart from the other SIP tests'.
kamailio_start 196
k=$kamailio_addr
printf 'alice-secret\n' >"$dir/alice.pw"
chmod 600 "$dir/alice.pw"

# bob: baresip, registered, answering by itself.
bs_port=$(port 180)
baresip_registered bob "$bs_port" "sip:bob@$k" bob-secret

# alice: vorlan, whose hotline is bob.
start alice --line sip --sip-listen "127.0.0.1:$(port 184)" --sip-registrar "sip:$k" \
  --sip-user alice --sip-password-file "$dir/alice.pw" --sip-call "sip:bob@$k"
wait_for "$dir/alice.err" "Registered as sip:alice@$k" 30 || fail "alice: not registered"

# bob calls alice through the proxy; Return answers.
background baresip -f "$dir/bob.conf" -t 60 -e "/dial sip:alice@$k" </dev/null >"$dir/bob.log" 2>&1
bob_pid=$!
if ! wait_for "$dir/alice.err" "Incoming call from sip:bob@$k" 30; then
  fail "alice: bob's call did not ring"
  tail -n 5 "$dir/bob.log" >&2
fi
keys alice '\r'
wait_for "$dir/alice.err" "Answered the call from sip:bob@$k" 20 || fail "alice: did not answer"
wait_count "$dir/alice.jsonl" '"event":"connect"' 1 30 || fail "alice: bob's call did not connect"
keys alice '\003'
# baresip says "terminated", or, for a BYE that comes just after the call was
# set up, "session closed: Connection reset by peer".
wait_for "$dir/bob.log" $'terminated\nsession closed' 20 || fail "bob: did not see alice hang up"

# alice calls bob, who answers by itself.
wait_for "$dir/kamailio.log" "request REGISTER sip:$k from 127.0.0.1:$bs_port" 30 ||
  fail "bob: did not register"
wait_for "$dir/bob.log" "[1 binding]" 30 || fail "bob: his registration was not taken"
keys alice '7\r'
wait_line "$dir/alice.err" "vorlan: Answered" 30 || fail "alice: bob did not answer"
expect_in "$dir/kamailio.log" "request INVITE sip:bob@$k from 127.0.0.1:$(port 184)" \
  "the call to bob went through the proxy"
wait_count "$dir/alice.jsonl" '"event":"connect"' 2 30 || fail "alice: the call to bob did not connect"
keys alice '\003'
wait_count "$dir/alice.err" "Hung up" 2 20 || fail "alice: did not hang up"
# bob leaves while the registrar is there to take his unregistering.
kill "$bob_pid"
wait "$bob_pid" 2>/dev/null || true

# A caller that goes straight to alice's address, past the registrar.
background sipp -sf "$(dirname "$0")/sipp/call_refused.xml" -i 127.0.0.1 -p "$(port 188)" -m 1 \
  -nostdin -timeout 20s -timeout_error -mp "$(port 190)" "127.0.0.1:$(port 184)" \
  >"$dir/outsider.sipp" 2>&1
outsider=$!
wait_for "$dir/alice.err" "was refused: it did not come through the registrar" 30 ||
  fail "alice: the direct call was not refused"
wait "$outsider" || fail "outsider: SIPp did not get its 403"

# The registrar goes away: alice says so, and registers again once it is back.
kamailio_stop
wait_for "$dir/alice.err" "Not registered: " 20 ||
  fail "alice: the registrar's absence was not reported"
kamailio_restart
wait_count "$dir/alice.err" "Registered as sip:alice@$k" 2 20 || fail "alice: did not register again"
end_input alice
wait_exit alice 20
[ "$status" -eq 0 ] || fail "alice: vorlan ended with status $status"
expect_in "$dir/alice.jsonl" '"what":"bye"' "alice's trace"
finish
