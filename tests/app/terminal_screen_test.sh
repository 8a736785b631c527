#!/bin/sh
# vorlan on terminals smaller than its 80 x 25 screen, under tmux: at 80 x 24
# and 40 x 12 the view follows the cursor once the screen has filled, with the
# signal indicator and the status line in view, and says once that it is
# smaller; the corner tells a quiet line at the prompt; Tab and Esc shown (and
# dumped) as the PC's characters; the echo's answer after a pause mid-line;
# a paste cut short by Ctrl-C; and the sound
# line's status line gone when vorlan ends.
#
#   terminal_screen_test.sh VORLAN
set -eu

vorlan=$1
# shellcheck source=tmux_test_lib.sh
. "$(dirname "$0")/tmux_test_lib.sh"

prompt_up() { shows '^To answer a call: <Return>' && shows '^> *$'; }
# The latest call message in view.
last_is() { grep '^+++ ' "$dir/screen" | tail -n 1 | grep -q "^+++ $1"; }
corner_quiet() { row 0 | grep -q '<      >$'; }
corner_quiet_80() { row 0 | grep -Eq '^ {72}<      >$'; }

# ---- 80 x 24, a silent line: three calls fill the screen and scroll it.
new_pane 80 24
tm send-keys -t vt "'$vorlan' --line none --screen-dump '$dir/dump'; echo \"vorlan ended: \$?\"" Enter
wait_until "a word that the terminal is smaller than the screen" 15 shows 'smaller than 80x25'
wait_until "banner and prompt" 15 prompt_up
# The corner is drawn after the text it stands beside: waited for, as the
# terminal may be read between the two.
wait_until "80x24: a quiet line told in the corner at the prompt" 5 corner_quiet_80
for n in 1 2 3; do
  tm send-keys -t vt Enter
  wait_until "call $n" 10 last_is Connected
  [ "$n" -eq 3 ] && break
  tm send-keys -t vt C-c
  wait_until "hang-up $n" 10 last_is Disconnected
done
tm send-keys -t vt hello Tab Escape
wait_until "the typed text" 10 shows '^hello○←$'
# Said once: the word goes after a few seconds and gives its row back.
no_word() { ! shows 'smaller than'; }
wait_until "the word on the smaller terminal gone" 10 no_word
[ "$(cursor)" = "23,7" ] || fail "80x24: cursor at $(cursor), not after the text on the last row"
row 23 | grep -q '^hello○←$' || fail "80x24: the newest line is not on the terminal's last row"
row 0 | grep -Eq '^ {72}(<SIGNAL>|<      >)$' || fail "80x24: no indicator at the top right of the view"
tm send-keys -t vt C-c
wait_until "hang-up 3" 10 last_is Disconnected
tm send-keys -t vt C-c
wait_until "vorlan's end" 10 shows '^vorlan ended: 0$'
grep -q '^hello○←' "$dir/dump" || fail "the screen dump does not show Tab and Esc as the screen does"
if tr -d '\n' <"$dir/dump" | LC_ALL=C grep -q '[[:cntrl:]]'; then
  fail "the screen dump holds control bytes"
fi
tm kill-session -t vt

# ---- 40 x 12 on the echo line: the reply, a hang-up while it comes in, a paste.
new_pane 40 12
tm send-keys -t vt "'$vorlan'; echo \"vorlan ended: \$?\"" Enter
wait_until "banner and prompt" 15 prompt_up
tm send-keys -t vt Enter
wait_until "connected" 10 last_is Connected
# A pause in the middle of the line, as a person thinks of a word: the echo
# answers once the line is ended, on a line of its own below it.
tm send-keys -t vt 'hi'
wait_until "the first word typed" 10 shows '^hi$'
sleep 1.5
tm send-keys -t vt ' there' Enter
answered() { grep -A1 '^hi there$' "$dir/screen" | tail -n 1 | grep -q '^HI THERE$'; }
wait_until "the echo's answer below the line typed" 20 answered
row 0 | grep -Eq '(<SIGNAL>|<      >)$' || fail "40x12: no indicator at the top right of the view"
y=$(cursor | cut -d, -f1)
[ "$y" -lt 12 ] || fail "40x12: the cursor is out of view"

tm send-keys -t vt 'abcdefgh' Enter
wait_until "the echo's answer coming in" 25 shows '^AB'
tm send-keys -t vt C-c
wait_until "hung up in the answer" 10 last_is Disconnected
wait_until "40x12: the corner quiet after a hang-up" 5 corner_quiet

# 500 characters pasted, then Ctrl-C: the call ends at once, the rest of the
# paste dropped (sending it all would take some 80 s).
tm send-keys -t vt Enter
wait_until "second call" 10 last_is Connected
tm set-buffer "$(printf '%0500d' 0)"
tm paste-buffer -t vt
wait_until "the paste being sent" 10 shows '^000'
tm send-keys -t vt C-c
wait_until "hung up in the paste" 3 last_is Disconnected
tm send-keys -t vt C-c
wait_until "vorlan's end" 10 shows '^vorlan ended: 0$'
tm kill-session -t vt

# ---- 80 x 24 with the sound line's status line, on ALSA devices of the
# test's own (silence in, nothing out), no sound server.
mkdir "$dir/home"
cat >"$dir/home/.asoundrc" <<ALSA
pcm.vorlan_test_line {
  type asym
  playback.pcm "null"
  capture.pcm { type file slave.pcm "null" file "/dev/null" infile "$dir/heard.f32" format "raw" }
}
ALSA
: >"$dir/heard.f32"
new_pane 80 24
tm send-keys -t vt "HOME='$dir/home' PULSE_SERVER='unix:$dir/none' '$vorlan' --line audio:vorlan_test_line; echo \"vorlan ended: \$?\"" Enter
status_up() { row 23 | grep -q '^line in silence  carrier no  line out silence'; }
wait_until "the status line, silence told as silence" 15 status_up
tm send-keys -t vt C-c
wait_until "vorlan's end" 10 shows '^vorlan ended: 0$'
shows 'line in' && fail "the status line is left on the terminal"

echo "terminal on small screens: all checks passed"
