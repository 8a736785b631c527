#!/usr/bin/env bash
# Conversations on a line with noise on it: two virtual PCs on the virtual
# line, the near one dialling or answering and the echo far end typing back,
# at a moderate signal-to-noise ratio; and a line that carries nothing but
# noise, which must show nothing.
#
#   noisy_call_test.sh VORLAN
set -euo pipefail
vorlan=$1
# shellcheck source=launcher_test_lib.sh
source "$(dirname "$0")/launcher_test_lib.sh"

# Cases: name, the keys typed (a printf format), what the call shows (lines
# joined by '/'), and vorlan's options.
while IFS='|' read -r name keys expected options; do
  begin_case
  # shellcheck disable=SC2086
  run "$name" "$keys" $options
  expect_clean_exit "$name"
  got=$(call_lines "$name" | paste -sd/ -)
  [ "$got" = "$expected" ] || fail "$name: the call shows '$got', not '$expected'"
  grep -q '^+++ Disconnected +++'$'\r''$' "$dir/$name.out" || fail "$name: no hang-up shown"
  end_case "$name"
done <<'EOF'
dial|HELLO THERE\n|HELLO THERE/HELLO THERE|--dial 5551234 --snr 20
answer|\rHELLO\n|HELLO/HELLO|--snr 20
dial_figures|MEET AT 7:30? OK\n|MEET AT 7:30? OK/MEET AT 7:30? OK|--dial 5551234 --snr 20
answer_figures|\rMEET AT 7:30? OK\n|MEET AT 7:30? OK/MEET AT 7:30? OK|--snr 20
noise_only|\rHI\n|HI|--line none --snr 20
EOF

# A quiet line: a recording whose tones peak at -45 dBFS, in noise 20 dB
# under them, reads exactly, its first character (after the turn's shift)
# included.
begin_case
printf '\rTHE 3 LITTLE PIGS 1234\n' | "$vorlan" --line none --tx-level -45 --line-out "$dir/quiet.wav" \
  >/dev/null 2>"$dir/quiet_send.err" || fail "quiet: the recording was not made"
if command -v sox >/dev/null 2>&1; then
  # Telephone-band noise at -68 dBFS rms: 20 dB under the tones' power.
  sox -R -n -r 8000 -b 16 -c 1 "$dir/hiss.wav" synth 10 whitenoise sinc 300-3400 gain -n -65
  sox -m "$dir/quiet.wav" "$dir/hiss.wav" "$dir/quiet_noisy.wav" trim 0 "$(soxi -D "$dir/quiet.wav")"
  quiet_in=$dir/quiet_noisy.wav
else
  quiet_in=$dir/quiet.wav
fi
run quiet '\r' --line none --line-in "$quiet_in"
expect_clean_exit quiet
got=$(call_lines quiet | paste -sd/ -)
[ "$got" = "THE 3 LITTLE PIGS 1234" ] || fail "quiet: a line at -45 dBFS shows '$got'"
end_case quiet

# Noisy silence, loud and faint: a line with nothing but noise on it shows
# nothing at all.
if command -v sox >/dev/null 2>&1; then
  for level in -6 -40; do
    begin_case
    sox -R -n -r 8000 -b 16 -c 1 "$dir/noise$level.wav" synth 20 whitenoise sinc 300-3400 gain -n "$level"
    run "noise$level" '\r' --line none --line-in "$dir/noise$level.wav"
    expect_clean_exit "noise$level"
    got=$(call_lines "noise$level" | paste -sd/ -)
    [ -z "$got" ] || fail "noise$level: a line of noise at $level dBFS shows '$got'"
    end_case "noise$level"
  done
fi

# A file from the world has a noise floor: here at about -70 dBFS, and
# nothing else on it.
if command -v sox >/dev/null 2>&1; then
  begin_case
  sox -R -n -r 8000 -b 16 -c 1 "$dir/floor.wav" synth 4 whitenoise vol 0.0003
  run floor '\rHI\n' --line none --line-in "$dir/floor.wav"
  expect_clean_exit floor
  got=$(call_lines floor | paste -sd/ -)
  [ "$got" = HI ] || fail "floor: a line with only a faint noise floor shows '$got', not 'HI'"
  end_case floor
else
  echo "no sox: the noise floor case is left out"
fi

finish
