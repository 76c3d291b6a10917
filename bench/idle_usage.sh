#!/bin/bash
# The program idle for 60 s (offscreen, a fresh data folder): CPU share of one
# core and resident memory, read from /proc. Limits: 0.5 % and 80 MB.
# With "graph" as third argument the graph window of every monitored adapter
# is open (pinned by a first short run), to compare against a run without.
set -u
BIN=${1:-build/flowtally}
SECONDS_IDLE=${2:-60}
DIR=$(mktemp -d)
chmod 700 "$DIR"
if [ "${3:-}" = graph ]; then
  XDG_DATA_HOME=$DIR/data XDG_RUNTIME_DIR=$DIR QT_QPA_PLATFORM=offscreen timeout 10 "$BIN" >"$DIR/first.log" 2>&1
  python3 -c 'import sqlite3, sys
c = sqlite3.connect(sys.argv[1]); c.execute("UPDATE ADAPTER SET GRAPH_PINNED = 1 WHERE ACTIVE"); c.commit()' \
    "$DIR/data/Orvane/Flowtally/Flowtally.db3" || exit 2
fi
XDG_DATA_HOME=$DIR/data XDG_RUNTIME_DIR=$DIR QT_QPA_PLATFORM=offscreen "$BIN" >"$DIR/out.log" 2>&1 &
PID=$!
sleep 5 # start-up is not idle time
HZ=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
T0=$(ticks)
sleep "$SECONDS_IDLE"
T1=$(ticks)
RSS_KB=$(awk '/VmRSS/ {print $2}' "/proc/$PID/status")
kill -TERM "$PID"
wait "$PID" 2>/dev/null
rm -rf "$DIR"
awk -v t="$((T1 - T0))" -v hz="$HZ" -v s="$SECONDS_IDLE" -v rss="$RSS_KB" 'BEGIN {
  cpu = 100 * t / hz / s; mb = rss / 1024;
  printf "idle CPU %.3f %% of one core, resident %.1f MB\n", cpu, mb;
  exit !(cpu < 0.5 && mb < 80) }'
