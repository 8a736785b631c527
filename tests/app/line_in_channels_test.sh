#!/usr/bin/env bash
# --line-in recordings of more than one channel: the channel that carries the
# tones read by default (or the mix, where it reads as well), said in one
# line on standard error; --line-in-channel for one side of a call whose
# parties are each on a channel of their own.
#
#   line_in_channels_test.sh VORLAN
set -euo pipefail
vorlan=$1
if ! command -v sox >/dev/null; then
  echo "sox not found: skipped"
  exit 77
fi
# shellcheck source=launcher_test_lib.sh
source "$(dirname "$0")/launcher_test_lib.sh"

# Two turns, each recorded by vorlan on a silent line: the first at the
# start of its channel, the second after it on the other, as a recording of
# a call keeps each party apart; and silence and band noise as long.
printf '\r555-1234 GA\n' | "$vorlan" --line none --line-out "$dir/a.wav" --fast >/dev/null
printf '\rREPLY FROM B SK\n' | "$vorlan" --line none --line-out "$dir/b.wav" --fast >/dev/null
la=$(soxi -D "$dir/a.wav")
long=$(awk -v a="$la" -v b="$(soxi -D "$dir/b.wav")" 'BEGIN { print a + 0.5 + b }')
sox "$dir/a.wav" "$dir/a_long.wav" pad 0 "$(awk -v a="$la" -v l="$long" 'BEGIN { print l - a }')"
sox "$dir/b.wav" "$dir/b_late.wav" pad "$(awk -v a="$la" 'BEGIN { print a + 0.5 }')" 0
# Silence with no dither (sox would add a faint noise of its own, other
# each run).
sox -D -n -r 8000 -b 16 -c 1 "$dir/silence.wav" trim 0 "$long"
# Louder than the tones, in their band: mixed in, it drowns them (the same
# noise each run).
sox -R -n -r 8000 -b 16 -c 1 "$dir/noise.wav" synth "$long" whitenoise sinc 300-3400 gain -n -1
sox -M "$dir/silence.wav" "$dir/a_long.wav" "$dir/right.wav"
sox -M "$dir/noise.wav" "$dir/a_long.wav" "$dir/right_noise.wav"
sox -M "$dir/a_long.wav" "$dir/b_late.wav" "$dir/parties.wav"

# read_case NAME FILE WANT SAID ARGS...: the call shows WANT (its lines
# joined by spaces), and standard error is one line holding SAID (DIR for
# the test's folder), or nothing when SAID is empty.
read_case() {
  local name=$1 file=$2 want=$3 said=${4//DIR/$dir}
  shift 4
  begin_case
  run "$name" '\r' --line none --line-in "$dir/$file" --fast "$@"
  [ "$status" -eq 0 ] || fail "$name: exit status $status"
  local lines
  lines=$(call_lines "$name" | tr '\n' ' ' | sed 's/ $//')
  [ "$lines" = "$want" ] || fail "$name: read '$lines', not '$want'"
  if [ -z "$said" ]; then
    [ ! -s "$dir/$name.err" ] || fail "$name: standard error is not empty"
  else
    [ "$(wc -l <"$dir/$name.err")" -eq 1 ] || fail "$name: not one line on standard error"
    grep -qF "$said" "$dir/$name.err" || fail "$name: standard error does not say '$said'"
  fi
  end_case "$name"
}

# name;file;what the call shows;what standard error says;options
while IFS=';' read -r name file want said args; do
  # shellcheck disable=SC2086
  read_case "$name" "$file" "$want" "$said" $args
done <<'CASES'
right;right.wav;555-1234 GA;vorlan: --line-in DIR/right.wav: reading the 2 channels mixed (the tones stand out 0 % in channel 1,;
right_noise;right_noise.wav;555-1234 GA;vorlan: --line-in DIR/right_noise.wav: reading channel 2 of 2, which carries the tones;
right_asked;right_noise.wav;555-1234 GA;;--line-in-channel 2
left_asked;right_noise.wav;;;--line-in-channel 1
first_party;parties.wav;555-1234 GA;;--line-in-channel 1
second_party;parties.wav;REPLY FROM B SK;;--line-in-channel 2
both_parties;parties.wav;555-1234 GA REPLY FROM B SK;reading the 2 channels mixed;
mono;a.wav;555-1234 GA;;
CASES

begin_case
run refused '\r' --line none --line-in "$dir/parties.wav" --line-in-channel 3 --fast
[ "$status" -eq 2 ] || fail "--line-in-channel 3: status $status, not 2"
grep -qF "vorlan: --line-in-channel 3: $dir/parties.wav has 2 channels" "$dir/refused.err" ||
  fail "--line-in-channel 3: $(cat "$dir/refused.err")"
end_case refused

finish
