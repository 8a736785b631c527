#!/bin/sh
# vorlan in terminal mode, run from a shell in a tmux pane of 100 x 30 on a
# tmux server of the test's own: the virtual screen at the top left with the
# indicator in its top-right corner, the cursor where the text goes, a
# call on the echo line, Ctrl-C as a key (it disconnects, then quits), the
# terminal as it was once vorlan has gone, an arrow key pressed with
# Ctrl-C leaving nothing for the next call, and standard output redirected.
#
#   terminal_mode_test.sh VORLAN
set -eu

vorlan=$1
# shellcheck source=tmux_test_lib.sh
. "$(dirname "$0")/tmux_test_lib.sh"

new_pane 100 30
tm send-keys -t vt "stty -a >'$dir/stty.before'" Enter
tm send-keys -t vt "'$vorlan'; echo \"vorlan ended: \$?\"" Enter

# The banner and the prompt, drawn from the pane's top-left corner.
prompt_up() { shows '^To answer a call: <Return>' && shows '^> *$'; }
wait_until "banner and prompt" 15 prompt_up
row 1 | grep -q '^Vorlan Version' || fail "banner not on the screen's second row"
shows "$vorlan" && fail "the command line is still on the screen: the screen is not drawn over it"

# Return answers on the echo line.
tm send-keys -t vt Enter
wait_until "connected" 15 shows '^+++ Connected +++'
# The indicator: in the virtual screen's top-right corner, not the pane's.
indicator() { row 0 | grep -Eq '^ {72}(<SIGNAL>|<      >)$'; }
wait_until "the indicator in the screen's top-right corner" 10 indicator

# A word as typed, the cursor right after it; then the far end types it back.
tm send-keys -t vt "ping"
wait_until "the word typed" 10 shows '^ping$'
y=$(grep -n '^ping$' "$dir/screen" | head -n 1 | cut -d: -f1)
[ "$(cursor)" = "$((y - 1)),4" ] || fail "cursor at $(cursor), not after the word on row $((y - 1))"
tm send-keys -t vt Enter
wait_until "the word echoed back" 25 shows '^PING'

# Ctrl-C is a key for the program: it disconnects and the prompt comes back.
tm send-keys -t vt C-c
again() { shows '^+++ Disconnected +++' && [ "$(count '^To answer a call')" -ge 2 ]; }
wait_until "disconnected, prompt again" 15 again
shows '^vorlan ended' && fail "vorlan ended on the first Ctrl-C"

# The terminal as it was before vorlan: settings, the cursor shown, and the
# shell's typing echoed.
as_before() {
  way=$1
  [ "$(tm display-message -p -t vt '#{cursor_flag}')" = 1 ] || fail "$way: the cursor is left hidden"
  tm send-keys -t vt "stty -a >'$dir/stty.after'; echo typed-and-shown-$way" Enter
  # The typed line comes back on the screen only if the terminal echoes again.
  echoed() { shows "echo typed-and-shown-$way\$" && shows "^typed-and-shown-$way\$"; }
  wait_until "$way: the shell's typing echoed" 10 echoed
  cmp -s "$dir/stty.before" "$dir/stty.after" || {
    diff "$dir/stty.before" "$dir/stty.after" >&2 || true
    fail "$way: terminal settings differ after vorlan"
  }
  for flag in icanon echo isig icrnl; do
    tr ' ;' '\n\n' <"$dir/stty.after" | grep -qx "$flag" || fail "$way: $flag is off after vorlan"
  done
}

# Ctrl-C at the prompt quits.
tm send-keys -t vt C-c
wait_until "vorlan's exit" 15 shows '^vorlan ended: 0$'
as_before exit

# Ended by a signal, vorlan hands the terminal back all the same.
tm send-keys -t vt "clear; '$vorlan'; echo \"vorlan ended: \$?\"" Enter
started() { ! shows typed-and-shown && prompt_up; }
wait_until "vorlan started again" 15 started
shell=$(tm display-message -p -t vt '#{pane_pid}')
# cat reads on past a process that ends meanwhile, where awk would stop.
pid=$(cat /proc/[0-9]*/stat 2>/dev/null | awk -v shell="$shell" '$4 == shell { print $1 }' | head -n 1)
[ -n "$pid" ] || fail "no process under the pane's shell"
kill -TERM "$pid"
wait_until "vorlan's end by SIGTERM" 15 shows '^vorlan ended: 143$'
as_before sigterm
# An arrow key and Ctrl-C pressed together end the call and leave no key
# behind: the next call on a silent line shows nothing.
tm send-keys -t vt "clear; '$vorlan' --line none; echo \"vorlan ended: \$?\"" Enter
started_none() { ! shows 'vorlan ended: 143' && prompt_up; }
wait_until "vorlan on a silent line" 15 started_none
tm send-keys -t vt Enter
wait_until "the first call" 15 shows '^+++ Connected +++'
tm send-keys -t vt Up C-c
wait_until "the first call hung up" 15 shows '^+++ Disconnected +++'
tm send-keys -t vt Enter
second() { [ "$(count '^+++ Connected +++')" -ge 2 ]; }
wait_until "the second call" 15 second
sleep 2
tm capture-pane -p -t vt >"$dir/screen"
after=$(sed -n '/^+++ Connected +++/h; /^+++ Connected +++/!H; ${x;p}' "$dir/screen" | sed 1d | tr -d ' \n')
[ -z "$after" ] || fail "the second call shows '$after', though nothing was typed"
tm send-keys -t vt C-c
wait_until "disconnected again" 15 sh -c "[ \"\$(grep -c '^+++ Disconnected +++' '$dir/screen')\" -ge 2 ]"
tm send-keys -t vt C-c
wait_until "vorlan's exit from the silent line" 15 shows '^vorlan ended: 0$'

# Standard output redirected, the keyboard still the terminal: terminal mode
# all the same, drawn on the terminal, and the console's text in the file.
tm send-keys -t vt "clear; '$vorlan' >'$dir/log'; echo \"vorlan ended: \$?\"" Enter
started_log() { ! shows 'vorlan ended' && prompt_up; }
wait_until "vorlan with its output in a file" 15 started_log
tm send-keys -t vt Enter
wait_until "connected, output in a file" 15 shows '^+++ Connected +++'
tm send-keys -t vt "log me" Enter
wait_until "the echo, output in a file" 25 shows '^LOG ME'
tm send-keys -t vt C-c
wait_until "disconnected, output in a file" 15 shows '^+++ Disconnected +++'
tm send-keys -t vt C-c
wait_until "vorlan's exit, output in a file" 15 shows '^vorlan ended: 0$'
tr -d '\r' <"$dir/log" | grep -q '^LOG ME' || fail "the file has not the console's text: $(cat -v "$dir/log")"
as_before redirected

echo "terminal mode: all checks passed"
