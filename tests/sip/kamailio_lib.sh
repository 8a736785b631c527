# shellcheck shell=bash disable=SC2154
# A Kamailio registrar and proxy for the SIP line's shell tests (sourced after
# sip_test_lib.sh): digest authentication with passwords of the test's own,
# registrations in memory only, calls relayed between registered users and to
# addresses outside; run in the foreground in $dir, stopped by the test's
# cleanup. Needs Debian's kamailio; kamailio_available is false without it.
#
#   kamailio_user NAME PASSWORD      an account (before kamailio_start)
#   kamailio_start [PORT]            listens on 127.0.0.1:PORT (default port 40)
#   kamailio_stop / kamailio_restart
#
# Settings a test may change before kamailio_start:
#   kamailio_realm      the digest realm (default vorlan.test)
#   kamailio_expires    max_expires of a registration, seconds (default 30)
#   kamailio_listen     extra listen lines (a TLS test adds tls:...)
#   kamailio_globals    extra lines at the top (loadmodule, modparam)
# The registrar's address is in kamailio_addr (127.0.0.1:PORT) once started;
# its log in $dir/kamailio.log.

kamailio_modules=/usr/lib/x86_64-linux-gnu/kamailio/modules
kamailio_realm=vorlan.test
kamailio_expires=30
kamailio_listen=""
kamailio_globals=""
kamailio_pid=""
kamailio_users=()

kamailio_available() {
  command -v kamailio >/dev/null 2>&1 || [ -x /usr/sbin/kamailio ]
}

kamailio_user() {
  kamailio_users+=("$1" "$2")
}

# The configuration, written to $dir/kamailio.cfg.
kamailio_config() {
  local users="" i
  for ((i = 0; i < ${#kamailio_users[@]}; i += 2)); do
    users+="  \$sht(users=>${kamailio_users[i]}) = \"${kamailio_users[i + 1]}\";"$'\n'
  done
  cat >"$dir/kamailio.cfg" <<CFG
#!KAMAILIO
debug=2
log_stderror=yes
children=2
auto_aliases=no
dns=no
rev_dns=no
listen=udp:$kamailio_addr
$kamailio_listen
alias="$kamailio_realm"
mpath="$kamailio_modules/"
loadmodule "kex.so"
loadmodule "corex.so"
loadmodule "tm.so"
loadmodule "tmx.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "xlog.so"
loadmodule "sanity.so"
loadmodule "auth.so"
loadmodule "htable.so"
loadmodule "jsonrpcs.so"
loadmodule "ctl.so"
$kamailio_globals
modparam("ctl", "binrpc", "unix:$dir/kamailio/ctl")
modparam("jsonrpcs", "transport", 0)
modparam("jsonrpcs", "fifo_name", "$dir/kamailio/rpc.fifo")
modparam("usrloc", "db_mode", 0)
modparam("registrar", "max_expires", $kamailio_expires)
modparam("registrar", "default_expires", $kamailio_expires)
modparam("registrar", "min_expires", $kamailio_expires)
modparam("htable", "htable", "users=>size=4;")
modparam("rr", "enable_full_lr", 1)

event_route[htable:mod-init] {
$users}

request_route {
  if (!mf_process_maxfwd_header("10")) {
    sl_send_reply("483", "Too Many Hops");
    exit;
  }
  xlog("L_INFO", "request \$rm \$ru from \$si:\$sp\n");
  if (is_method("OPTIONS") && uri == myself && \$rU == \$null) {
    sl_send_reply("200", "OK");
    exit;
  }
  if (has_totag()) {
    if (loose_route()) {
      t_relay();
    } else if (is_method("ACK")) {
      if (t_check_trans()) t_relay();
    } else {
      sl_send_reply("404", "Not Here");
    }
    exit;
  }
  if (is_method("CANCEL")) {
    if (t_check_trans()) t_relay();
    exit;
  }
  t_check_trans();
  if (is_method("REGISTER")) {
    if (!pv_www_authenticate("$kamailio_realm", "\$sht(users=>\$au)", "0")) {
      www_challenge("$kamailio_realm", "0");
      exit;
    }
    if (\$au != \$tU) {
      sl_send_reply("403", "Forbidden");
      exit;
    }
    consume_credentials();
    save("location");
    exit;
  }
  # Calls from an account here are authenticated; calls from outside may
  # reach the accounts.
  if (from_uri == myself) {
    if (!pv_proxy_authenticate("$kamailio_realm", "\$sht(users=>\$au)", "0")) {
      proxy_challenge("$kamailio_realm", "0");
      exit;
    }
    if (\$au != \$fU) {
      sl_send_reply("403", "Forbidden");
      exit;
    }
    consume_credentials();
  } else if (uri != myself) {
    sl_send_reply("403", "Not Relaying");
    exit;
  }
  if (is_method("INVITE")) record_route();
  if (uri == myself) {
    if (!lookup("location")) {
      sl_send_reply("404", "Not Found");
      exit;
    }
  }
  t_relay();
}
CFG
}

# kamailio_start [PORT]: starts it and waits until it answers OPTIONS.
kamailio_start() {
  kamailio_addr=${kamailio_addr:-127.0.0.1:$(port "${1:-40}")}
  mkdir -p "$dir/kamailio"
  kamailio_config
  kamailio_run
}

kamailio_run() {
  local k
  k=$(command -v kamailio || echo /usr/sbin/kamailio)
  (
    for fd in "${key_fd[@]}"; do eval "exec $fd>&-"; done
    exec "$k" -f "$dir/kamailio.cfg" -DD -E -Y "$dir/kamailio" -P "$dir/kamailio/k.pid" \
      -w "$dir/kamailio" >>"$dir/kamailio.log" 2>&1
  ) &
  kamailio_pid=$!
  pids+=("$kamailio_pid")
  local i
  for ((i = 0; i < 100; i++)); do
    if kamailio_answers; then return 0; fi
    kill -0 "$kamailio_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "kamailio did not start"
  tail -n 20 "$dir/kamailio.log" >&2
  return 1
}

# kamailio_answers: true if OPTIONS to it gets 200 within half a second.
kamailio_answers() {
  python3 - "$kamailio_addr" <<'PY'
import socket, sys
host, port = sys.argv[1].rsplit(":", 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.settimeout(0.5)
me = s.getsockname()[1]
s.sendto((f"OPTIONS sip:{host}:{port} SIP/2.0\r\n"
          f"Via: SIP/2.0/UDP 127.0.0.1:{me};branch=z9hG4bK-probe{me}\r\n"
          f"From: <sip:probe@127.0.0.1>;tag=p\r\nTo: <sip:{host}:{port}>\r\n"
          f"Call-ID: probe{me}\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 5\r\n"
          "Content-Length: 0\r\n\r\n").encode(), (host, int(port)))
try:
    sys.exit(0 if s.recv(2000).startswith(b"SIP/2.0 200") else 1)
except OSError:
    sys.exit(1)
PY
}

kamailio_stop() {
  [ -n "$kamailio_pid" ] || return 0
  kill "$kamailio_pid" 2>/dev/null || true
  wait "$kamailio_pid" 2>/dev/null || true
  kamailio_pid=""
}

# kamailio_restart: stopped and started again; registrations are lost.
kamailio_restart() {
  kamailio_stop
  kamailio_run
}
