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
# Secrets that group or others may open.
printf 'secret\n' >"$dir/open.pw"
chmod 644 "$dir/open.pw"
printf 'secret\n' >"$dir/group.pw"
chmod 620 "$dir/group.pw"
printf 'a certificate and its key\n' >"$dir/open.pem"
chmod 604 "$dir/open.pem"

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
card_rate_not_a_rate;--card-rate fast: give a rate in Hz;--line audio --card-rate fast
card_rate_out_of_range;--card-rate 1000: give a rate in Hz from 8000 to 192000;--line audio --card-rate 1000
missing_value;--line needs a value;--line
not_an_option;stray: not an option;stray
both_paces;--realtime and --fast: choose one;--realtime --fast
snr_not_a_number;--snr abc: give a ratio in dB;--snr abc
snr_nan;--snr nan: give a ratio in dB;--snr nan
snr_infinite;--snr inf: give a ratio in dB;--snr inf
snr_minus_infinite;--snr -inf: give a ratio in dB;--snr -inf
tx_level_too_high;--tx-level 5: give a level in dBFS from -60 to 0;--tx-level 5
line_delay_nan;--line-delay nan: give a delay;--line-delay nan
unknown_machine;--machine vax: choose pc, xt or pcjr;--machine vax
hang_up_after_zero;--hang-up-after 0: give a time;--hang-up-after 0
line_in_rate_without_raw;--line-in-rate applies to a raw --line-in;--line none --line-in-rate 16000
line_in_rate_of_wav;--line-in-rate applies to a raw --line-in;--line none --line-in $dir/garbage.wav --line-in-rate 16000
dial_letters;--dial HELLO: a number holds only the digits 0 to 9;--line none --dial HELLO
dial_accented;--dial 555é1234: a number holds only the digits;--line none --dial 555é1234
dial_full_width;a number holds only the digits;--line none --dial ５５５
dial_too_long;longer than the 31 characters;--line none --dial 12345678901234567890123456789012
unwritable_screen_dump;cannot write .*/x: No such file;--line none --screen-dump $nowhere/x
sip_call_without_sip;--sip-call needs --line sip;--sip-call sip:tty@127.0.0.1:5070
sip_listen_without_sip;--sip-listen needs --line sip;--line none --sip-listen 127.0.0.1:5070
sip_user_without_sip;--sip-user needs --line sip;--sip-user tty
sip_call_not_sip;--sip-call foo: a SIP address begins with sip:;--line sip --sip-call foo
sip_call_no_host;--sip-call sip:tty@: not a SIP address;--line sip --sip-call sip:tty@
sip_call_bad_port;the port is over 65535;--line sip --sip-call sip:tty@127.0.0.1:99999
sip_dial_not_sip;--sip-dial http://.*: a SIP address begins with sip:;--line sip --sip-dial http://{digits}.example
sip_dial_bad_host;--sip-dial .*not a SIP address;--line sip --sip-dial sip:{digits}@-bad-
sip_registrar_empty_host;--sip-registrar sip:: not a SIP address;--line sip --sip-registrar sip:
sip_call_and_dial;--sip-dial and --sip-call: choose one;--line sip --sip-call sip:a@b --sip-dial sip:{digits}@b
sip_user_at;--sip-user a@b: a SIP user name holds;--line sip --sip-user a@b
sip_password_file_missing;--sip-password-file .*: No such file;--line sip --sip-password-file $nowhere/p
sip_password_file_open;--sip-password-file .*/open.pw: open to others \(mode 0644\). the password must be yours alone: chmod 600 .*/open.pw$;--line sip --sip-password-file $dir/open.pw
sip_password_file_group;--sip-password-file .*/group.pw: open to others \(mode 0620\);--line sip --sip-password-file $dir/group.pw
sip_tls_cert_open;--sip-tls-cert .*/open.pem: open to others \(mode 0604\). its private key must be yours alone: chmod 600 .*/open.pem$;--line sip --sip-tls-cert $dir/open.pem
sip_listen_ipv6_bare;--sip-listen ::1:5093: an IPv6 address goes in brackets, as in \[::1\]:5093;--line sip --sip-listen ::1:5093
sip_listen_no_address;--sip-listen nowhere.invalid:5093: nowhere.invalid is neither an IP address;--line sip --sip-listen nowhere.invalid:5093
fast_sound_card;--fast cannot be used with --line audio;--line audio --fast
file_into_sound_card;--line-in cannot be used with --line audio;--line audio --line-in $dir/garbage.wav
playback_without_sound_card;--playback needs --line audio;--line echo --playback a_out
EOF
    # Values with a space in them.
    while IFS=';' read -r name pattern option value; do
      begin_case
      refused "$name" "$pattern" --line sip "$option" "$value"
      end_case "$name"
    done <<'EOF'
sip_user_space;--sip-user a b: .*no spaces;--sip-user;a b
sip_call_space;--sip-call sip:a b@x: not a SIP address;--sip-call;sip:a b@x
EOF
    # The help names each option's value plainly, without the parser's
    # type names, ranges and exclusions, on an 80-column terminal.
    begin_case
    "$vorlan" --help >"$dir/help.out" 2>"$dir/help.err" || fail "help: exit status $?"
    for word in Excludes INT FLOAT TEXT ' in \['; do
      if grep -q -- "$word" "$dir/help.out"; then
        fail "help: shows '$word':"
        grep -- "$word" "$dir/help.out" >&2
      fi
    done
    grep -q -- '--card-rate HZ ' "$dir/help.out" || fail "help: no '--card-rate HZ'"
    if awk 'length > 80' "$dir/help.out" | grep -q .; then
      fail "help: lines wider than 80 columns:"
      awk 'length > 80' "$dir/help.out" >&2
    fi
    # A plain --help (or -h) prints the help made at build time; with other
    # options it is laid out as the command line is read: the same text.
    for asked in -h "--line echo --help" "--machine pcjr -h"; do
      # shellcheck disable=SC2086 # the options are words
      "$vorlan" $asked >"$dir/help.other" 2>"$dir/help.err" || fail "help ($asked): exit status $?"
      cmp -s "$dir/help.out" "$dir/help.other" || fail "help ($asked) differs from --help's"
    done
    end_case help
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
