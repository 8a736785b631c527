#!/usr/bin/env bash
# SIP over TLS with baresip on 127.0.0.1, the sound in SRTP, certificates of
# the test's own CA: vorlan calls baresip at a sips: address, checking its
# certificate against --sip-ca-file; baresip calls vorlan, which takes TLS
# with --sip-tls-cert; a server whose certificate the system's store does
# not know, one signed by itself and one for another name are refused with
# the reason.
#
#   tls_test.sh VORLAN
#
# Skipped (status 77) without baresip, minimodem or openssl.
set -euo pipefail
vorlan=$1
spandsp_tty=""
# shellcheck source=sip_test_lib.sh
source "$(dirname "$0")/sip_test_lib.sh"
# shellcheck source=tls_lib.sh
source "$(dirname "$0")/tls_lib.sh"
# shellcheck source=baresip_lib.sh
source "$(dirname "$0")/baresip_lib.sh"
baresip_module srtp

tls_ca
tls_certificate peer "IP:127.0.0.1"
tls_certificate vorlan "IP:127.0.0.1"
tls_certificate elsewhere "DNS:elsewhere.example"
tls_self_signed self "IP:127.0.0.1"

# baresip_tls NAME PORT CERT: baresip requiring SRTP, taking TLS on PORT+1
# with CERT.
baresip_tls() {
  baresip_config "$1" "$2" ";mediaenc=srtp-mand" \
    "sip_certificate $dir/$3.pem
sip_cafile $dir/ca.pem"
}

# vorlan calls baresip over TLS.
bs_port=$(port 0)
baresip_tls out "$bs_port" peer
background baresip -f "$dir/out.conf" -t 60 </dev/null >"$dir/out.log" 2>&1
listening tcp $((bs_port + 1)) || fail "out: baresip is not listening"
start caller --line sip --sip-listen "127.0.0.1:$(port 4)" --sip-ca-file "$dir/ca.pem" \
  --sip-srtp mandatory --sip-call "sips:peer@127.0.0.1:$((bs_port + 1))"
keys caller '7\r'
wait_for "$dir/caller.err" "Answered (SRTP)" 20 || fail "out: no answer over TLS in SRTP"
wait_for "$dir/caller.out" "$peer_text" 20 || fail "out: vorlan did not read baresip's tones"
hang_up caller

# refused NAME CERT CA_OPTION... REASON: vorlan calling baresip, whose
# certificate is CERT, refuses it for REASON.
refused() {
  local name=$1 cert=$2
  shift 2
  local reason=${*: -1}
  local options=("${@:1:$#-1}")
  bs_port=$(port 10)
  baresip_tls "$name" "$bs_port" "$cert"
  background baresip -f "$dir/$name.conf" -t 30 </dev/null >"$dir/$name.log" 2>&1
  local pid=$!
  listening tcp $((bs_port + 1)) || fail "$name: baresip is not listening"
  start "${name}_v" --line sip --sip-listen "127.0.0.1:$(port 14)" "${options[@]}" \
    --sip-call "sips:peer@127.0.0.1:$((bs_port + 1))"
  keys "${name}_v" '7\r'
  wait_for "$dir/${name}_v.err" "Call failed: $reason" 30 || fail "$name: no '$reason' from vorlan"
  if grep -q "call: answering" "$dir/$name.log"; then fail "$name: the call went through"; fi
  end_input "${name}_v"
  wait_exit "${name}_v" 20
  [ "$status" -eq 0 ] || fail "$name: vorlan ended with status $status"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
refused system_store peer \
  "the server's TLS certificate (/CN=Vorlan test CA) does not verify: self-signed certificate in certificate chain (--sip-ca-file gives its authority)"
refused self_signed self --sip-ca-file "$dir/ca.pem" \
  "the server's TLS certificate (/CN=self) does not verify: self-signed certificate"
refused other_name elsewhere --sip-ca-file "$dir/ca.pem" \
  "the server's TLS certificate (/CN=elsewhere) is not for 127.0.0.1"

# baresip calls vorlan over TLS.
bs_port=$(port 6)
v_port=$(port 8)
baresip_tls in "$bs_port" peer
start answerer --line sip --sip-listen "127.0.0.1:$v_port" --sip-tls-cert "$dir/vorlan.pem" \
  --sip-ca-file "$dir/ca.pem" --sip-srtp mandatory
listening tcp $((v_port + 1)) || fail "in: vorlan is not listening for TLS"
background baresip -f "$dir/in.conf" -t 60 \
  -e "/dial sip:vorlan@127.0.0.1:$((v_port + 1));transport=tls" </dev/null >"$dir/in.log" 2>&1
wait_for "$dir/answerer.err" "Incoming call from" 20 || fail "in: vorlan did not ring"
keys answerer '\r'
wait_for "$dir/answerer.err" "(SRTP)" 10 || fail "in: not answered in SRTP"
wait_for "$dir/answerer.out" "$peer_text" 20 || fail "in: vorlan did not read baresip's tones"
hang_up answerer
wait_for "$dir/in.log" "terminated" 5 || fail "in: baresip did not see vorlan hang up"
finish
