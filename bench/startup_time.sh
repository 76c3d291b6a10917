#!/bin/bash
# The start with years of history: how long after its launch the program
# first reads the adapters' counters for monitoring, and how much of its
# database it has read by then. The database is written once by
# flowtally-make-history (YEARS, default 5: 175,296 usage and 438,240
# application rows); each run starts the program afresh on it, offscreen,
# in a network and mount namespace of its own (a private /run/lock: it is
# the primary copy), and ends it with SIGTERM once it has read its counters.
#
#   sudo bench/startup_time.sh [build/flowtally] [runs per case, default 5]
#
# Cases:
#   cold  the database file is put out of the page cache before each run
#         (posix_fadvise DONTNEED on the file; the program and its libraries
#         stay cached, as after a logon);
#   warm  the database is in the page cache.
# The first reading of monitoring is the first request for the counters
# (RTM_GETSTATS, or a RTM_GETLINK dump) the program sends after it has opened
# the database (the link dump before is the counting start's, taken before
# the database is opened), seen by strace with a
# seccomp filter so that no other system call is slowed. One more run per
# case traces the reads of the database file up to that moment (it is slowed
# by the tracing and is not timed). Exit status 1 when a run's first reading
# came later than LIMIT_MS (default 1000).
set -u
BIN=$(realpath "${1:-build/flowtally}")
RUNS=${2:-5}
YEARS=${YEARS:-5}
LIMIT_MS=${LIMIT_MS:-1000}
MAKE_HISTORY=$(dirname "$BIN")/bench/flowtally-make-history
[[ -x $MAKE_HISTORY ]] || { echo "build flowtally-make-history first (cmake --build build --target flowtally-make-history)" >&2; exit 2; }
command -v strace >/dev/null || { echo "needs strace" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "needs root for the namespaces" >&2; exit 2; }

WORK=$(mktemp -d /tmp/flowtally-startup.XXXXXX)
[[ -n ${KEEP_WORK:-} ]] || trap 'rm -rf "$WORK"' EXIT
DB_DIR=$WORK/data/Orvane/Flowtally
DB=$DB_DIR/Flowtally.db3
mkdir -p "$DB_DIR" "$WORK/config" "$WORK/state" "$WORK/run"
chmod 700 "$WORK/run" "$WORK/data/Orvane" "$DB_DIR"

# The adapters are named after the machine's own.
mapfile -t NAMES < <(ls /sys/class/net | grep -v '^lo$' | head -n 3)
"$MAKE_HISTORY" "$DB" "$YEARS" "${NAMES[@]}" || exit 2
printf 'database: %s bytes\n' "$(stat -c %s "$DB")"

evict() {
  python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.fsync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
os.close(fd)' "$DB"
}
# Runs the program once under strace with the given system calls traced;
# the trace goes to $WORK/trace. Ends it once the first reading of
# monitoring is in the trace (or after 60 s).
run_once() { # traced calls
  rm -f "$WORK/trace"
  unshare -n -m sh -c 'mount -t tmpfs tmpfs /run/lock && exec "$@"' sh \
    strace -f --seccomp-bpf -ttt -e trace="$1" -e signal=none -o "$WORK/trace" \
    env XDG_DATA_HOME="$WORK/data" XDG_CONFIG_HOME="$WORK/config" XDG_STATE_HOME="$WORK/state" \
    XDG_RUNTIME_DIR="$WORK/run" HOME="$WORK" QT_QPA_PLATFORM=offscreen \
    FLOWTALLY_TRACKER=/nonexistent/flowtally-tracker "$BIN" >"$WORK/program.log" 2>&1 &
  local launcher=$!
  for _ in $(seq 600); do
    sleep 0.1
    [[ -n $(first_reading) ]] && break
  done
  pkill -TERM -P "$launcher" -x strace 2>/dev/null
  local pid
  pid=$(pgrep -f -n "^$BIN\$")
  [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null
  wait "$launcher" 2>/dev/null
}

# The time the program itself was started.
launch_time() { awk -v bin="$BIN" 'index($0, "execve(\"" bin "\"") { print $2; exit }' "$WORK/trace"; }
# The time of the first request for the counters after the database was
# opened.
first_reading() {
  [[ -f $WORK/trace ]] || return
  awk -v db="$DB" '
    index($0, "openat(") && index($0, db "\"") { opened = 1 }
    opened && (index($0, "RTM_GETLINK") || index($0, "RTM_GETSTATS")) && (index($0, "sendto(") || index($0, "sendmsg(")) { print $2; exit }' "$WORK/trace"
}

ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%d", (b - a) * 1000 }'; }

worst=0
for mode in cold warm; do
  times=()
  for run in $(seq "$RUNS"); do
    if [[ $mode == cold ]]; then evict; else cat "$DB" >/dev/null; fi
    run_once execve,openat,sendto,sendmsg
    first=$(first_reading)
    if [[ -z $first ]]; then
      echo "$mode run $run: no first reading within 60 s (log: $WORK/program.log)" >&2
      worst=999999
      continue
    fi
    ms=$(ms_between "$(launch_time)" "$first")
    times+=("$ms")
    ((ms > worst)) && worst=$ms
  done
  printf '%s: first counter read after %s ms\n' "$mode" "${times[*]}"
  # One more, tracing the reads of the database file (not timed).
  if [[ $mode == cold ]]; then evict; fi
  run_once execve,openat,close,read,pread64,sendto,sendmsg
  awk -v db="$DB" '
    $3 ~ /^close\(/ { fd = $3; sub(/^close\(/, "", fd); sub(/\).*/, "", fd); delete fds[fd] }
    index($0, "openat(") && index($0, db "\"") && $NF ~ /^[0-9]+$/ { fds[$NF] = 1 }
    index($0, "openat(") && index($0, db "\"") { opened = 1 }
    opened && (index($0, "RTM_GETLINK") || index($0, "RTM_GETSTATS")) && (index($0, "sendto(") || index($0, "sendmsg(")) { done = 1 }
    !done && ($3 ~ /^(pread64|read)\(/) {
      fd = $3; sub(/^[a-z0-9]+\(/, "", fd); sub(/,.*/, "", fd)
      if ((fd in fds) && $NF ~ /^[0-9]+$/) { bytes += $NF; calls++ }
    }
    END { printf "  read from the database before it: %.1f MB in %d reads\n", bytes / 1e6, calls }' "$WORK/trace"
done
echo "worst: $worst ms (limit $LIMIT_MS ms)"
((worst <= LIMIT_MS))
