#!/bin/bash
# A busy root server on the machine in application mode: the program runs as
# root in a network namespace with a server of root's (a copy of python3
# named busyserver, a thread a connection, as Python's HTTP server serves)
# that answers each connection's ASK bytes (default 1,200) with ANSWER bytes
# (default 1,228,800) and closes it. CLIENTS clients (default 3; copies of
# python3 named busyclient) in a second namespace across a veth pair open
# RATE connections a second between them (default 2,100) for SECONDS_RUN
# (default 60), as far as the machine keeps up (on a busy machine more
# clients reach higher rates). Nothing leaves the machine.
#
#   sudo bench/busy_server.sh [build/flowtally]
#
# (The program's tracker attaches to the machine's root cgroup: run it alone,
# not beside another bench that starts a tracker there.)
#
# PROGRAM_USER=member runs the program as a user the script makes and adds
# to the tracker's group with "flowtally -install" (removed at the end): the
# server and the clients are then another user's (root's).
#
# SERVER_AFTER=1 starts the server once the program's tracker counts;
# by default it runs before the program starts, as a server that was up
# before Flowtally. The program and its tracker run at the machine's normal
# priority.
#
# What the program booked to busyserver and to busyclient is compared with
# what the clients moved (the server's in is the clients' out): both within
# 1 %, else exit status 1. The "Unknown" row (traffic of sockets whose owner
# was not found) is printed beside them, with what the program told it could
# not count.
set -u
BIN=$(realpath "${1:-build/flowtally}")
RATE=${RATE:-2100}
SECONDS_RUN=${SECONDS_RUN:-60}
ASK=${ASK:-1200}
ANSWER=${ANSWER:-1228800}
SERVER_AFTER=${SERVER_AFTER:-0}
CLIENTS=${CLIENTS:-3}
HERE=$(dirname "$(realpath "$0")")

PROGRAM_USER=${PROGRAM_USER:-root}
[[ $PROGRAM_USER == root || $PROGRAM_USER == member ]] || { echo "PROGRAM_USER is root or member" >&2; exit 2; }

set --
source "$HERE/netns_bench.sh" setpriv useradd

if [[ $PROGRAM_USER == member ]]; then
  MEMBER=ftbusy-member
  bench_cleanup() {
    [[ -n ${PROGRAM:-} ]] && stop "$PROGRAM"
    remove_members
    cleanup
  }
  trap bench_cleanup EXIT
  chmod 711 "$WORK"
  make_users "$MEMBER"
  install_tracker "$BIN" "$MEMBER"
  # The program as the member, its folders the member's.
  start_program() { start_program_as "$MEMBER" "$1"; } # data folder; sets PROGRAM
fi

make_namespaces
mkdir -p "$WORK/bin"
cp "$(realpath /usr/bin/python3)" "$WORK/bin/busyserver"
cp "$(realpath /usr/bin/python3)" "$WORK/bin/busyclient"

start_busy_server() {
  nsenter --net="/run/netns/$NS_HERE" "$WORK/bin/busyserver" "$HERE/churn.py" pour 203.0.113.1 9393 "$ASK" "$ANSWER" \
    >"$WORK/busy-server.log" 2>&1 &
  EXTRA_CLEANUP+=($!)
  wait_for grep -q listening "$WORK/busy-server.log" || { echo "the server did not listen" >&2; exit 2; }
}

dir=$WORK/program
mkdir -p "$dir"
prepare_application_mode "$dir"
[[ $PROGRAM_USER == member ]] && chown -R "$MEMBER:" "$dir"
((SERVER_AFTER)) || start_busy_server
start_program "$dir"
wait_for pgrep -P "$PROGRAM" -f flowtally-tracker >/dev/null ||
  { echo "the program did not start its tracker: $(tail -n 3 "$dir/program.log")" >&2; exit 2; }
sleep 3 # the tracker counts once it has answered the program's first poll
((SERVER_AFTER)) && start_busy_server
echo "the server ($( ((SERVER_AFTER)) && echo after || echo before) the program), $CLIENTS clients asking $RATE connections a second for $SECONDS_RUN s, $ASK bytes in and $ANSWER out each"

per_client=$(awk -v r="$RATE" -v n="$CLIENTS" 'BEGIN { printf "%.3f", r / n }')
clients=()
for i in $(seq "$CLIENTS"); do
  nsenter --net="/run/netns/$NS_THERE" "$WORK/bin/busyclient" "$HERE/churn.py" rush 203.0.113.1 9393 \
    "$per_client" "$SECONDS_RUN" "$ASK" >"$WORK/busy-client-$i.log" 2>&1 &
  clients+=($!)
done
for pid in "${clients[@]}"; do wait "$pid"; done
sleep 3 # the last connections' final counts come with the next polls
stop "$PROGRAM"
PROGRAM=""

# connections, received, sent, seconds
read -r made got sent took < <(cat "$WORK"/busy-client-*.log | awk 'NF == 4 { c += $1; i += $2; o += $3; if ($4 > t) t = $4 }
  END { printf "%.0f %.0f %.0f %s\n", c, i, o, t }')
echo "the clients made $made connections in $took s ($(awk -v c="$made" -v t="$took" 'BEGIN { printf "%.0f", t ? c / t : 0 }') a second), received $got and sent $sent"

db=$(database_of "$dir")
sqlite3 -separator ' ' "$db" "SELECT P.FILE_NAME, SUM(PU.DATA_IN), SUM(PU.DATA_OUT) FROM PROCESS_USAGE PU
    JOIN PROCESS P ON P.ID = PU.PROCESS_ID GROUP BY P.FILE_NAME" >"$WORK/booked"
booked_of() { # name: "in out" booked to it
  awk -v want="$1" '{ k = split($1, part, "/"); if (part[k] == want) { i += $2; o += $3 } } END { printf "%.0f %.0f\n", i, o }' "$WORK/booked"
}
status=0
check() { # name, expected in, expected out
  local i o verdict=ok
  read -r i o < <(booked_of "$1")
  awk -v i="$i" -v o="$o" -v ei="$2" -v eo="$3" 'BEGIN { d = i - ei; e = o - eo; if (d < 0) d = -d; if (e < 0) e = -e
    exit !(d <= ei / 100 && e <= eo / 100) }' || { verdict=OFF; status=1; }
  printf "  %-11s moved %13d / %13d  booked %13d / %13d  %s\n" "$1" "$2" "$3" "$i" "$o" "$verdict"
}
echo "booked against moved (bytes in / out):"
check busyserver "$sent" "$got"
check busyclient "$got" "$sent"
read -r ui uo < <(booked_of Unknown)
echo "  Unknown     booked $ui / $uo"
echo "the program's notices:"
grep -v '^$' "$dir/program.log" | sed 's/^/  /' | tail -n 10
exit $status
