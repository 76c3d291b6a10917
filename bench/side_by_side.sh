#!/bin/bash
# The program's running cost beside vnstatd (1-second updates) and nethogs,
# in adapter mode and in application mode. Each mode runs the three side by
# side in a network namespace this script makes, over the same window with
# one download (10 MB at 1 MB/s) from a local HTTP server in a second namespace at the other
# end of a veth pair: nothing leaves the machine. CPU is the sum of every
# thread's schedstat run time (nanoseconds; clock ticks are too coarse at
# these figures), memory the resident set at the end of the window.
#
#   sudo bench/side_by_side.sh [build/flowtally] [window seconds, default 45]
#
# MODES="application" measures one mode only.
#
# Limits checked (exit status 1 when one is missed): adapter mode under
# 0.02 % of one core, application mode at most half of nethogs' CPU in the
# same run, the program's resident memory under 40 MB.
#
# Adapter mode also runs the floor beside them (FLOOR, default the build's
# bench/flowtally-idle-floor, made by `make test`): a Qt program that does
# nothing but read the adapters' counters once a second. It tells what of
# the program's figure is the machine's price for any such program.
set -u
BIN=$(realpath "${1:-build/flowtally}")
FLOOR=${FLOOR:-$(dirname "$BIN")/bench/flowtally-idle-floor}
WINDOW=${2:-45}
DOWNLOAD_MB=10

if [[ $(id -u) -ne 0 ]]; then
  echo "needs root: network namespaces and nethogs" >&2
  exit 2
fi
for tool in ip vnstatd nethogs python3 curl sqlite3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup-deps.sh installs it)" >&2; exit 2; }
done
[[ -x $BIN ]] || { echo "no program at $BIN" >&2; exit 2; }

TAG=ftb$$
NS_HERE=$TAG-c  # the program, vnstatd, nethogs and the downloading client
NS_THERE=$TAG-s # the HTTP server
WORK=$(mktemp -d)
chmod 700 "$WORK"
SERVER=""

stop() { # pid...: TERM, then wait for each
  local pid
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "$@"; do wait "$pid" 2>/dev/null; done
}
cleanup() {
  [[ -n $SERVER ]] && stop "$SERVER"
  ip netns del "$NS_HERE" 2>/dev/null
  ip netns del "$NS_THERE" 2>/dev/null
  if [[ -n ${KEEP_WORK:-} ]]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

ip netns add "$NS_HERE" && ip netns add "$NS_THERE" || exit 2
ip -n "$NS_HERE" link set lo up
ip -n "$NS_THERE" link set lo up
ip -n "$NS_HERE" link add ftb0 address 02:00:00:00:77:01 type veth peer name ftb1 address 02:00:00:00:77:02 \
  netns "$NS_THERE" || exit 2
# Documentation addresses, so that application mode counts the transfer.
ip -n "$NS_HERE" addr add 203.0.113.1/24 dev ftb0
ip -n "$NS_THERE" addr add 203.0.113.2/24 dev ftb1
ip -n "$NS_HERE" link set ftb0 up
ip -n "$NS_THERE" link set ftb1 up
ip -n "$NS_HERE" route add default via 203.0.113.2

mkdir -p "$WORK/www"
head -c "${DOWNLOAD_MB}M" /dev/urandom >"$WORK/www/blob"
ip netns exec "$NS_THERE" python3 -m http.server --bind 203.0.113.2 8080 --directory "$WORK/www" \
  >/dev/null 2>&1 &
SERVER=$!
# Ready once it answers; a minute at most, however busy the machine.
ready=0
for _ in $(seq 600); do
  ip netns exec "$NS_HERE" curl -s -o /dev/null -r 0-0 http://203.0.113.2:8080/blob && ready=1 && break
  sleep 0.1
done
((ready)) || { echo "the local HTTP server (python3 -m http.server) did not answer within 60 s" >&2; exit 2; }

run_time_ns() { # pid: CPU time of all its threads
  local sum=0 t run
  for t in /proc/"$1"/task/*/schedstat; do
    read -r run _ <"$t" 2>/dev/null && sum=$((sum + run))
  done
  echo "$sum"
}
threads_ns() { # pid: "tid name run-time" for each of its threads
  local t name run
  for t in /proc/"$1"/task/*; do
    name=$(tr ' ' '_' <"$t/comm" 2>/dev/null) && read -r run _ <"$t/schedstat" 2>/dev/null &&
      echo "${t##*/} $name $run"
  done | sort
}
rss_kb() { awk '/^VmRSS/ {print $2}' /proc/"$1"/status; }

start_program() { # data folder
  mkdir -p "$1/data" "$1/config" "$1/run"
  chmod 700 "$1/run"
  # A private /run/lock: another copy running on the machine (a test, a
  # desktop session) must not keep this one from being the primary instance.
  ip netns exec "$NS_HERE" unshare -m sh -c 'mount -t tmpfs tmpfs /run/lock && exec "$@"' sh \
    env XDG_DATA_HOME="$1/data" XDG_CONFIG_HOME="$1/config" XDG_RUNTIME_DIR="$1/run" \
    QT_QPA_PLATFORM=offscreen "$BIN" >"$1/program.log" 2>&1 &
  PROGRAM=$!
}

database_of() { find "$1/data" -name 'Flowtally.db3' -type f | head -n 1; }

# Application mode as the Welcome window leaves it: a first run (which sees
# the adapter), then the mode switched in the database before the measured run.
prepare_application_mode() { # data folder
  start_program "$1"
  local db=""
  local ready=0
  for _ in $(seq 600); do
    db=$(database_of "$1")
    [[ -n $db ]] && [[ $(sqlite3 "$db" "SELECT COUNT(*) FROM ADAPTER WHERE KIND = 0" 2>/dev/null) -gt 0 ]] && ready=1 && break
    sleep 0.1
  done
  ((ready)) || { echo "the program stored no adapter within 60 s; its log ends with:" >&2; tail -n 20 "$1/program.log" >&2; exit 2; }
  sleep 1
  stop "$PROGRAM"
  db=$(database_of "$1")
  sqlite3 "$db" "INSERT OR IGNORE INTO ADAPTER (NAME, KIND, DESC)
      VALUES ('{03601C0F-0C5E-4B17-8CCF-C6064A780364}', 3, 'Applications');
    UPDATE ADAPTER SET ACTIVE = CASE WHEN KIND = 3 THEN 1 ELSE 0 END;
    INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('TrackMode', 1), ('TrayHover', 6);" || exit 2
}

measure() { # mode
  local mode=$1 dir=$WORK/$1
  mkdir -p "$dir/vnstat"
  [[ $mode == application ]] && prepare_application_mode "$dir"
  cat >"$dir/vnstat.conf" <<EOF
DatabaseDir "$dir/vnstat"
PollInterval 1
UpdateInterval 1
SaveInterval 1
AlwaysAddNewInterfaces 1
EOF
  start_program "$dir"
  ip netns exec "$NS_HERE" vnstatd -n --config "$dir/vnstat.conf" >"$dir/vnstatd.log" 2>&1 &
  local vnstatd=$!
  ip netns exec "$NS_HERE" nethogs -t -d 1 ftb0 >/dev/null 2>"$dir/nethogs.log" &
  local nethogs=$!
  local floor=""
  if [[ $mode == adapter && -x $FLOOR ]]; then
    ip netns exec "$NS_HERE" env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$dir/run" "$FLOOR" \
      >"$dir/floor.log" 2>&1 &
    floor=$!
  fi
  sleep 5 # start-up is not the running cost

  local p0 v0 n0 p1 v1 n1 t0 t1
  t0=$(date +%s%N)
  p0=$(run_time_ns "$PROGRAM")
  threads_ns "$PROGRAM" >"$dir/threads0"
  v0=$(run_time_ns "$vnstatd")
  n0=$(run_time_ns "$nethogs")
  local f0=0 f1=0
  [[ -n $floor ]] && f0=$(run_time_ns "$floor")
  sleep $((WINDOW / 3))
  # At 1 MB/s, as from a real server: long enough for the per-second
  # connection polls to see it open.
  local got
  got=$(ip netns exec "$NS_HERE" curl -sS -f --limit-rate 1M -o /dev/null -w '%{size_download}' \
    http://203.0.113.2:8080/blob) || echo "$mode: download failed" >&2
  local rest=$((t0 + WINDOW * 1000000000 - $(date +%s%N)))
  ((rest > 0)) && sleep "$(awk -v n="$rest" 'BEGIN { printf "%.3f", n / 1e9 }')"
  local alive=1 pid
  for pid in "$PROGRAM" "$vnstatd" "$nethogs"; do
    [[ -d /proc/$pid ]] || { echo "$mode: process $pid ended during the window" >&2; alive=0; }
  done
  p1=$(run_time_ns "$PROGRAM")
  threads_ns "$PROGRAM" >"$dir/threads1"
  v1=$(run_time_ns "$vnstatd")
  n1=$(run_time_ns "$nethogs")
  [[ -n $floor ]] && f1=$(run_time_ns "$floor")
  t1=$(date +%s%N)
  local rss
  rss=$(rss_kb "$PROGRAM")
  stop "$PROGRAM" "$vnstatd" "$nethogs" $floor
  # What the program recorded of the download (saved when it ends).
  local recorded query
  if [[ $mode == adapter ]]; then
    query="SELECT IFNULL(SUM(U.DATA_IN), 0) FROM USAGE U JOIN ADAPTER A ON A.ID = U.ADAPTER_ID WHERE A.KIND = 0"
  else
    query="SELECT IFNULL(SUM(PU.DATA_IN), 0) FROM PROCESS_USAGE PU JOIN PROCESS P ON P.ID = PU.PROCESS_ID
      WHERE P.FILE_NAME LIKE '%/curl'"
  fi
  recorded=$(sqlite3 "$(database_of "$dir")" "$query" 2>/dev/null)

  awk -v mode="$mode" -v wall=$((t1 - t0)) -v p=$((p1 - p0)) -v v=$((v1 - v0)) -v n=$((n1 - n0)) -v rss="$rss" \
    -v recorded="${recorded:-0}" -v got="${got:-0}" -v floor=$((f1 - f0)) \
    'BEGIN {
      pp = 100 * p / wall; vp = 100 * v / wall; np = 100 * n / wall;
      printf "%-11s  Flowtally %.4f %%  vnstatd %.4f %%  nethogs %.4f %%  (of one core, %.1f s)\n", mode, pp, vp, np, wall / 1e9;
      printf "%-11s  Flowtally / vnstatd %.2f  Flowtally / nethogs %.2f  Flowtally resident %.1f MB\n", "", (vp > 0 ? pp / vp : 0), (np > 0 ? pp / np : 0), rss / 1024;
      printf "%-11s  recorded %.2f MB received of %.2f MB downloaded\n", "", recorded / 1048576, got / 1048576;
      if (floor > 0)
        printf "%-11s  floor (a Qt program reading the counters once a second) %.4f %%\n", "", 100 * floor / wall;
    }'
  # Where the program's time went, thread by thread (threads that ran).
  join "$dir/threads0" "$dir/threads1" | awk -v wall=$((t1 - t0)) '$5 > $3 {
      printf "             thread %-16s %.4f %%\n", $2, 100 * ($5 - $3) / wall }'
  echo "$mode $((p1 - p0)) $((n1 - n0)) $((t1 - t0)) ${rss:-0} $alive" >>"$WORK/results"
}

for mode in ${MODES:-adapter application}; do
  measure "$mode"
done

awk '
  $1 == "adapter" { ap = 100 * $2 / $4; arss = $5 }
  $1 == "application" { pp = $2; np = $3; prss = $5 }
  $6 != 1 { dead = 1 }
  END {
    ok = 1
    if (dead) { print "a process ended during its window: no figures"; ok = 0 }
    if (ap >= 0.02) { print "adapter mode is not under 0.02 % of one core"; ok = 0 }
    if (pp > np / 2) { print "application mode is above half of nethogs"; ok = 0 }
    if (arss >= 40 * 1024 || prss >= 40 * 1024) { print "resident memory is not under 40 MB"; ok = 0 }
    if (ok) print "all limits met"
    exit !ok
  }' "$WORK/results"
