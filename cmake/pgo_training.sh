#!/bin/sh
# The training run of the profile-guided build (cmake/ProfileGuided.cmake):
# the instrumented vorlan writes a recording of the PC sending a text, reads
# it back clean and through noise, on the PC and the PCjr, and holds
# conversations on the echo line on both, one of them noisy. A few seconds.
#   pgo_training.sh VORLAN WORK_DIR
set -eu
vorlan=$1
work=$2
mkdir -p "$work"
cd "$work"
printf '\rGA IS THIS THE ECHO LINE Q 123 (4.5/6)\nQUICK BROWN FOX JUMPS OVER THE LAZY DOG 0987 GA\nOK SK\n' >text.keys
printf '\r' >return.keys
"$vorlan" --line none --line-out send.wav --line-out-rate 16000 <text.keys >/dev/null
for machine in pc pcjr; do
  "$vorlan" --machine "$machine" --line none --line-in send.wav <return.keys >/dev/null
  "$vorlan" --machine "$machine" --line none --line-in send.wav --snr 10 <return.keys >/dev/null
  "$vorlan" --machine "$machine" --trace trace.jsonl <text.keys >/dev/null
done
"$vorlan" --snr 12 <text.keys >/dev/null
