# shellcheck shell=sh disable=SC2154
# Shared by the terminal tests (sourced): a tmux server of the test's own in a
# scratch folder, and polls of its pane `vt` that wait for what is shown.
command -v tmux >/dev/null 2>&1 || {
  echo "SKIP: tmux is not installed"
  exit 77
}
dir=$(mktemp -d)
tm() { tmux -S "$dir/tmux" "$@"; }
trap 'tm kill-server >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- pane:" >&2
  tm capture-pane -p -t vt >&2 || true
  exit 1
}

# Polls the pane until `test_screen` holds (it reads $dir/screen), or fails
# after the given number of seconds.
wait_until() {
  what=$1
  seconds=$2
  shift 2
  end=$(($(date +%s) + seconds))
  while :; do
    tm capture-pane -p -t vt >"$dir/screen"
    if "$@"; then return 0; fi
    [ "$(date +%s)" -lt "$end" ] || fail "$what: not seen within $seconds s"
    sleep 0.2
  done
}
shows() { grep -q -- "$1" "$dir/screen"; }
count() { grep -c -- "$1" "$dir/screen" || true; }
row() { sed -n "$(($1 + 1))p" "$dir/screen"; }
cursor() { tm display-message -p -t vt '#{cursor_y},#{cursor_x}'; }

# A pane of COLUMNS x ROWS running a shell whose prompt is "$ ".
new_pane() {
  tm -f /dev/null new-session -d -s vt -x "$1" -y "$2" "env LANG=C.UTF-8 PS1='$ ' /bin/sh"
  wait_until "the shell's prompt" 10 shows '^\$'
}
