#!/usr/bin/env bash
# The launcher under faults: an output that fails while it is written, and
# SIGTERM or SIGHUP in the middle of a call. Each gives one clear line on
# standard error and a non-zero status, and what was written so far is kept
# as a complete file.
set -euo pipefail
vorlan=$1
source "$(dirname "$0")/launcher_test_lib.sh"

# A disk that is full: a WAV file fails as its header is written, before
# anything runs; raw audio fails at its first block, in the middle of the run.
for case in wav:2 raw:1; do
  ext=${case%%:*}
  ln -s /dev/full "$dir/full.$ext"
  set +e
  printf '\rTEXT\n' | "$vorlan" --line none --line-out "$dir/full.$ext" >/dev/null 2>"$dir/full.err"
  status=$?
  set -e
  [ "$status" -eq "${case##*:}" ] || fail "a full disk ($ext): exit status $status"
  [ "$(wc -l <"$dir/full.err")" -eq 1 ] || fail "a full disk ($ext): not one line: $(cat "$dir/full.err")"
  grep -q "full.$ext" "$dir/full.err" || fail "a full disk ($ext): the message does not name the file"
done

# Standard output on a full disk: the help (the one made at build time, and
# the parser's after other options) and the version, written at once before
# anything runs, and a call's screen in batch mode, written as it goes, fail
# with status 1 and one line that says so; the call still runs to its end.
while IFS=';' read -r name args; do
  set +e
  # shellcheck disable=SC2086
  printf '\rTEXT\n' | "$vorlan" $args >/dev/full 2>"$dir/$name.err"
  status=$?
  set -e
  [ "$status" -eq 1 ] || fail "standard output full ($name): exit status $status"
  [ "$(wc -l <"$dir/$name.err")" -eq 1 ] ||
    fail "standard output full ($name): not one line: $(cat "$dir/$name.err")"
  grep -q "^vorlan: cannot write standard output: " "$dir/$name.err" ||
    fail "standard output full ($name): the message does not say so: $(cat "$dir/$name.err")"
done <<EOF
help;--help
help_after_options;--line echo -h
version;--version
call;--line echo --trace $dir/call.jsonl
EOF
grep -q '"event":"hook","offhook":false' "$dir/call.jsonl" ||
  fail "standard output full (call): the call was not hung up"

# A signal while a call is running, in real time so that it comes mid-call:
# the files hold what came before it.
for case in TERM:143 HUP:129; do
  sig=${case%%:*}
  want=${case##*:}
  out="$dir/$sig.wav"
  trace="$dir/$sig.jsonl"
  # The keys come through a pipe that stays open, as from a user still typing.
  mkfifo "$dir/$sig.keys"
  set +e
  "$vorlan" --realtime --line none --line-out "$out" --trace "$trace" <"$dir/$sig.keys" \
    >/dev/null 2>"$dir/$sig.err" &
  pid=$!
  exec 3>"$dir/$sig.keys"
  printf '\rSTILL TALKING STILL TALKING\n' >&3
  # Some of the call under way, however slow the machine is to start it.
  wait_for_time "$trace" 1.5 60 || fail "SIG$sig: the call did not reach 1.5 s in the trace"
  kill -"$sig" "$pid"
  wait "$pid"
  status=$?
  exec 3>&-
  set -e
  [ "$status" -eq "$want" ] || fail "SIG$sig: exit status $status, wanted $want"
  grep -q "stopped by" "$dir/$sig.err" || fail "SIG$sig: no message: $(cat "$dir/$sig.err")"
  if command -v soxi >/dev/null; then
    seconds=$(soxi -D "$out" 2>/dev/null || echo 0)
    awk -v s="$seconds" 'BEGIN { exit !(s > 1.0 && s < 10.0) }' ||
      fail "SIG$sig: the audio written so far is not a complete file of about 2 s ($seconds)"
  fi
  tail -n 1 "$trace" | grep -q '^{.*}$' || fail "SIG$sig: the trace does not end with a whole line"
  grep -q '"event":"tone"' "$trace" || fail "SIG$sig: the trace lost what came before"
done

# SIGKILL, which nothing can catch: the trace is written as it goes, so it
# holds the call up to a moment before.
mkfifo "$dir/KILL.keys"
"$vorlan" --realtime --line none --trace "$dir/KILL.jsonl" <"$dir/KILL.keys" >/dev/null 2>&1 &
pid=$!
exec 3>"$dir/KILL.keys"
printf '\rSTILL TALKING\n' >&3
wait_for_time "$dir/KILL.jsonl" 1.2 60 || fail "SIGKILL: the call did not reach 1.2 s in the trace"
kill -KILL "$pid"
wait "$pid" || true
exec 3>&-
grep -q '"event":"connect"' "$dir/KILL.jsonl" || fail "SIGKILL: the trace lost the call"
grep -q '"event":"tone"' "$dir/KILL.jsonl" || fail "SIGKILL: the trace lost the tones sent"
tail -n 1 "$dir/KILL.jsonl" | grep -q '^{.*}$' || fail "SIGKILL: the trace does not end with a whole line"
last=$(tail -n 1 "$dir/KILL.jsonl" | sed -n 's/.*"s":\([0-9.]*\),.*/\1/p')
awk -v s="${last:-0}" 'BEGIN { exit !(s > 1.0) }' ||
  fail "SIGKILL: the trace ends at ${last:-nothing} s of about 2"
finish
