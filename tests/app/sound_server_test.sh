#!/usr/bin/env bash
# vorlan on a sound server of the test's own: PulseAudio in the test's
# folder, with a null sink for each direction and no sound card.
#
#   sound_server_test.sh duplex VORLAN        one call both ways through the
#                                             server, at the line's rate and
#                                             at 44100 Hz converted
#   sound_server_test.sh card VORLAN          the same call through a sound
#                                             card's devices: PortAudio on
#                                             ALSA's pulse device
#   sound_server_test.sh conversation VORLAN  ten conversations of two vorlans
#                                             cross-wired through two sinks,
#                                             five at a time; every one clean
#   sound_server_test.sh lost VORLAN          the server killed in the middle
#                                             of a call
#   sound_server_test.sh devices VORLAN       naming, listing and refusals (a
#                                             loop among them)
#   sound_server_test.sh echo VORLAN          twenty calls whose line returns
#                                             the sender's own tones as echo;
#                                             none reads its own text back
#
# Needs pulseaudio, pulseaudio-utils and sox (scripts/deps); skipped without.
set -euo pipefail

mode=$1
vorlan=$2
for tool in pulseaudio pactl parec paplay sox; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool not found: skipped"
    exit 77
  fi
done

dir=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

# fail MESSAGE: the test fails; a server that went away says why in its log.
fail() {
  echo "FAIL: $*" >&2
  if [ -n "$server_pid" ] && ! kill -0 "$server_pid" 2>/dev/null; then
    echo "the sound server had ended; the end of its log:" >&2
    tail -n 20 "$dir/server.log" >&2 2>/dev/null || true
  fi
  exit 1
}

# start_server SINK...: a server with one null sink for each name, its
# socket in the test's folder; waits (10 s at most) until it answers.
# $server_options: more options for the server.
start_server() {
  mkdir -p "$dir/pulse"
  {
    echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/pulse/native"
    for sink in "$@"; do echo "load-module module-null-sink sink_name=$sink"; done
    echo "load-module module-always-sink"
  } >"$dir/pa.pa"
  export PULSE_SERVER="unix:$dir/pulse/native" HOME="$dir" XDG_RUNTIME_DIR="$dir"
  pulseaudio --system=false --exit-idle-time=-1 -n -F "$dir/pa.pa" --daemonize=no ${server_options:-} \
    >"$dir/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    pactl info >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  cat "$dir/server.log" >&2
  fail "the sound server did not start"
}

# The text each side of a conversation types, and how its keys arrive: the
# call is answered at once, the text typed a while later, then the keys
# stay open until the call is over.
text_a='HELLO THIS IS A CALLING 1234 GA'
text_b='GOOD DAY THIS IS B 5678 SK'

# shows FILE TEXT SECONDS: until the screen in FILE shows TEXT; false after
# SECONDS of the wall clock (a loaded host makes each look slower, not the
# wait longer).
shows() {
  local end=$((EPOCHSECONDS + $3))
  while :; do
    tr -d '\r' <"$1" 2>/dev/null | grep -aqF -- "$2" && return 0
    [ "$EPOCHSECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# keys CALL SIDE START AT MINE THEIRS [TURN]: what end SIDE (a or b) of
# call CALL types: Return START seconds in (the call answered), then MINE:
# AT seconds after that or, with TURN, once its screen shows THEIRS (the
# other end's turn over). The keys stay open until each end's screen shows
# the other's text (the conversation is over), and $keys_seconds at most:
# a garbled call then ends as a call does, its program's status clean, well
# before the timeout that stops a program that hangs.
keys_seconds=45
call_timeout=$((keys_seconds + 15))
keys() {
  local call=$dir/$1 side=$2 mine=$5 theirs=$6 other=b end=$((EPOCHSECONDS + keys_seconds))
  [ "$side" = a ] || other=a
  sleep "$3"
  printf '\r'
  if [ -n "${7:-}" ]; then
    shows "$call.$side.out" "$theirs" $((end - EPOCHSECONDS)) || true
  else
    sleep "$4"
  fi
  printf '%s\n' "$mine"
  shows "$call.$side.out" "$theirs" $((end - EPOCHSECONDS)) &&
    shows "$call.$other.out" "$mine" $((end - EPOCHSECONDS)) || true
}

# cross_call TAG N START TEXT_A AT_A TEXT_B AT_B: two vorlans, A playing
# into a$N and hearing b$N's monitor, B the other way round, each typing as
# keys says (B, with AT_B "turn", once A's turn is over). Leaves
# $dir/$TAG$N.a.out, .b.out, .a.err, .b.err and .status.
cross_call() {
  local tag=$1 n=$2 start=$3 sa sb turn=""
  [ "$7" != turn ] || turn=1
  set +e
  keys "$tag$n" b "$start" "$7" "$6" "$4" $turn |
    timeout "$call_timeout" "$vorlan" --line audio --playback "b$n" --capture "a$n.monitor" \
      >"$dir/$tag$n.b.out" 2>"$dir/$tag$n.b.err" &
  local pid_b=$!
  keys "$tag$n" a "$start" "$5" "$4" "$6" |
    timeout "$call_timeout" "$vorlan" --line audio --playback "a$n" --capture "b$n.monitor" \
      >"$dir/$tag$n.a.out" 2>"$dir/$tag$n.a.err"
  sa=$?
  wait "$pid_b"
  sb=$?
  set -e
  echo "$sa $sb" >"$dir/$tag$n.status"
}

# converse N: A types after 6 s, B once it has read A. In their first
# second or two, the server's null sinks take audio in bursts of up to a
# second or so ahead of their clocks, as no sound card does; the
# conversation begins after that. Leaves $dir/conv$N.*.
converse() {
  cross_call conv "$1" 0 "$text_a" 6 "$text_b" turn
}

conversation() {
  local sinks=() n
  for n in $(seq 10); do sinks+=("a$n" "b$n"); done
  start_server "${sinks[@]}"
  for wave in 0 1; do
    local pids=()
    for n in $(seq $((wave * 5 + 1)) $((wave * 5 + 5))); do
      converse "$n" &
      pids+=($!)
      sleep 0.3  # the server lets in a limited number of clients at once
    done
    wait "${pids[@]}"
  done
  local clean=0 report=""
  for n in $(seq 10); do
    local heard_a heard_b
    heard_a=$(tr -d '\r' <"$dir/conv$n.b.out" | grep -ac "$text_a" || true)
    heard_b=$(tr -d '\r' <"$dir/conv$n.a.out" | grep -ac "$text_b" || true)
    if [ "$(cat "$dir/conv$n.status")" = "0 0" ] && [ "$heard_a" -ge 1 ] && [ "$heard_b" -ge 1 ] &&
      [ ! -s "$dir/conv$n.a.err" ] && [ ! -s "$dir/conv$n.b.err" ]; then
      clean=$((clean + 1))
    else
      report+="conversation $n: status $(cat "$dir/conv$n.status")"$'\n'
      report+="  B read: $(tr -d '\r' <"$dir/conv$n.b.out" | grep -a 'Connected' -A3 | cat -v || true)"$'\n'
      report+="  A read: $(tr -d '\r' <"$dir/conv$n.a.out" | grep -a 'Connected' -A3 | cat -v || true)"$'\n'
      report+="  stderr: $(cat "$dir/conv$n.a.err" "$dir/conv$n.b.err")"$'\n'
    fi
  done
  echo "clean conversations: $clean of 10"
  [ "$clean" -eq 10 ] || fail "garbled conversations:"$'\n'"$report"
}

# One call: the far end's text (recorded by a vorlan on a silent line) is
# played into the sink vorlan hears, two seconds in; vorlan answers and
# types its own text, which is recorded from the sink it plays into and read
# back by a third vorlan. Extra options $@ (a rate for the devices);
# $devices: the options that choose the devices.
call_through_server() {
  local label=$1
  shift
  printf '\nHELLO THERE\n' |
    "$vorlan" --line none --line-out "$dir/far.wav" --line-out-rate 16000 --fast >/dev/null
  parec -d near.monitor --raw --format=float32le --rate=16000 --channels=1 >"$dir/played.f32" &
  local recorder=$!
  : >"$dir/out"
  { shows "$dir/out" Connected 20 && paplay -d far "$dir/far.wav"; } &
  local player=$!
  set +e
  # The reply once the far end's text has come, the keys open until the
  # reply has gone out (the trace's tone-off after it), $keys_seconds at most.
  local end=$((EPOCHSECONDS + keys_seconds))
  # shellcheck disable=SC2086
  {
    printf '\n'
    shows "$dir/out" "HELLO THERE" 30
    local before
    before=$(grep -c '"event":"tone","hz":0' "$dir/trace.jsonl" 2>/dev/null || true)
    printf 'QUICK FOX\n'
    while [ "$EPOCHSECONDS" -lt "$end" ]; do
      [ "$(grep -c '"event":"tone","hz":0' "$dir/trace.jsonl" 2>/dev/null || true)" -gt "$before" ] && break
      sleep 0.1
    done
  } |
    timeout "$call_timeout" "$vorlan" --line audio ${devices:---playback near --capture far.monitor} \
      --trace "$dir/trace.jsonl" "$@" >"$dir/out" 2>"$dir/err"
  local status=$?
  set -e
  wait "$player" || true
  kill "$recorder"
  wait "$recorder" || true
  [ "$status" -eq 0 ] || fail "$label: the call: status $status; stderr: $(cat "$dir/err")"
  [ ! -s "$dir/err" ] || fail "$label: the call wrote to standard error: $(cat "$dir/err")"
  grep -aq "HELLO THERE" "$dir/out" || fail "$label: vorlan did not hear the far end: $(cat -v "$dir/out")"
  sox -t raw -e floating-point -b 32 -c 1 -r 16000 "$dir/played.f32" -b 16 "$dir/played.wav"
  printf '\n' | "$vorlan" --line none --line-in "$dir/played.wav" --fast >"$dir/read" 2>&1 ||
    fail "$label: reading the playback: $(cat "$dir/read")"
  grep -aq "QUICK FOX" "$dir/read" || fail "$label: the playback does not carry the text: $(cat -v "$dir/read")"
}

duplex() {
  start_server near far
  call_through_server "the line's rate"
  call_through_server "44100 Hz" --card-rate 44100
}

# ALSA's pulse device, told by the server's variables which sink and
# source to use.
card() {
  if ! grep -rqs 'pcm.pulse' /usr/share/alsa/alsa.conf.d /etc/alsa/conf.d; then
    echo "ALSA's pulse device is not installed (libasound2-plugins): skipped"
    exit 77
  fi
  start_server near far
  export PULSE_SINK=near PULSE_SOURCE=far.monitor
  devices="--playback pulse --capture pulse" call_through_server "ALSA's pulse device"
}

# The server killed in the middle of a call: vorlan ends within seconds with
# one line on standard error and status 1, its recording and trace whole,
# and the transcript telling why the call ended.
lost() {
  start_server a b
  # The keys stay open until vorlan has ended; $dir/ended says when it did.
  {
    printf '\r'
    sleep 2
    printf 'A LONG LINE OF TEXT THAT IS STILL GOING OUT WHEN THE SERVER DIES\n'
    for _ in $(seq 300); do
      [ -e "$dir/ended" ] && break
      sleep 0.1
    done
  } | {
    set +e
    timeout 30 "$vorlan" --line audio --playback a --capture b.monitor \
      --line-out "$dir/sent.wav" --trace "$dir/trace.jsonl" --transcript "$dir/calls.txt" \
      >"$dir/out" 2>"$dir/err"
    echo $? >"$dir/status"
    date +%s.%N >"$dir/ended"
  } &
  local call=$!
  # Killed while the text goes out: it is typed 2 s after the call is
  # taken, and takes ten seconds to send; the kill comes once its first
  # characters' tones are in the trace.
  for _ in $(seq 300); do
    [ "$(grep -c '"event":"tone"' "$dir/trace.jsonl" 2>/dev/null || true)" -ge 40 ] && break
    sleep 0.1
  done
  kill -9 "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  local killed
  killed=$(date +%s.%N)
  wait "$call"
  local status took
  status=$(cat "$dir/status")
  took=$(awk -v a="$killed" -v b="$(cat "$dir/ended")" 'BEGIN { printf "%.1f", b - a }')
  [ "$status" -eq 1 ] || fail "status $status, not 1 (124: it hung); stderr: $(cat "$dir/err")"
  awk -v t="$took" 'BEGIN { exit !(t < 10) }' || fail "it took $took s to end"
  [ "$(wc -l <"$dir/err")" -eq 1 ] || fail "not one line on standard error: $(cat "$dir/err")"
  grep -q "^vorlan: lost the .* device" "$dir/err" || fail "unclear message: $(cat "$dir/err")"
  local seconds
  seconds=$(soxi -D "$dir/sent.wav") || fail "the recording is not whole"
  awk -v s="$seconds" 'BEGIN { exit !(s > 1) }' || fail "the recording holds $seconds s, not the call"
  grep -q '"event":"tone"' "$dir/trace.jsonl" || fail "the trace lacks the call's tones"
  python3 -c 'import json,sys; [json.loads(l) for l in open(sys.argv[1])]' "$dir/trace.jsonl" ||
    fail "the trace is not whole"
  grep -qE '^Disconnected (on [0-9-]{10} )?at [0-9:]{8} \(lost the .* device' "$dir/calls.txt" ||
    fail "the transcript does not tell the device was lost: $(cat "$dir/calls.txt")"
  echo "ended $took s after the server was killed: $(cat "$dir/err")"
}

devices() {
  start_server a_out b_out
  "$vorlan" --list-devices >"$dir/list" 2>"$dir/err" || fail "--list-devices: $(cat "$dir/err")"
  for line in "^sound server: " "^playback a_out" "^playback b_out" "^capture a_out.monitor" \
    "^capture b_out.monitor"; do
    grep -q "$line" "$dir/list" || fail "--list-devices lacks '$line': $(cat "$dir/list")"
  done
  # Ambiguous, missing, and each name on its own side.
  local cases=(
    "--line audio --capture out.monitor|more than one capture device has that name (a_out.monitor, b_out.monitor)"
    "--line audio:_out|more than one playback device has that name (a_out, b_out)"
    "--line audio --playback c_out|cannot open playback device \"c_out\": no playback device has that name"
    "--line audio --playback a_out --capture a_out.nonesuch|cannot open capture device \"a_out.nonesuch\""
    # A loop: the capture device hears the playback device itself, named,
    # by one name for both, or as the server's defaults.
    "--line audio --playback a_out --capture a_out.monitor|cannot open capture device \"a_out.monitor\": a_out.monitor is the monitor of the playback device a_out: vorlan would hear its own sending (a loop); give the far end's device with --capture (b_out.monitor)"
    "--line audio:a_out|is the monitor of the playback device a_out"
    "--line audio|cannot open the default capture device: a_out.monitor is the monitor of the playback device a_out"
    "--line audio --capture a_out.monitor|cannot open capture device \"a_out.monitor\": a_out.monitor is the monitor of the playback device a_out"
  )
  local c args want
  for c in "${cases[@]}"; do
    args=${c%%|*}
    want=${c#*|}
    set +e
    # shellcheck disable=SC2086
    "$vorlan" $args </dev/null >"$dir/out" 2>"$dir/err"
    local status=$?
    set -e
    [ "$status" -eq 2 ] || fail "$args: status $status, not 2"
    [ "$(wc -l <"$dir/err")" -eq 1 ] || fail "$args: not one line: $(cat "$dir/err")"
    grep -qF "$want" "$dir/err" || fail "$args: message lacks '$want': $(cat "$dir/err")"
  done
  # A part of a name that only one device has opens it.
  "$vorlan" --line audio --playback A_O --capture b_out.mon </dev/null >/dev/null 2>"$dir/err" ||
    fail "parts of names: $(cat "$dir/err")"
  [ ! -s "$dir/err" ] || fail "parts of names wrote to standard error: $(cat "$dir/err")"

  # No server at all: said so.
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  "$vorlan" --list-devices >"$dir/list" 2>"$dir/err" || fail "--list-devices with no server"
  grep -q "^no sound server is running" "$dir/list" || fail "no server: $(cat "$dir/list")"
  set +e
  "$vorlan" --line audio --playback a_out </dev/null >/dev/null 2>"$dir/err"
  local status=$?
  set -e
  [ "$status" -eq 2 ] || fail "no server: status $status, not 2"
  grep -q "no sound server is running" "$dir/err" || fail "no server: $(cat "$dir/err")"
}

# echo_call N: a cross_call whose line returns A's own tones: a loopback
# (loaded beforehand) carries what A sends into b$N, as a line interface's
# hybrid returns the sender's tones, so A hears B and its own echo. B's
# reply is typed while A still sends, so it goes out as soon as B's turn
# allows. Leaves $dir/echo$N.*.
echo_text_a='ONE LINE ONLY GA'
echo_text_b='REPLY FROM B SK'
echo_call() {
  cross_call echo "$1" 1 "$echo_text_a" 4 "$echo_text_b" 6
}

echo_path() {
  local sinks=() n
  for n in $(seq 20); do sinks+=("a$n" "b$n"); done
  # Forty programs at once: the memory shared with each client would be
  # more than the machine lets the server have.
  server_options=--disable-shm=yes
  start_server "${sinks[@]}"
  for n in $(seq 20); do
    pactl load-module module-loopback source="a$n.monitor" sink="b$n" >/dev/null
  done
  for wave in 0 1; do
    local pids=()
    for n in $(seq $((wave * 10 + 1)) $((wave * 10 + 10))); do
      echo_call "$n" &
      pids+=($!)
      sleep 0.3  # the server lets in a limited number of clients at once
    done
    wait "${pids[@]}"
  done
  local clean=0 report="" left
  for n in $(seq 20); do
    # What A's screen shows of the call, its own text and B's taken out:
    # anything else it read is its own echo (or a garbled reply).
    left=$(tr -d '\r\003' <"$dir/echo$n.a.out" | sed -n '/Connected/,/Disconnected/p' |
      sed -e '1d' -e '$d' | tr '\n' ' ')
    left=${left//^C/}
    left=${left/"$echo_text_a"/}
    left=${left/"$echo_text_b"/}
    if [ "$(cat "$dir/echo$n.status")" = "0 0" ] && grep -aq "$echo_text_b" "$dir/echo$n.a.out" &&
      grep -aq "$echo_text_a" "$dir/echo$n.b.out" && [[ ! "$left" =~ [A-Z0-9] ]] &&
      ! grep -v '^vorlan: the sound line had holes' "$dir/echo$n.a.err" "$dir/echo$n.b.err"; then
      clean=$((clean + 1))
    else
      report+="call $n: status $(cat "$dir/echo$n.status"); A read besides its own text and B's: '$left'"$'\n'
      report+="  A read: $(tr -d '\r' <"$dir/echo$n.a.out" | grep -a 'Connected' -A3 | cat -v || true)"$'\n'
      report+="  B read: $(tr -d '\r' <"$dir/echo$n.b.out" | grep -a 'Connected' -A3 | cat -v || true)"$'\n'
      report+="  stderr: $(cat "$dir/echo$n.a.err" "$dir/echo$n.b.err")"$'\n'
    fi
  done
  # Forty programs and twenty loopbacks at once may starve a playback for a
  # moment (told on standard error): not what this test is about.
  printf 'calls without their own echo read back: %s of 20\n' "$clean"
  [ "$clean" -eq 20 ] || fail "own text read back, or the reply cut:"$'\n'"$report"
}

case $mode in
  duplex) duplex ;;
  card) card ;;
  echo) echo_path ;;
  conversation) conversation ;;
  lost) lost ;;
  devices) devices ;;
  *) fail "unknown mode $mode" ;;
esac
echo "passed"
