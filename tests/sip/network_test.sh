#!/usr/bin/env bash
# Calls on a SIP line over a network that loses or delays packets, between
# namespaces of their own (impaired_call.sh), all at once:
# - two vorlans, no loss: the text arrives whole;
# - two vorlans, 5 % of the RTP dropped at random on arrival: the call goes
#   on to its end, each lost packet is a gap that keeps the rest in place
#   (the playout never starts afresh, hardly a packet counts as late), and the
#   character error rate is reported (bench/sip/loss_cer measures it);
# - two vorlans, and baresip to vorlan, each packet delayed by a random
#   10 to 130 ms both ways, reordering included: the text arrives whole, hardly a
#   packet comes too late for its place, and the playout delay has grown
#   past its first 60 ms (bench/sip/jitter_cer measures more spreads).
# "Whole" allows a character for each packet that came too late (below).
#
#   network_test.sh VORLAN
#
# Skipped (status 77) where no namespace, nftables, vde or baresip can be had.
set -euo pipefail
vorlan=$1
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
text='GA HELLO 1234 THE QUICK BROWN FOX GA'
# What baresip plays: no letters after figures (see impaired_call.sh).
peer_text='GA HELLO THE QUICK BROWN FOX 1234'

# Cases: name, peer, loss (per thousand), jitter spread (ms), what is read.
cases="clean vorlan 0 0 $text
lossy vorlan 50 0 -
jitter vorlan 0 120 $text
baresip baresip 0 120 $peer_text"
pids=()
while read -r name peer loss spread _; do
  bash "$here/impaired_call.sh" "$vorlan" "$peer" "$loss" "$spread" "$text" "$peer_text" \
    >"$dir/$name.txt" 2>"$dir/$name.err" &
  pids+=($!)
done <<<"$cases"
set +e
statuses=()
for p in "${pids[@]}"; do
  wait "$p"
  statuses+=($?)
done
set -e
for s in "${statuses[@]}"; do
  if [ "$s" -eq 77 ]; then
    cat "$dir"/*.err
    exit 77
  fi
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# distance A B: how many characters B differs from A by (edit distance).
distance() {
  python3 - "$1" "$2" <<'PY'
import sys
a, b = sys.argv[1], sys.argv[2]
prev = list(range(len(b) + 1))
for i, x in enumerate(a, 1):
    cur = [i]
    for j, y in enumerate(b, 1):
        cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x != y)))
    prev = cur
print(prev[-1])
PY
}
i=0
while read -r name peer loss spread expected; do
  [ "${statuses[$i]}" -eq 0 ] || fail "$name: the call did not complete: $(cat "$dir/$name.err")"
  i=$((i + 1))
  got=$(head -n 1 "$dir/$name.txt")
  media=$(grep '"what":"media"' "$dir/$name.err" || true)
  packets=$(echo "$media" | sed -n 's/.*"what":"media","packets":\([0-9]*\).*/\1/p')
  late=$(echo "$media" | sed -n 's/.*"late":\([0-9]*\).*/\1/p')
  case $media in
    *'"restarts":1,'*) ;;
    *) fail "$name: the playout started afresh: $media" ;;
  esac
  # A packet too late for its place is a hole of 20 ms in the sound, about
  # a bit. A loaded machine may hold a sender back past its packets' places
  # now and then: one packet in a hundred, each of whose holes may cost the
  # text a character (a hole cut into the text's tones at 200 places cost
  # none at 143, one at 51, more at 6: those fell on a shift code). Beyond
  # that it is the playout's fault, or the receiver's.
  [ -n "$packets" ] && [ -n "$late" ] && [ $((late * 100)) -le "$packets" ] ||
    fail "$name: packets were late: $media"
  if [ "$expected" != - ] && [ "$got" != "$expected" ] &&
    [ "$(distance "$expected" "$got")" -gt "${late:-0}" ]; then
    fail "$name: read '$got', not '$expected', with ${late:-no} packets late"
  fi
  if [ "$spread" -gt 0 ]; then
    delay=$(echo "$media" | sed -n 's/.*"delay_ms":\([0-9]*\).*/\1/p')
    [ "${delay:-0}" -gt 60 ] || fail "$name: the playout delay did not follow the jitter: $media"
  fi
done <<<"$cases"

dropped=$(sed -n 's/^dropped packets //p' "$dir/lossy.err")
[ "${dropped:-0}" -gt 0 ] || fail "no packet was dropped at 5 %"
lossy=$(head -n 1 "$dir/lossy.txt")
wrong=$(distance "$text" "$lossy")
echo "5 % loss: read '$lossy', character error rate $(awk -v w="$wrong" -v n="${#text}" 'BEGIN { printf "%.2f", w / n }')"
[ $failures -eq 0 ] && echo ok
exit $failures
