# shellcheck shell=bash disable=SC2154
# Shared by the SIP line's shell tests (sourced, with $vorlan set): a scratch
# folder, loopback ports of the test's own, vorlan instances whose keys come
# through a pipe held open by the test, and bounded waits.

dir=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$failures" -ne 0 ] && [ -n "${VORLAN_KEEP_FAILED:-}" ]; then
    echo "kept: $dir" >&2
  else
    rm -rf "$dir"
  fi
}
trap cleanup EXIT
# A vorlan that has ended makes writing its keys fail, not the test.
trap '' PIPE
failures=0
declare -A key_fd

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
  fi
  echo "ok"
}

# Ports for this run, apart from other tests running at the same time (of
# any build: a default and a sanitizer run share the machine's ports) and
# below the kernel's ephemeral ports (where the media sockets land): a block
# of 200 held by a lock for as long as the test runs. The locks are in /tmp
# whatever TMPDIR says, since the ports are the machine's.
port_block=$(($$ % 110))
for ((port_try = 0; port_try < 110; port_try++)); do
  exec {port_lock}>"/tmp/vorlan-sip-ports-$port_block.lock"
  flock -n "$port_lock" && break
  exec {port_lock}>&-
  port_block=$(((port_block + 1) % 110))
done
port_base=$((10000 + port_block * 200))
port() { echo $((port_base + $1)); }

# background COMMAND...: runs it, without the key pipes of the instances
# started before (which would otherwise never see their input end); its
# process id in $! and in pids.
background() {
  (
    for fd in "${key_fd[@]}"; do eval "exec $fd>&-"; done
    exec "$@"
  ) &
  pids+=($!)
}

# start NAME ARGS...: vorlan ARGS in batch mode, its keys from $dir/NAME.keys
# (write with keys NAME ...), its screen in $dir/NAME.out, its messages in
# $dir/NAME.err, its trace in $dir/NAME.jsonl.
start() {
  local name=$1
  shift
  mkfifo "$dir/$name.keys"
  (
    for fd in "${key_fd[@]}"; do eval "exec $fd>&-"; done
    exec "$vorlan" "$@" --trace "$dir/$name.jsonl" <"$dir/$name.keys" >"$dir/$name.out" \
      2>"$dir/$name.err"
  ) &
  pids+=($!)
  eval "pid_$name=$!"
  local fd
  exec {fd}>"$dir/$name.keys"
  key_fd[$name]=$fd
}

# keys NAME FORMAT: typed into NAME (a printf format).
keys() {
  # shellcheck disable=SC2059
  printf "$2" 1>&"${key_fd[$1]}" 2>/dev/null || fail "$1: vorlan was not there to take keys"
}

# send NAME TEXT: types TEXT (a printf format) into NAME and waits, up to
# 30 s, until its modem has sent it and gone quiet (one more tone-off in its
# trace). The last tones are then still on their way to the far end: wait
# for the far end to show them before hanging up.
send() {
  local off
  off=$(grep -c '"event":"tone","hz":0' "$dir/$1.jsonl" 2>/dev/null || true)
  keys "$1" "$2"
  wait_count "$dir/$1.jsonl" '"event":"tone","hz":0' $((${off:-0} + 1)) 30 ||
    fail "$1: did not finish sending"
}

# end_input NAME: no more keys; vorlan hangs up once the call is quiet.
end_input() {
  local fd=${key_fd[$1]}
  exec {fd}>&-
}

# waited FILE TEXT SECONDS: says on standard error what a wait gave up on,
# with the end of FILE; false.
waited() {
  echo "  no '$2' in $(basename "$1") after $3 s; it ends:" >&2
  tail -n 8 "$1" 2>/dev/null | cut -c 1-300 | cat -v | sed 's/^/    /' >&2
  return 1
}

# wait_count FILE TEXT N SECONDS [-x]: until FILE holds TEXT on N lines
# (with -x, as whole lines); false after SECONDS.
wait_count() {
  local file=$1 text=$2 n=$3 limit=$4 whole=${5:-} i got
  for ((i = 0; i < limit * 10; i++)); do
    got=$(grep -cF ${whole:+"$whole"} -- "$text" "$file" 2>/dev/null)
    [ "${got:-0}" -ge "$n" ] && return 0
    sleep 0.1
  done
  waited "$file" "$text" "$limit"
}

# wait_for FILE TEXT SECONDS: until FILE holds TEXT; false after SECONDS.
wait_for() { wait_count "$1" "$2" 1 "$3"; }

# wait_line FILE LINE SECONDS: until FILE holds LINE as a whole line.
wait_line() { wait_count "$1" "$2" 1 "$3" -x; }

# wait_exit NAME SECONDS: until NAME's vorlan has ended; its status in
# $status (124 if it had to be stopped).
wait_exit() {
  local name=$1 limit=$2 i p
  p=$(eval "echo \$pid_$name")
  for ((i = 0; i < limit * 10; i++)); do
    if ! kill -0 "$p" 2>/dev/null; then
      set +e
      wait "$p"
      status=$?
      set -e
      return 0
    fi
    sleep 0.1
  done
  kill "$p" 2>/dev/null || true
  status=124
}

# expect_in FILE TEXT WHAT: FILE holds TEXT.
expect_in() {
  grep -qF -- "$2" "$1" || {
    fail "$3: no '$2' in $(basename "$1")"
    sed 's/^/    /' "$1" | cat -v | tail -n 20 >&2
  }
}

# need TOOL...: skips the test (status 77) unless each TOOL is installed.
need() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$tool is not installed"
      exit 77
    fi
  done
}

# hang_up NAME: Ctrl-C, no more keys, and the run ends cleanly.
hang_up() {
  keys "$1" '\003'
  end_input "$1"
  wait_exit "$1" 20
  [ "$status" -eq 0 ] || fail "$1: vorlan ended with status $status"
}

# listening PROTO PORT [PID]: until something here (or in process PID's
# network namespace) listens on PROTO (tcp, udp) PORT; false after 30 s.
listening() {
  local hex i net=/proc/net
  [ -z "${3:-}" ] || net=/proc/$3/net
  hex=$(printf ':%04X ' "$2")
  for ((i = 0; i < 300; i++)); do
    grep -q "$hex" "$net/$1" && return 0
    sleep 0.1
  done
  return 1
}

# far_namespace: a network namespace for the far end, held by a process of
# the test's own ($far_ns, and in pids), with $dir/far_vorlan running vorlan
# in it; in_far COMMAND... runs COMMAND there.
far_namespace() {
  unshare -n sleep infinity &
  far_ns=$!
  pids+=("$far_ns")
  local i ns here
  here=$(readlink /proc/self/ns/net)
  for ((i = 0; i < 300; i++)); do
    ns=$(readlink "/proc/$far_ns/ns/net" 2>/dev/null) || break
    if [ "$ns" != "$here" ]; then
      printf '#!/bin/sh\nexec nsenter -t %s -n %s "$@"\n' "$far_ns" "$(realpath "$vorlan")" \
        >"$dir/far_vorlan"
      chmod +x "$dir/far_vorlan"
      return 0
    fi
    sleep 0.1
  done
  echo "the far network namespace was not made" >&2
  exit 1
}
in_far() { nsenter -t "$far_ns" -n "$@"; }
