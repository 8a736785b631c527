#!/usr/bin/env bash
# Calls on a SIP line losing packets, in namespaces of their own: without
# loss the text arrives whole; with 5 % of the packets dropped at random on
# arrival, the call goes on to its end, each lost packet is a gap in the
# sound that keeps the rest in place (the playout never starts afresh, no
# packet counts as late), and the character error rate is reported
# (bench/sip/loss_cer measures it properly: one call is no figure).
#
#   loss_test.sh VORLAN
#
# Skipped (status 77) where no namespace or nftables can be had.
set -euo pipefail
vorlan=$1
here=$(dirname "$0")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
text='GA HELLO 1234 THE QUICK BROWN FOX GA'

set +e
bash "$here/lossy_call.sh" "$vorlan" 0 "$text" >"$dir/clean.txt" 2>"$dir/clean.err" &
clean=$!
bash "$here/lossy_call.sh" "$vorlan" 50 "$text" >"$dir/lossy.txt" 2>"$dir/lossy.err" &
lossy=$!
wait $clean
clean_status=$?
wait $lossy
lossy_status=$?
set -e
if [ $clean_status -eq 77 ] || [ $lossy_status -eq 77 ]; then
  cat "$dir/clean.err"
  exit 77
fi
failures=0
[ $clean_status -eq 0 ] && [ $lossy_status -eq 0 ] ||
  { echo "FAIL: a call did not complete ($clean_status, $lossy_status)"; cat "$dir"/*.err; failures=1; }
got=$(cat "$dir/clean.txt")
[ "$got" = "$text" ] || { echo "FAIL: without loss the answerer read '$got'"; failures=1; }
dropped=$(sed -n 's/^dropped packets //p' "$dir/lossy.err")
[ "${dropped:-0}" -gt 0 ] || { echo "FAIL: no packet was dropped at 5 %"; failures=1; }
media=$(grep '"what":"media"' "$dir/lossy.err" || true)
case $media in
  *'"late":0,'*'"restarts":1,'*) ;;
  *) echo "FAIL: the lost packets upset the playout: $media"; failures=1 ;;
esac
python3 - "$text" "$(cat "$dir/lossy.txt")" <<'PY'
import sys
a, b = sys.argv[1], sys.argv[2]
prev = list(range(len(b) + 1))
for i, x in enumerate(a, 1):
    cur = [i]
    for j, y in enumerate(b, 1):
        cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x != y)))
    prev = cur
print(f"5 % loss: read '{b}', character error rate {prev[-1] / len(a):.2f}")
PY
[ $failures -eq 0 ] && echo ok
exit $failures
