#!/bin/sh
# The training run of the profile-guided build (cmake/ProfileGuided.cmake):
# the instrumented vorlan does, in small, what the program spends its time
# on. It writes recordings of the PC sending a text, at the line's own rate
# and at 16 kHz, reads them back on the PC and the PCjr, clean and through
# noise at a few levels (the front end's rules for faint and strong tones,
# noise and silence between turns), and, where sox is at hand, through
# G.711 mu-law and GSM 06.10 as a telephone codec leaves them; it holds
# conversations on the echo line on both machines, clean and noisy, and
# dials, through the exchange and to no line. A few seconds.
#   pgo_training.sh VORLAN WORK_DIR
set -eu
vorlan=$1
work=$2
mkdir -p "$work"
cd "$work"
printf '\rGA IS THIS THE ECHO LINE Q 123 (4.5/6)\nQUICK BROWN FOX JUMPS OVER THE LAZY DOG 0987 GA\nOK SK\n' >text.keys
printf '\r' >return.keys
: >empty.keys
"$vorlan" --line none --line-out send.wav <text.keys >/dev/null
"$vorlan" --line none --line-out send16.wav --line-out-rate 16000 --tx-level -20 <text.keys >/dev/null
recordings="send.wav send16.wav"
if command -v sox >/dev/null 2>&1; then
  sox -D send.wav -e u-law mulaw.wav && sox -D send.wav -r 8000 gsm.gsm && sox gsm.gsm -e signed-integer -b 16 gsm.wav &&
    recordings="$recordings mulaw.wav gsm.wav" || true
fi
for machine in pc pcjr; do
  for recording in $recordings; do
    "$vorlan" --machine "$machine" --line none --line-in "$recording" <return.keys >/dev/null
  done
  for snr in 6 12 20; do
    "$vorlan" --machine "$machine" --line none --line-in send.wav --snr "$snr" <return.keys >/dev/null
  done
  "$vorlan" --machine "$machine" --trace trace.jsonl <text.keys >/dev/null
done
"$vorlan" --snr 12 <text.keys >/dev/null
"$vorlan" --dial 5551234 --trace trace.jsonl <text.keys >/dev/null
"$vorlan" --line none --dial 9,5551234 <empty.keys >/dev/null
