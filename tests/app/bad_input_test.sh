#!/usr/bin/env bash
# vorlan refusing what it cannot run: a one-line message on standard error,
# exit status 2, and nothing run (no banner on standard output).
#
#   bad_input_test.sh refusals VORLAN   each kind of bad command line
#   bad_input_test.sh files VORLAN      a refusal leaves alone the files
#                                       named for output
set -euo pipefail
group=$1
vorlan=$2
# shellcheck source=launcher_test_lib.sh
source "$(dirname "$0")/launcher_test_lib.sh"

head -c 4000 /dev/urandom >"$dir/garbage.wav"
# Not writable even by root: a folder that is not there.
nowhere=$dir/no/such/folder

# refused NAME PATTERN ARGS...: vorlan ARGS (with keys that would answer and
# send a line) is refused with one line on standard error that matches the
# extended regular expression PATTERN.
refused() {
  local name=$1 pattern=$2
  shift 2
  run "$name" '\rHELLO\n' "$@"
  [ "$status" -eq 2 ] || fail "$name: exit status $status, not 2"
  [ ! -s "$dir/$name.out" ] || fail "$name: it ran: standard output is not empty"
  local lines
  lines=$(wc -l <"$dir/$name.err")
  [ "$lines" -eq 1 ] || fail "$name: $lines lines on standard error, not 1"
  grep -qE "^vorlan: .*($pattern)" "$dir/$name.err" ||
    fail "$name: the message does not match 'vorlan: ...($pattern)'"
}

case $group in
  refusals)
    # Cases: name, message pattern, arguments (word-split).
    while IFS=';' read -r name pattern args; do
      begin_case
      # shellcheck disable=SC2086
      refused "$name" "$pattern" $args
      end_case "$name"
    done <<EOF
unknown_option;--bogus;--bogus
bad_line;bogus;--line bogus
missing_line_in;call.wav;--line none --line-in $dir/call.wav
corrupt_line_in;garbage.wav;--line none --line-in $dir/garbage.wav
unwritable_line_out;out.wav;--line none --line-out $nowhere/out.wav
unwritable_transcript;cannot write .*calls.txt;--line none --transcript $nowhere/calls.txt
unknown_sound_device;nonexistent|sound;--line audio:nonexistent
card_rate_without_card;--card-rate applies to a sound card;--line none --card-rate 48000
card_rate_not_a_rate;--card-rate: .*fast;--line audio --card-rate fast
card_rate_out_of_range;--card-rate: .*1000 not in range;--line audio --card-rate 1000
fast_sound_card;--fast cannot be used with --line audio;--line audio --fast
file_into_sound_card;--line-in cannot be used with --line audio;--line audio --line-in $dir/garbage.wav
playback_without_sound_card;--playback needs --line audio;--line echo --playback a_out
EOF
    ;;
  files)
    # A refusal found after the files for output were opened must not have
    # emptied them: they may hold the last call. Cases: name, message
    # pattern, arguments; keep.wav and keep.jsonl exist beforehand.
    while IFS=';' read -r name pattern args; do
      begin_case
      printf 'the last call\n' >"$dir/last"
      cp "$dir/last" "$dir/keep.wav"
      cp "$dir/last" "$dir/keep.jsonl"
      # shellcheck disable=SC2086
      refused "$name" "$pattern" $args
      for f in keep.wav keep.jsonl; do
        cmp -s "$dir/last" "$dir/$f" || fail "$name: $f was overwritten"
      done
      end_case "$name"
    done <<EOF
corrupt_line_in;garbage.wav;--line-in $dir/garbage.wav --line-out $dir/keep.wav --trace $dir/keep.jsonl
unknown_sound_device;nonexistent|sound;--line audio:nonexistent --line-out $dir/keep.wav --trace $dir/keep.jsonl
unwritable_trace;t.jsonl;--line none --line-out $dir/keep.wav --trace $nowhere/t.jsonl
EOF
    ;;
  *)
    echo "unknown group $group" >&2
    exit 2
    ;;
esac

finish
