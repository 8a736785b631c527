#!/usr/bin/env bash
# vorlan against another TTY modem, a black box that only meets it as line
# audio in files: what vorlan sends (--line-out) the peer reads, and what the
# peer sends (played with --line-in) vorlan reads, at the line's own 8000 Hz
# and at the rates of sound cards.
#
#   peer_test.sh minimodem VORLAN
#   peer_test.sh spandsp VORLAN SPANDSP_TTY
#
# Skipped (status 77) when the peer is not there.
set -euo pipefail
peer=$1
vorlan=$2
spandsp_tty=${3:-}
# shellcheck source=launcher_test_lib.sh
source "$(dirname "$0")/launcher_test_lib.sh"

case $peer in
  minimodem)
    if ! command -v minimodem >/dev/null 2>&1; then
      echo "minimodem is not installed"
      exit 77
    fi
    ;;
  spandsp)
    if [ -z "$spandsp_tty" ] || [ ! -x "$spandsp_tty" ]; then
      echo "spandsp_tty was not built (no libspandsp-dev)"
      exit 77
    fi
    ;;
  *)
    echo "unknown peer $peer" >&2
    exit 2
    ;;
esac
have_sox=false
command -v sox >/dev/null 2>&1 && have_sox=true

# The peer's receiver: the text it reads from FILE (at RATE) on stdout.
peer_rx() {
  local file=$1 rate=$2
  case $peer in
    minimodem)
      minimodem --rx --baudot --stopbits 1.5 -M 1400 -S 1800 -f "$file" 45.45 2>>"$dir/peer.log"
      ;;
    spandsp)
      if [ "$rate" -ne 8000 ]; then
        sox "$file" -D -r 8000 "$dir/rx8000.wav"
        file=$dir/rx8000.wav
      fi
      "$spandsp_tty" rx "$file"
      ;;
  esac
}

# The peer's transmitter: TEXT as line audio at RATE in FILE.
peer_tx() {
  local text=$1 file=$2 rate=$3
  case $peer in
    minimodem)
      printf '%s' "$text" |
        minimodem --tx --baudot --stopbits 1.5 -M 1400 -S 1800 -R "$rate" -f "$file" 45.45
      ;;
    spandsp)
      "$spandsp_tty" tx "$text" "$dir/tx8000.wav"
      # Converted without dither: a noise floor on the line is
      # noisy_call_test.sh's business.
      if [ "$rate" -ne 8000 ]; then
        sox "$dir/tx8000.wav" -D -r "$rate" "$file"
      else
        mv "$dir/tx8000.wav" "$file"
      fi
      ;;
  esac
}

# Cases: direction (to the peer, to the peer after noise, from the peer, or a
# reply from the peer after a line typed here), sample rate of the file, the text sent, and the text
# read at the other end ("=": the same).
#
# Two true differences with minimodem, one in each direction, are pinned
# down by their own cases. Vorlan stays in figures across a space; minimodem
# returns to letters after one. So minimodem's transmitter sends no letters
# shift before a letter that follows a space in figures, and vorlan shows
# that letter as its figure (O and K as 9 and ( below); and vorlan sends no
# figures shift before a figure that follows such a space, and minimodem
# reads it as its letter ($, 5 and ( as D, T and K). The other texts keep
# every space after a figure out of the way.
#
# spandsp's figures table differs for H and G (it reads them as = and +, and
# sends # with the code of $), so its texts leave out # and &.
case $peer in
  minimodem)
    cases=$(
      cat <<'EOF'
to|8000|TEXT|=
to|8000|IT'S PAT, CALL 555-1234 AT 7:30!|=
to|44100|IT'S PAT, CALL 555-1234 AT 7:30!|=
to|8000|OK? $5 (NOW)|OK? DT KNOW)
from|48000|IT'S PAT: 555-1234 (HOME)|=
from|8000|IT'S PAT: 555-1234 (HOME)|=
from|48000|CALL 555-1234, OK?|CALL 555-1234, 9(?
reply|8000|REPLY FROM PEER GA|=
noisy|8000|555-1234 GA|=
EOF
    )
    ;;
  spandsp)
    cases=$(
      cat <<'EOF'
to|8000|CALL 555-1234, OK? $5 (NOW) AT 7:30; BYE!|=
to|44100|CALL 555-1234, OK? $5 (NOW) AT 7:30; BYE!|=
from|8000|CALL 555-1234, OK? $5 (NOW) AT 7:30; BYE!|=
from|44100|CALL 555-1234, OK? $5 (NOW) AT 7:30; BYE!|=
reply|8000|REPLY FROM PEER GA|=
noisy|8000|555-1234 GA|=
EOF
    )
    ;;
esac

n=0
while IFS='|' read -r direction rate text expected; do
  n=$((n + 1))
  [ "$expected" = '=' ] && expected=$text
  name="$peer.$direction.$n"
  if { [ "$rate" -ne 8000 ] && [ "$peer" = spandsp ] || [ "$direction" = reply ] ||
    [ "$direction" = noisy ]; } && ! $have_sox; then
    echo "$name: no sox to convert $rate Hz; case left out"
    continue
  fi
  begin_case
  case $direction in
    to)
      run "$name" "\r$text\n" --line none --line-out "$dir/$name.wav" --line-out-rate "$rate"
      expect_clean_exit "$name"
      [ "$(call_lines "$name")" = "$text" ] || fail "$name: the typed line is not shown as typed"
      if $have_sox; then
        format=$(sox --i -r "$dir/$name.wav")/$(sox --i -c "$dir/$name.wav")/$(sox --i -b "$dir/$name.wav")
        [ "$format" = "$rate/1/16" ] ||
          fail "$name: --line-out wrote rate/channels/bits $format, not $rate/1/16"
      fi
      got=$(peer_rx "$dir/$name.wav" "$rate" | tr -d '\r\n')
      [ "$got" = "$expected" ] || fail "$name: $peer read '$got' where vorlan sent '$text'"
      ;;
    noisy)
      # A turn that starts with figures, after a second of band noise and
      # under it at 10 dB (the same noise each run): the peer settles on the
      # tone during the lead-in of mark and reads the first shift code.
      run "$name" "\r$text\n" --line none --line-out "$dir/$name.turn.wav" --line-out-rate "$rate"
      expect_clean_exit "$name"
      sox "$dir/$name.turn.wav" "$dir/$name.padded.wav" pad 1 0
      sox -R -n -r "$rate" -b 16 -c 1 "$dir/$name.noise.wav" \
        synth "$(soxi -D "$dir/$name.padded.wav")" whitenoise sinc 300-3400 gain -n -16.9
      sox -m "$dir/$name.padded.wav" "$dir/$name.noise.wav" "$dir/$name.wav"
      got=$(peer_rx "$dir/$name.wav" "$rate" | tr -d '\r\n')
      [ "$got" = "$expected" ] || fail "$name: $peer read '$got' where vorlan sent '$text'"
      ;;
    from)
      peer_tx "$text" "$dir/$name.wav" "$rate"
      run "$name" '\r' --line none --line-in "$dir/$name.wav"
      expect_clean_exit "$name"
      got=$(call_lines "$name")
      [ "$got" = "$expected" ] || fail "$name: vorlan shows '$got' where $peer sent '$text'"
      ;;
    reply)
      # The peer, like most TTYs, starts its turn without a line feed; it
      # answers once the typed line has gone out.
      peer_tx "$text" "$dir/$name.tx.wav" "$rate"
      sox "$dir/$name.tx.wav" "$dir/$name.wav" pad 4 0
      run "$name" '\rHELLO GA\n' --line none --line-in "$dir/$name.wav"
      expect_clean_exit "$name"
      got=$(call_lines "$name")
      [ "$got" = "HELLO GA"$'\n'"$expected" ] ||
        fail "$name: the reply is not on a line of its own below the typed line: '$got'"
      ;;
  esac
  end_case "$name"
done <<<"$cases"

finish
