#!/usr/bin/env bash
# vorlan with sound cards as the line, on ALSA devices of the test's own
# making (in a private ~/.asoundrc) and with no sound server, so that it runs
# the same on a machine with no sound card: listing, choice and messages.
# Calls through the line are in sound_server_test.sh.
#
#   audio_device_test.sh choice VORLAN
set -euo pipefail

mode=$1
vorlan=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# No sound server: none on the machine is asked.
export PULSE_SERVER="unix:$dir/no-server"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# vorlan_test_line: playback goes to played.f32, capture comes from heard.f32
# (empty: silence). vorlan_test_mute: playback only.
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
  local which=$1 reason=$2
  shift 2
  run '' "$@"
  [ "$status" -eq 2 ] || fail "$*: status $status, not 2; stderr: $err"
  [ -z "$out" ] || fail "$*: wrote to standard output: $out"
  [ "$(wc -l <"$dir/err")" -eq 1 ] || fail "$*: not one line on stderr: $err"
  for part in "vorlan: cannot open $which" "$reason" "--list-devices" "--line echo" \
    "--line none"; do
    [[ "$err" == *"$part"* ]] || fail "$*: message lacks '$part': $err"
  done
}

choice() {
  run '' --list-devices
  [ "$status" -eq 0 ] || fail "--list-devices: status $status; stderr: $err"
  [ -z "$err" ] || fail "--list-devices: wrote to standard error: $err"
  [ "$(head -n 1 "$dir/out")" = "no sound server is running (PulseAudio, or PipeWire's PulseAudio side)" ] ||
    fail "--list-devices does not say that no sound server is running: $out"
  line=$(grep -E '^[0-9]+: vorlan_test_line \[ALSA\], [1-9][0-9]* in, [1-9][0-9]* out, [0-9]+ Hz' \
    "$dir/out") || fail "--list-devices does not show vorlan_test_line: $out"
  number=${line%%:*}
  grep -qE '^[0-9]+: vorlan_test_mute \[ALSA\], 0 in, [1-9][0-9]* out, ' "$dir/out" ||
    fail "--list-devices does not show vorlan_test_mute as playback only: $out"

  expect_refused 'playback device "no-such-device-here"' \
    "no playback device has that name, and no sound server is running" \
    --line audio:no-such-device-here
  expect_refused 'playback device "999"' "there is no device number 999" --line audio:999
  expect_refused 'capture device "vorlan_test_mute"' "no capture device has that name" \
    --line audio:vorlan_test_mute
  expect_refused 'playback device "vorlan_test"' \
    "more than one playback device has that name (vorlan_test_line, vorlan_test_mute)" \
    --line audio:vorlan_test
  run '' --line audio:vorlan_test_line --card-rate 8000
  [ "$status" -eq 2 ] || fail "--card-rate 8000: status $status, not 2; stderr: $err"
  [ "$(wc -l <"$dir/err")" -eq 1 ] || fail "--card-rate 8000: not one line on stderr: $err"
  [[ "$err" == *"--card-rate 8000 is below the line's rate of 16000 Hz"* ]] ||
    fail "--card-rate 8000: the message does not say why: $err"

  # The same device by its number, by part of its name in another case, and
  # named for each side on its own, opens. (The null device under these
  # keeps no time: the holes it makes in the line are told, and nothing
  # else.)
  for args in "--line audio:$number" "--line audio:TEST_LINE" \
    "--line audio --playback vorlan_test_mute --capture vorlan_test_line"; do
    # shellcheck disable=SC2086
    run '' $args
    [ "$status" -eq 0 ] || fail "$args: status $status; stderr: $err"
    [ -z "$(grep -v '^vorlan: the sound line had holes' <<<"$err")" ] ||
      fail "$args: wrote to standard error: $err"
  done
}

case $mode in
  choice) choice ;;
  *) fail "unknown mode $mode" ;;
esac
echo "passed"
