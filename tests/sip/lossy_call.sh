#!/usr/bin/env bash
# One call between two vorlan instances on SIP lines in a network namespace
# of its own, where nftables drops PERMILLE of every thousand RTP packets at
# random as they arrive (on the input hook: dropping on output would make
# the sender skip timestamps). The caller types TEXT; what the answerer
# shows of it goes to standard output, and the packets dropped to standard
# error.
#
#   lossy_call.sh VORLAN PERMILLE TEXT
#
# Status 77 when no namespace or nftables can be had (not root, or no nft).
set -euo pipefail
vorlan=$1
permille=$2
text=$3
if [ -z "${VORLAN_IN_NETNS:-}" ]; then
  command -v nft >/dev/null 2>&1 || { echo "nftables is not installed" >&2; exit 77; }
  command -v unshare >/dev/null 2>&1 || { echo "unshare is not there" >&2; exit 77; }
  unshare -n true 2>/dev/null || { echo "no network namespace can be made here" >&2; exit 77; }
  VORLAN_IN_NETNS=1 exec unshare -n bash "$0" "$@"
fi
# shellcheck source=sip_test_lib.sh
source "$(dirname "$0")/sip_test_lib.sh"
# The namespace is the test's own: its ports need not keep apart.
port_base=5000
ip link set lo up
a_port=$(port 60)
c_port=$(port 62)
nft -f - <<NFT
table inet vorlan_loss {
  chain input {
    type filter hook input priority 0; policy accept;
    udp dport != { $a_port, $c_port } numgen random mod 1000 < $permille counter drop
  }
}
NFT

start answerer --line sip --sip-listen "127.0.0.1:$a_port"
start caller --line sip --sip-listen "127.0.0.1:$c_port" --sip-dial "sip:{digits}@127.0.0.1:$a_port"
keys caller '5\r'
wait_for "$dir/answerer.err" "Incoming call" 30 || { echo "no ring" >&2; exit 1; }
keys answerer '\r'
wait_for "$dir/caller.err" "Answered" 10 || { echo "no answer" >&2; exit 1; }
sleep 1
keys caller "$text\\r"
# The text takes about 150 ms a character; then the answerer's screen stops
# changing.
limit=$((${#text} * 3 / 10 + 20))
last=-1
quiet=0
for ((i = 0; i < limit * 2 && quiet < 8; i++)); do
  sleep 0.5
  size=$(wc -c <"$dir/answerer.out")
  if [ "$size" -eq "$last" ] && [ "$i" -gt $((${#text} / 4)) ]; then
    quiet=$((quiet + 1))
  else
    quiet=0
  fi
  last=$size
done
keys caller '\003'
end_input caller
end_input answerer
wait_exit caller 20
wait_exit answerer 20
# What the answerer showed after its connected message, up to the hang-up,
# as one line.
awk '/\+\+\+ Disconnected/ { exit } found { print } /\+\+\+ Connected \+\+\+/ { found = 1 }' \
  "$dir/answerer.out" | tr -d '\r\n\003' | sed 's/\^C$//'
echo
nft list chain inet vorlan_loss input | grep -o 'packets [0-9]*' | sed 's/^/dropped /' >&2
grep -o '"what":"media"[^}]*' "$dir/answerer.jsonl" >&2 || true
