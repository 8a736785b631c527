#!/usr/bin/env bash
# vorlan and baresip registered over TLS at Kamailio (its tls module) on
# 127.0.0.1, the sound in SRTP, certificates of the test's own CA: calls
# both ways through it, each read at the other end; a registrar whose
# certificate the system's store does not know is refused with the reason.
#
#   kamailio_tls_test.sh VORLAN
#
# Skipped (status 77) without Kamailio and its tls module, baresip (and its
# srtp module), minimodem or openssl.
set -euo pipefail
vorlan=$1
spandsp_tty=""
# shellcheck source=sip_test_lib.sh
source "$(dirname "$0")/sip_test_lib.sh"
# shellcheck source=kamailio_lib.sh
source "$(dirname "$0")/kamailio_lib.sh"
if ! kamailio_available || [ ! -f "$kamailio_modules/tls.so" ]; then
  echo "Kamailio or its tls module (kamailio-tls-modules) is not installed"
  exit 77
fi
# shellcheck source=tls_lib.sh
source "$(dirname "$0")/tls_lib.sh"
# shellcheck source=baresip_lib.sh
source "$(dirname "$0")/baresip_lib.sh"
baresip_module srtp

tls_ca
tls_certificate kamailio "IP:127.0.0.1"
tls_certificate alice "IP:127.0.0.1"
tls_certificate bob "IP:127.0.0.1"

# Kamailio takes TLS on its port + 1; it checks no certificates itself.
kt=127.0.0.1:$(port 41)
cat >"$dir/kamailio-tls.cfg" <<TLS
[server:default]
method = TLSv1.2+
verify_certificate = no
require_certificate = no
private_key = $dir/kamailio.key
certificate = $dir/kamailio.crt

[client:default]
method = TLSv1.2+
verify_certificate = no
require_certificate = no
TLS
kamailio_listen="enable_tls=yes
listen=tls:$kt"
kamailio_globals="loadmodule \"tls.so\"
modparam(\"tls\", \"config\", \"$dir/kamailio-tls.cfg\")"
kamailio_user alice alice-secret
kamailio_user bob bob-secret
kamailio_start
printf 'alice-secret\n' >"$dir/alice.pw"
chmod 600 "$dir/alice.pw"

# alice's vorlan: registered over TLS, taking calls over TLS, SRTP required,
# its hotline bob.
alice=(--line sip --sip-registrar "sips:$kt" --sip-user alice --sip-password-file "$dir/alice.pw"
  --sip-srtp mandatory --sip-call "sips:bob@$kt")

# A registrar whose certificate the system's store does not know.
start stranger "${alice[@]}" --sip-listen "127.0.0.1:$(port 30)"
wait_for "$dir/stranger.err" "Not registered: the server's TLS certificate (/CN=kamailio) does not verify: unable to get local issuer certificate" 30 ||
  fail "stranger: the registrar's certificate was not refused"
end_input stranger
wait_exit stranger 20
[ "$status" -eq 0 ] || fail "stranger: vorlan ended with status $status"
if grep -q "request REGISTER .* from 127.0.0.1:.*alice" "$dir/kamailio.log"; then
  fail "stranger: a REGISTER reached the registrar"
fi

start alice "${alice[@]}" --sip-listen "127.0.0.1:$(port 20)" --sip-ca-file "$dir/ca.pem" \
  --sip-tls-cert "$dir/alice.pem"
wait_for "$dir/alice.err" "Registered as sips:alice@$kt" 30 || fail "alice: not registered over TLS"

# bob: baresip registered over TLS, requiring SRTP, answering by itself.
bs_port=$(port 10)
baresip_registered bob "$bs_port" "sip:bob@$kt;transport=tls" bob-secret ";mediaenc=srtp-mand" \
  "sip_certificate $dir/bob.pem
sip_cafile $dir/ca.pem"

# bob calls alice through the proxy; Return answers.
background baresip -f "$dir/bob.conf" -t 60 -e "/dial sip:alice@$kt;transport=tls" \
  </dev/null >"$dir/bob.log" 2>&1
bob_pid=$!
wait_for "$dir/alice.err" "Incoming call from sip:bob@$kt" 30 || fail "alice: bob's call did not ring"
keys alice '\r'
wait_for "$dir/alice.err" "Answered the call from sip:bob@$kt (SRTP)" 20 ||
  fail "alice: did not answer in SRTP"
wait_for "$dir/alice.out" "$peer_text" 20 || fail "alice: did not read bob's tones"
keys alice '\003'
wait_for "$dir/bob.log" "terminated" 20 || fail "bob: did not see alice hang up"
expect_in "$dir/kamailio.log" "request INVITE sip:alice@$kt;transport=tls" \
  "bob's call went through the proxy"

# alice calls bob, who answers by itself, once registered.
wait_for "$dir/bob.log" "[1 binding]" 30 || fail "bob: not registered"
keys alice '7\r'
wait_line "$dir/alice.err" "vorlan: Answered (SRTP)" 30 || fail "alice: bob did not answer in SRTP"
wait_for "$dir/alice.out" "$peer_text" 20 || fail "alice: did not read bob's tones in her call"
expect_in "$dir/kamailio.log" "request INVITE sip:bob@$kt;transport=tls from 127.0.0.1" \
  "alice's call went through the proxy"
hang_up alice
kill "$bob_pid"
wait "$bob_pid" 2>/dev/null || true
finish
