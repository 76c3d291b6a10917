#!/bin/bash
# How long the program takes to end on SIGTERM (what a logout and a session
# manager send; Exit ends the same way) in application mode on a loaded
# machine. The program runs offscreen in a network namespace of its own,
# with its tracker, while every core is kept busy and a download at 1 MB/s
# from a local HTTP server at the other end of a veth pair is under way.
# STOPS times (default 12) it is started afresh on the same data folder,
# left to count for a few seconds and sent SIGTERM; each stop's duration,
# from the signal until the process has ended, is printed, then the worst.
# Exit status 1 when one took longer than 2 s (LIMIT_MS) or the program did
# not end by itself.
#
#   sudo bench/stop_bound.sh [build/flowtally] [stops, default 12]
#
# The stops go through three cases in turn:
#   plain    the download under way, nothing else;
#   lock     another program holds the database locked (an exclusive
#            transaction) from before the download's first byte until after
#            the stop: the program's reads and its final save meet the lock;
#   tracker  the tracker has stopped answering (held by SIGSTOP) a second
#            before the signal: the program's poll waits on it;
#   hung     a scheduled report is due whose file target lies on a FUSE
#            mount that no server answers (a mount of /dev/fuse that nothing
#            reads): its write waits there from the first minute's check
#            until after the stop.
# LOAD sets the number of busy loops (default: one per core). The program
# writes its log to the work folder (KEEP_WORK=1 keeps it).
set -u
BIN=$(realpath "${1:-build/flowtally}")
STOPS=${2:-12}
LOAD=${LOAD:-$(nproc)}
LIMIT_MS=${LIMIT_MS:-2000}
GIVE_UP_S=${GIVE_UP_S:-30}
DOWNLOAD_MB=200
HERE=$(dirname "$(realpath "$0")")

# Sourced with no further tools: without the "set --" it would take this
# script's own arguments for tool names.
set --
source "$HERE/netns_bench.sh"
make_namespaces
start_server "$DOWNLOAD_MB"

dir=$WORK/program
prepare_application_mode "$dir"
db=$(database_of "$dir")

for _ in $(seq "$LOAD"); do
  bash -c 'while :; do :; done' &
  EXTRA_CLEANUP+=($!)
done
echo "$LOAD busy loops, load average $(cut -d' ' -f1-3 /proc/loadavg)"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
seconds() { awk -v ms="$1" 'BEGIN { printf "%6.3f", ms / 1000 }'; }

# Holds the database locked until its standard input closes; prints
# "locked" once it holds the lock.
hold_lock() { # database, fifo
  python3 -c '
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)
c.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
sys.stdin.read()
c.execute("ROLLBACK")' "$1" <"$2"
}

# Mounts a FUSE file system on the folder that nothing ever answers, and
# keeps it so until its standard input closes; prints "mounted" once done.
hang_mount() { # folder, fifo
  python3 -c '
import ctypes, os, sys
fd = os.open("/dev/fuse", os.O_RDWR)
libc = ctypes.CDLL(None, use_errno=True)
options = ("fd=%d,rootmode=40000,user_id=0,group_id=0" % fd).encode()
if libc.mount(b"hung", sys.argv[1].encode(), b"fuse", 6, options) != 0:
    sys.exit("mount: " + os.strerror(ctypes.get_errno()))
print("mounted", flush=True)
sys.stdin.read()
os.close(fd)
libc.umount2(sys.argv[1].encode(), 2)' "$1" <"$2"
}
# A thread of the program waits on the FUSE mount.
waits_on_fuse() { # pid
  grep -qs -e fuse -e request_wait_answer /proc/"$1"/task/*/wchan
}
report_name='{5F1E7C2A-3B6D-4E8F-9A01-2C3D4E5F6071}'

cases=(plain lock tracker hung)
worst=0
failed=0
for n in $(seq "$STOPS"); do
  case=${cases[$(((n - 1) % ${#cases[@]}))]}
  : >"$dir/program.log"
  mounter=""
  if [[ $case == hung ]]; then
    mkdir -p "$WORK/hung"
    rm -f "$WORK/hung.fifo" "$WORK/hung.out"
    mkfifo "$WORK/hung.fifo"
    hang_mount "$WORK/hung" "$WORK/hung.fifo" >"$WORK/hung.out" 2>&1 &
    mounter=$!
    exec 8>"$WORK/hung.fifo"
    wait_for grep -q mounted "$WORK/hung.out" || { echo "stop $n: no FUSE mount: $(cat "$WORK/hung.out")" >&2; exit 2; }
    # A daily report to a file there, due since long ago.
    sqlite3 "$db" "INSERT OR REPLACE INTO AUTOREPORT (NAME, OUTPUT, PERIOD, FORMAT, TARGET, LAST_RUN, CONTENT)
      VALUES ('$report_name', 1, 0, 2, '$WORK/hung/report.txt', '2000-01-01', 1)" || exit 2
  fi
  start_program "$dir"
  wait_for collector_running "$PROGRAM" ||
    { echo "stop $n: the program's connection collector did not start within a minute" >&2; exit 2; }
  tracker=$(pgrep -P "$PROGRAM" -f flowtally-tracker | head -n 1)
  # The tracker has counted for a while (its first answers are in).
  sleep 2
  locker=""
  if [[ $case == lock ]]; then
    rm -f "$WORK/lock.fifo" "$WORK/lock.out"
    mkfifo "$WORK/lock.fifo"
    hold_lock "$db" "$WORK/lock.fifo" >"$WORK/lock.out" 2>&1 &
    locker=$!
    exec 9>"$WORK/lock.fifo"
    wait_for grep -q locked "$WORK/lock.out" || { echo "stop $n: the lock was not taken" >&2; exit 2; }
  fi
  ip netns exec "$NS_HERE" curl -sS --limit-rate 1M -o /dev/null http://203.0.113.2:8080/blob 2>/dev/null &
  download=$!
  sleep 3
  if [[ $case == tracker ]]; then
    if [[ -z $tracker ]]; then
      echo "stop $n: no tracker runs (the listing collector counts): case skipped" >&2
      case=plain
    else
      kill -STOP "$tracker"
      sleep 1
    fi
  fi
  if [[ $case == hung ]]; then
    # The scheduled reports are checked once a minute.
    deadline=$((SECONDS + 90))
    until waits_on_fuse "$PROGRAM"; do
      ((SECONDS < deadline)) || { echo "stop $n: the report never reached the hung mount" >&2; exit 2; }
      sleep 0.2
    done
  fi
  [[ -d /proc/$PROGRAM ]] || { echo "stop $n: the program ended by itself: $(tail -n 3 "$dir/program.log")" >&2; exit 1; }
  start=$(now_ms)
  kill -TERM "$PROGRAM"
  # A program that has not ended within GIVE_UP_S is killed and counted as
  # one that did not end by itself (a hung mount would hold the script too).
  until [[ ! -d /proc/$PROGRAM ]] || [[ $(awk '{print $3}' /proc/"$PROGRAM"/stat 2>/dev/null) == Z ]]; do
    if (($(now_ms) - start > GIVE_UP_S * 1000)); then
      echo "stop $n: still running ${GIVE_UP_S} s after SIGTERM: killed" >&2
      kill -KILL "$PROGRAM"
      failed=1
      break
    fi
    sleep 0.01
  done
  wait "$PROGRAM"
  status=$?
  took=$(($(now_ms) - start))
  kill -TERM "$download" 2>/dev/null
  wait "$download" 2>/dev/null
  if [[ -n $locker ]]; then
    exec 9>&-
    wait "$locker" 2>/dev/null
  fi
  if [[ -n $mounter ]]; then
    exec 8>&-
    wait "$mounter" 2>/dev/null
    sqlite3 "$db" "DELETE FROM AUTOREPORT WHERE NAME = '$report_name'"
  fi
  # A tracker left behind would keep the next start from counting.
  if [[ -n $tracker ]] && kill -0 "$tracker" 2>/dev/null; then
    echo "stop $n: the tracker (process $tracker) outlived the program" >&2
    kill -KILL "$tracker"
    failed=1
  fi
  printf 'stop %2d  %-8s %s s  exit status %d\n' "$n" "$case" "$(seconds "$took")" "$status"
  ((took > worst)) && worst=$took
  ((took > LIMIT_MS || status != 0)) && failed=1
done
printf 'worst %s s of %d stops (limit %s s), load average %s\n' "$(seconds "$worst")" "$STOPS" "$(seconds "$LIMIT_MS")" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
exit "$failed"
