# shellcheck shell=bash disable=SC2154
# Certificates for the SIP line's TLS tests (sourced after sip_test_lib.sh),
# made with the openssl command in $dir: a CA of the test's own (ca.pem) and
# certificates it signed, each NAME.pem holding the certificate and its key.
#
#   tls_ca                          the CA
#   tls_certificate NAME SAN        NAME.pem for subjectAltName SAN
#                                   ("IP:127.0.0.1", "DNS:elsewhere.example")
#   tls_self_signed NAME SAN        NAME.pem signed by itself
# The test is skipped (status 77) without openssl.

need openssl

tls_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
    -subj "/CN=Vorlan test CA" 2>/dev/null
}

tls_certificate() {
  local name=$1 san=$2
  openssl req -newkey rsa:2048 -nodes -keyout "$dir/$name.key" -out "$dir/$name.csr" \
    -subj "/CN=$name" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n' \
    "$san" >"$dir/$name.ext"
  openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/$name.ext" -out "$dir/$name.crt" 2>/dev/null
  cat "$dir/$name.crt" "$dir/$name.key" >"$dir/$name.pem"
  chmod 600 "$dir/$name.pem"
}

tls_self_signed() {
  local name=$1 san=$2
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/$name.key" -out "$dir/$name.crt" \
    -days 2 -subj "/CN=$name" -addext "subjectAltName=$san" 2>/dev/null
  cat "$dir/$name.crt" "$dir/$name.key" >"$dir/$name.pem"
  chmod 600 "$dir/$name.pem"
}
