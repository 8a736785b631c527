# shellcheck shell=bash disable=SC2154
# baresip as a test's peer (sourced after sip_test_lib.sh): the peer modem's
# tones it plays, its configuration folders, a call either way with a
# conversation, and reading what it recorded.
# The test is skipped (status 77) without baresip, minimodem or sox.

need baresip minimodem sox

# baresip_module NAME: skips the test unless baresip has module NAME.
baresip_module() {
  if [ ! -f "/usr/lib/baresip/modules/$1.so" ]; then
    echo "baresip has no $1 module"
    exit 77
  fi
}

# The peer's tones: two seconds of quiet, $peer_text (a test may set it
# before sourcing this), and $baresip_tail seconds of quiet (40 unless set)
# for the rest of the call (baresip ends a call when its file ends).
peer_text=${peer_text:-FROM BARESIP 42}
sox -D -n -r 8000 -c 1 -b 16 "$dir/quiet.wav" trim 0 2
printf '%s\n' "$peer_text" |
  minimodem --tx --baudot --stopbits 1.5 -M 1400 -S 1800 -R 8000 -f "$dir/fsk.wav" 45.45
sox -D -n -r 8000 -c 1 -b 16 "$dir/tail.wav" trim 0 "${baresip_tail:-40}"
sox "$dir/quiet.wav" "$dir/fsk.wav" "$dir/tail.wav" -r 8000 -c 1 -b 16 "$dir/peer.wav"

# baresip_config NAME PORT [ACCOUNT_PARAMS [CONFIG_LINES]]: a configuration
# folder $dir/NAME.conf whose recordings go to $dir/NAME.rec; the account is
# <sip:peer@HOST:PORT> with ACCOUNT_PARAMS (";mediaenc=srtp-mand") after
# the defaults, and CONFIG_LINES are added to the configuration. HOST is
# $baresip_host if set (an IPv6 address in brackets), else 127.0.0.1; the
# network interface $baresip_interface if set (in a namespace of the
# test's own), else HOST.
baresip_config() {
  local name=$1 port=$2 params=${3:-} extra=${4:-} conf=$dir/$1.conf
  local host=${baresip_host:-127.0.0.1}
  mkdir -p "$conf" "$dir/$name.rec"
  cat >"$conf/config" <<CONFIG
poll_method epoll
sip_listen $host:$port
net_interface ${baresip_interface:-$(echo "$host" | tr -d '[]')}
audio_player alsa,null
audio_alert alsa,null
audio_source aufile,$dir/peer.wav
module_path /usr/lib/baresip/modules
module g711.so
module aufile.so
module alsa.so
module sndfile.so
module srtp.so
module_app account.so
module_app menu.so
snd_path $dir/$name.rec
$extra
CONFIG
  echo "<sip:peer@$host:$port>;regint=0;answermode=auto$params" >"$conf/accounts"
  : >"$conf/contacts"
}

# baresip_registered NAME PORT AOR PASSWORD [ACCOUNT_PARAMS [CONFIG_LINES]]:
# as baresip_config, but the account is <AOR>, registered every 30 s with
# PASSWORD.
baresip_registered() {
  local name=$1 port=$2 aor=$3 password=$4 params=${5:-} extra=${6:-}
  baresip_config "$name" "$port" "" "$extra"
  echo "<$aor>;auth_pass=$password;regint=30;answermode=auto$params" >"$dir/$name.conf/accounts"
}

# converse NAME VORLAN ANSWERED TEXT PID: once the status line of vorlan
# VORLAN says ANSWERED and it has read baresip's tones, it sends TEXT and
# hangs up; baresip NAME (process PID) is stopped, and what it recorded
# must read TEXT.
converse() {
  local name=$1 v=$2 answered=$3 text=$4 bs_pid=$5
  wait_for "$dir/$v.err" "$answered" 20 || fail "$name: vorlan's status line never said '$answered'"
  wait_for "$dir/$v.out" "$peer_text" 20 || fail "$name: vorlan did not read baresip's tones"
  sleep 1 # a moment before the reply, as a person takes
  send "$v" "$text\r"
  heard "$name" "$text" 20 || fail "$name: baresip did not record vorlan's text"
  hang_up "$v"
  kill "$bs_pid" 2>/dev/null || true
  wait "$bs_pid" 2>/dev/null || true
  check_recording "$name" "$text"
}

# vorlan_calls NAME VORLAN ANSWERED TEXT [OPTION...]: vorlan VORLAN (on
# $v_port, with the OPTIONs) calls baresip NAME (configured by baresip_config
# on $bs_port) through its hotline, and they converse; both on
# $baresip_host, if set, else 127.0.0.1.
vorlan_calls() {
  local name=$1 v=$2 answered=$3 text=$4 host=${baresip_host:-127.0.0.1} proto=udp
  shift 4
  [[ $host == *:* ]] && proto=udp6
  background baresip -f "$dir/$name.conf" -t 60 </dev/null >"$dir/$name.log" 2>&1
  local bs_pid=$!
  listening "$proto" "$bs_port" || fail "$name: baresip is not listening"
  start "$v" --line sip --sip-listen "$host:$v_port" \
    --sip-call "sip:peer@$host:$bs_port" "$@"
  keys "$v" '7\r'
  converse "$name" "$v" "$answered" "$text" "$bs_pid"
}

# baresip_calls NAME VORLAN ANSWERED TEXT [OPTION...]: baresip NAME
# (configured by baresip_config on $bs_port) calls vorlan VORLAN (on $v_port,
# with the OPTIONs), which rings and is answered with Return, and they
# converse.
baresip_calls() {
  local name=$1 v=$2 answered=$3 text=$4
  shift 4
  start "$v" --line sip --sip-listen "127.0.0.1:$v_port" "$@"
  listening udp "$v_port" || fail "$name: vorlan is not listening"
  background baresip -f "$dir/$name.conf" -t 60 -e "/dial sip:vorlan@127.0.0.1:$v_port" \
    </dev/null >"$dir/$name.log" 2>&1
  local bs_pid=$!
  wait_for "$dir/$v.err" "Incoming call from sip:peer@127.0.0.1:$bs_port" 20 ||
    fail "$name: vorlan did not ring"
  keys "$v" '\r'
  converse "$name" "$v" "$answered" "$text" "$bs_pid"
}

# recorded NAME: what minimodem reads from baresip NAME's recording so far
# (read as raw samples after the header, whose lengths baresip writes only
# when the call ends), as one line.
recorded() {
  local rec rate
  rec=$(ls "$dir/$1.rec"/*-dec.wav 2>/dev/null | head -n 1)
  [ -n "$rec" ] || return 0
  rate=$(od -An -t u4 -j 24 -N 4 "$rec" | tr -d ' ')
  tail -c +45 "$rec" | sox -t raw -r "$rate" -e signed -b 16 -c 1 - "$dir/$1.so_far.wav"
  minimodem --rx --baudot --stopbits 1.5 -M 1400 -S 1800 -q -f "$dir/$1.so_far.wav" 45.45 \
    2>/dev/null | tr -d '\r\n'
}

# heard NAME TEXT SECONDS: until baresip NAME's recording reads TEXT; false
# after SECONDS.
heard() {
  local i
  for ((i = 0; i < $3 * 2; i++)); do
    [[ $(recorded "$1") == *"$2"* ]] && return 0
    sleep 0.5
  done
  echo "  baresip $1 had not recorded '$2' after $3 s" >&2
  return 1
}

# check_recording NAME TEXT: what baresip NAME received, read by minimodem
# and spandsp, is TEXT.
check_recording() {
  local name=$1 text=$2 rec got
  rec=$(ls "$dir/$name.rec"/*-dec.wav 2>/dev/null | head -n 1)
  if [ -z "$rec" ]; then
    fail "$name: baresip recorded nothing"
    return
  fi
  got=$(minimodem --rx --baudot --stopbits 1.5 -M 1400 -S 1800 -q -f "$rec" 45.45 2>/dev/null |
    tr -d '\r\n')
  [ "$got" = "$text" ] || fail "$name: minimodem read '$got' from baresip's recording, not '$text'"
  if [ -n "$spandsp_tty" ] && [ -x "$spandsp_tty" ]; then
    got=$("$spandsp_tty" rx "$rec" | tr -d '\r\n')
    [ "$got" = "$text" ] || fail "$name: spandsp read '$got' from baresip's recording, not '$text'"
  fi
}
