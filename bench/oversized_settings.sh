#!/bin/bash
# Peak resident memory of a start (offscreen, a fresh data folder) whose
# CONFIG holds megabytes in its text keys, put there from outside: once as
# stored by the program, once with 10 MB in one key and once in all fifteen.
# Each start runs for a few seconds and ends by SIGTERM; the peak comes from
# /usr/bin/time -v. Limit: 45 MB. Also shows the database's size after the
# start that reset the values.
set -u
BIN=${1:-build/flowtally}
MB=${2:-10}
DIR=$(mktemp -d)
chmod 700 "$DIR"
trap 'rm -rf "$DIR"' EXIT
TEXTS="CurrLang ColorScheme PendingColorScheme TaskMonitor FontName UserPass BackImageFileName GraphDataFile
NotifyExecFile NotifyMessage SmtpHost SmtpAddr SmtpUser SmtpPass CustomRanges"

run() { # name key...
  rm -rf "$DIR/run"
  mkdir -p "$DIR/run"
  cp -a "$DIR/data" "$DIR/run/data"
  local DB=$DIR/run/data/Orvane/Flowtally/Flowtally.db3
  python3 - "$DB" "$MB" "$@" <<'PY' || exit 2
import sqlite3, sys
db, mb, keys = sys.argv[1], int(sys.argv[2]), sys.argv[4:]
c = sqlite3.connect(db)
for k in keys:
    c.execute("INSERT OR REPLACE INTO CONFIG VALUES (?, ?)", (k, "x" * (mb << 20)))
c.commit()
PY
  local BEFORE=$(stat -c %s "$DB")
  XDG_DATA_HOME=$DIR/run/data XDG_RUNTIME_DIR=$DIR/run HOME=$DIR/run QT_QPA_PLATFORM=offscreen \
    /usr/bin/time -v -o "$DIR/time.txt" "$BIN" >"$DIR/out.log" 2>&1 &
  local PID=$!
  sleep 8
  local CHILD=$(pgrep -P "$PID")
  [ -n "$CHILD" ] && kill -TERM "$CHILD"
  wait "$PID" 2>/dev/null
  local PEAK=$(awk '/Maximum resident set size/ {print $6}' "$DIR/time.txt")
  local AFTER=$(stat -c %s "$DB")
  printf "%-22s peak %6.1f MB   database %6.1f MB before, %6.1f MB after\n" "$1" \
    "$(echo "$PEAK / 1024" | bc -l)" "$(echo "$BEFORE / 1048576" | bc -l)" "$(echo "$AFTER / 1048576" | bc -l)"
  echo "$PEAK" >>"$DIR/peaks"
}

# A first start makes the database.
XDG_DATA_HOME=$DIR/data XDG_RUNTIME_DIR=$DIR HOME=$DIR QT_QPA_PLATFORM=offscreen timeout 8 "$BIN" >"$DIR/first.log" 2>&1
[ -f "$DIR/data/Orvane/Flowtally/Flowtally.db3" ] || { echo "no database made" >&2; exit 2; }
run "as stored"
run "$MB MB in one key" NotifyMessage
run "$MB MB in every text" $TEXTS
awk 'BEGIN { ok = 1 } { if ($1 / 1024 >= 45) ok = 0 } END { exit !ok }' "$DIR/peaks"
