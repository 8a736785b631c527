#!/usr/bin/env bash
# vorlan with a sound card as the line, on ALSA devices of the test's own
# making (in a private ~/.asoundrc), so that it runs the same on a machine
# with no sound card.
#
#   audio_device_test.sh choice VORLAN   device listing, choice and messages
#   audio_device_test.sh duplex VORLAN   a call through the card both ways,
#                                        at the line's rate and converted to
#                                        44100 Hz; needs sox (else skipped)
set -euo pipefail

mode=$1
vorlan=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# vorlan_test_line: playback goes to played.f32, capture comes from heard.f32,
# both raw 32-bit float, mono, at the stream's rate. The null device under it
# keeps no time, so a call runs as fast as the host can.
# vorlan_test_mute: playback only.
mkdir "$dir/home"
cat >"$dir/home/.asoundrc" <<EOF
pcm.vorlan_test_line {
  type asym
  playback.pcm { type file slave.pcm "null" file "$dir/played.f32" format "raw" }
  capture.pcm { type file slave.pcm "null" file "/dev/null" infile "$dir/heard.f32" format "raw" }
}
pcm.vorlan_test_mute {
  type asym
  playback.pcm "null"
}
EOF
export HOME="$dir/home"
: >"$dir/heard.f32"

# Runs vorlan with standard input $1; sets status, out and err.
run() {
  local input=$1
  shift
  set +e
  printf '%b' "$input" | "$vorlan" "$@" >"$dir/out" 2>"$dir/err"
  status=$?
  set -e
  out=$(cat "$dir/out")
  err=$(cat "$dir/err")
}

# A device vorlan must refuse: status 2, nothing on standard output, and one
# line on standard error that names the device, the reason and the other
# choices.
expect_refused() {
  local device=$1 reason=$2
  run '' --line "audio:$device"
  [ "$status" -eq 2 ] || fail "audio:$device: status $status, not 2; stderr: $err"
  [ -z "$out" ] || fail "audio:$device: wrote to standard output: $out"
  [ "$(wc -l <"$dir/err")" -eq 1 ] || fail "audio:$device: not one line on stderr: $err"
  for part in "vorlan: cannot open sound device \"$device\"" "$reason" "--list-devices" \
    "--line echo" "--line none"; do
    [[ "$err" == *"$part"* ]] || fail "audio:$device: message lacks '$part': $err"
  done
}

choice() {
  run '' --list-devices
  [ "$status" -eq 0 ] || fail "--list-devices: status $status; stderr: $err"
  [ -z "$err" ] || fail "--list-devices: wrote to standard error: $err"
  line=$(grep -E '^[0-9]+: vorlan_test_line \[ALSA\], [1-9][0-9]* in, [1-9][0-9]* out, [0-9]+ Hz' \
    "$dir/out") || fail "--list-devices does not show vorlan_test_line: $out"
  number=${line%%:*}
  grep -qE '^[0-9]+: vorlan_test_mute \[ALSA\], 0 in, [1-9][0-9]* out, ' "$dir/out" ||
    fail "--list-devices does not show vorlan_test_mute as playback only: $out"

  expect_refused no-such-device-here "no device has that name"
  expect_refused 999 "there is no device number 999"
  expect_refused vorlan_test_mute "both capture and play"
  run '' --line audio:vorlan_test_line --card-rate 8000
  [ "$status" -eq 2 ] || fail "--card-rate 8000: status $status, not 2; stderr: $err"
  [ "$(wc -l <"$dir/err")" -eq 1 ] || fail "--card-rate 8000: not one line on stderr: $err"
  [[ "$err" == *"--card-rate 8000 is below the line's rate of 16000 Hz"* ]] ||
    fail "--card-rate 8000: the message does not say why: $err"

  # The same device by its number and by part of its name in another case
  # opens.
  for device in "$number" TEST_LINE; do
    run '' --line "audio:$device"
    [ "$status" -eq 0 ] || fail "audio:$device: status $status; stderr: $err"
    [ -z "$err" ] || fail "audio:$device: wrote to standard error: $err"
  done
}

# One call: the far end's text, recorded by a vorlan on a silent line, is
# played into the card's capture side three seconds in; the near end answers
# and types its own text, which the card's playback side records and a third
# vorlan decodes. Card rate $1 (empty: the line's own rate, 16000 Hz).
call_through_card() {
  local card_rate=$1 rate=${1:-16000}
  run '\nHELLO THERE\n' --line none --line-out "$dir/far.wav" --line-out-rate 16000 --fast
  [ "$status" -eq 0 ] || fail "recording the far end: status $status; stderr: $err"
  # The receiver's comparator reads any sign at all, so the conversions add
  # neither dither nor a resampling filter's ringing ahead of the tone.
  sox "$dir/far.wav" -t raw -e floating-point -b 32 -c 1 "$dir/heard.f32" pad 3 0 rate -l "$rate"
  rm -f "$dir/played.f32"

  run '\nQUICK FOX\n' --line audio:vorlan_test_line ${card_rate:+--card-rate "$card_rate"}
  [ "$status" -eq 0 ] || fail "rate $rate: the call: status $status; stderr: $err"
  [ -z "$err" ] || fail "rate $rate: the call wrote to standard error: $err"
  [[ "$out" == *"HELLO THERE"* ]] || fail "rate $rate: the near end did not hear the far end: $out"

  [ -s "$dir/played.f32" ] || fail "rate $rate: nothing was played"
  sox -D -t raw -e floating-point -b 32 -c 1 -r "$rate" "$dir/played.f32" -b 16 "$dir/played.wav"
  run '\n' --line none --line-in "$dir/played.wav" --fast
  [ "$status" -eq 0 ] || fail "rate $rate: decoding the playback: status $status; stderr: $err"
  [[ "$out" == *"QUICK FOX"* ]] || fail "rate $rate: the playback does not carry the text: $out"
}

duplex() {
  if ! command -v sox >/dev/null; then
    echo "sox not found: skipped"
    exit 77
  fi
  call_through_card ''
  call_through_card 44100
}

case $mode in
  choice) choice ;;
  duplex) duplex ;;
  *) fail "unknown mode $mode" ;;
esac
echo "passed"
