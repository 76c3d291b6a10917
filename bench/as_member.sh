#!/bin/bash
# Per-application accounting as an ordinary user has it, on a machine that
# another user keeps busy. The script installs the tracker for a user of its
# own in the tracker's group (flowtally -install, as "sudo flowtally -install"
# does) and starts the program as that user, offscreen, in application mode,
# in a network namespace joined by a veth pair to a second one that serves
# HTTP and takes datagrams. A second user of its own churns sockets the whole
# time (CHURN_TCP short TCP connections and CHURN_UDP UDP sockets a second,
# default 2,000 and 200, from CHURN_PROCS processes). Nothing leaves the
# machine; the users, the install and the namespaces are removed at the end.
#
#   sudo bench/as_member.sh [build/flowtally] [runs, default 3]
#
# PROGRAM_USER=root runs the program (and so its tracker, the one the
# install made) as root instead of the member: the member's clients are then
# another user's, and root30m is the program's own user's download.
#
# Each run makes these clients, each a copy of curl or bash under a name of
# the run's own, and then compares what the program booked to each name with
# what the client moved (within 1 %):
#   serial10m   20 downloads of 10 MB, one after another (the member)
#   serial100k  100 downloads of 100 KB, one after another (the member)
#   burst100k   20 downloads of 100 KB at once (the member)
#   dgram       200 processes that each send one 1 KB datagram (the member)
#   other30m    a 30 MB download of the other user
#   root30m     a 30 MB download of root
#   elsens      a 10 MB download of the member from a third namespace
#   afterexec   a download by a program that a bash copy (execer) runs with
#               exec, in place: booked to afterexec, nothing to execer
#   localudp    UDP to the local network and to loopback: booked whole (a
#               UDP socket counts every datagram, whatever its addresses)
#   thread10m   a copy of python3 that downloads 10 MB on a thread it names
#               "Socket Thread" (as browsers name their network thread) and
#               ends at once: booked to thread10m
#   sparse      while the other user floods datagrams to many addresses from
#               the third namespace (FLOOD_RATE a second, default 56,000), the
#               member's 20 downloads of 100 KB and 100 datagrams of 1 KB to
#               each of two addresses from one socket: booked whole
#   flooder     the flood itself (one byte a datagram), booked whole
#
# The program runs with custom ranges set (192.168.77.0/24, the local
# network's). Once, after the churn and the loops (RUNS=0 too):
#   loopback    TCP downloads over 127.0.0.1 and ::1 (5 MB and 100 KB) and
#               UDP to 127.0.0.1: booked whole (with custom ranges set, a TCP
#               connection counts unless both its ends lie in them, and
#               loopback ends do not; without ranges it would not count)
#   killdl      a download of 20 MB at 2 MB/s while the other user churns
#               again (as killchurn), its tracker killed (SIGKILL) 4 s into
#               it: the program counts on with the socket listing and
#               starts the tracker again; nothing booked twice, and at most
#               the traffic of the tracker's last second lost (checked
#               apart: booked no more than moved, lost at most 1 s of it)
#   held        HELD connections (default 16,500; 0 leaves the case out)
#               that the other user opens to the server, sends a byte on
#               each and holds; after 30 s
#               the tracker is killed
#               and started again while they are held: the program's
#               resident memory before, while they are held, after the
#               restart, 30 s and 130 s after they closed (printed; the
#               bound is the one below)
#
# At the end the tracker is killed: the program must start it again, and a
# download after that (afterkill) is booked.
#
# Then, with CHURN_MINUTES (default 10) of churn, and after it LOOP_SECONDS
# (default 60) of four loops of the other user that each open a UDP socket,
# send one byte and close it as fast as they can: the program's and the
# tracker's resident memory are sampled every second; their peak after the
# first minute must stay under 60 MB and 20 MB. The program's log shows the
# notices it gave (what could not be counted among them).
#
# Exit status 1 when a client is booked off by more than 1 %, or memory goes
# over a bound. RUNS=0 skips the clients; CHURN_MINUTES=0 and LOOP_SECONDS=0
# skip the long phases.
set -u
BIN=$(realpath "${1:-build/flowtally}")
RUNS=${2:-3}
CHURN_TCP=${CHURN_TCP:-2000}
CHURN_UDP=${CHURN_UDP:-200}
CHURN_PROCS=${CHURN_PROCS:-2}
CHURN_MINUTES=${CHURN_MINUTES:-10}
LOOP_SECONDS=${LOOP_SECONDS:-60}
FLOOD_RATE=${FLOOD_RATE:-56000}
HELD=${HELD:-16500}
HERE=$(dirname "$(realpath "$0")")
MEMBER=ftbench-member
OTHER=ftbench-other
PROGRAM_USER=${PROGRAM_USER:-$MEMBER}
[[ $PROGRAM_USER == "$MEMBER" || $PROGRAM_USER == root ]] || { echo "PROGRAM_USER is $MEMBER or root" >&2; exit 2; }

set --
source "$HERE/netns_bench.sh" setpriv useradd bpftool

NS_ELSE=$TAG-e # a third namespace, for a download the program's namespace does not see
LOOPS=()
bench_cleanup() {
  local pid
  for pid in "${LOOPS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  [[ -n ${PROGRAM:-} ]] && stop "$PROGRAM"
  ip netns del "$NS_ELSE" 2>/dev/null
  remove_members
  declare -F restore_bpf_stats >/dev/null && restore_bpf_stats
  cleanup
}
trap bench_cleanup EXIT

make_users "$MEMBER" "$OTHER"
install_tracker "$BIN" "$MEMBER"

BPF_STATS_WAS=$(cat /proc/sys/kernel/bpf_stats_enabled 2>/dev/null || echo "")
[[ -n $BPF_STATS_WAS ]] && echo 1 >/proc/sys/kernel/bpf_stats_enabled
restore_bpf_stats() { [[ -n $BPF_STATS_WAS ]] && echo "$BPF_STATS_WAS" >/proc/sys/kernel/bpf_stats_enabled; }
# Each kernel program of a tracker (the programs its descriptors hold): its
# runs and nanoseconds a run.
tracker_programs() { # tracker pid: the ids of its programs
  [[ -n $1 ]] && grep -h '^prog_id:' /proc/"$1"/fdinfo/* 2>/dev/null | awk '{print $2}' | sort -u
}
bpf_stats_line() { # tracker pid
  local id
  for id in $(tracker_programs "$1"); do bpftool prog show id "$id" -j 2>/dev/null; echo; done | python3 -c '
import json, sys
for line in sys.stdin:
    if not line.strip():
        continue
    p = json.loads(line)
    if p.get("run_cnt"):
        print(" %s %d runs, %.0f ns a run;" % (p.get("name"), p["run_cnt"], p["run_time_ns"] / p["run_cnt"]), end="")'
}

make_namespaces
start_server 30
head -c 10M /dev/urandom >"$WORK/www/blob10m"
head -c 100K /dev/urandom >"$WORK/www/blob100k"
head -c 20M /dev/urandom >"$WORK/www/blob20m"
head -c 5M /dev/urandom >"$WORK/www/blob5m"
# The local network: an address of a private range at each end.
ip -n "$NS_HERE" addr add 192.168.77.1/24 dev ftb0
ip -n "$NS_THERE" addr add 192.168.77.2/24 dev ftb1
# The third namespace reaches the server over a veth pair of its own.
ip netns add "$NS_ELSE" || exit 2
ip -n "$NS_ELSE" link set lo up
ip -n "$NS_ELSE" link add ftb2 type veth peer name ftb3 netns "$NS_THERE" || exit 2
ip -n "$NS_ELSE" addr add 198.51.100.1/24 dev ftb2
ip -n "$NS_THERE" addr add 198.51.100.2/24 dev ftb3
ip -n "$NS_ELSE" link set ftb2 up
# The flood's addresses, every one the namespace's own.
ip -n "$NS_ELSE" route add local 100.64.0.0/10 dev lo src 198.51.100.1 || exit 2
ip -n "$NS_THERE" link set ftb3 up
ip netns exec "$NS_THERE" python3 -m http.server --bind 198.51.100.2 8080 --directory "$WORK/www" \
  >"$WORK/server-else.log" 2>&1 &
EXTRA_CLEANUP+=($!)
ip netns exec "$NS_THERE" python3 "$HERE/udp_stream.py" sink 0.0.0.0 9292 >"$WORK/sink.log" 2>&1 &
EXTRA_CLEANUP+=($!)
wait_for grep -q listening "$WORK/sink.log" || { echo "the datagram sink did not listen" >&2; exit 2; }

chmod 711 "$WORK"
mkdir -p "$WORK/bin" && chmod 755 "$WORK/bin"
as_user() { # user, namespace, command...: the command as that user (with its groups) in that namespace
  local user=$1 ns=$2
  shift 2
  nsenter --net="/run/netns/$ns" setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups "$@"
}
# The same in place of the calling (background) shell, so that its pid is
# the command's: "run_as ... &" then "kill $!" ends the command.
run_as() {
  local user=$1 ns=$2
  shift 2
  exec nsenter --net="/run/netns/$ns" setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups "$@"
}

# The program, as the member (or PROGRAM_USER); its folders are that user's.
start_program() { start_program_as "$PROGRAM_USER" "$1"; } # data folder; sets PROGRAM
tracker_of() { pgrep -P "$1" -f flowtally-tracker | head -n 1; }

dir=$WORK/program
mkdir -p "$dir"
prepare_application_mode "$dir"
sqlite3 "$(database_of "$dir")" "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE)
    VALUES ('CustomRanges', '192.168.77.0/24');" || exit 2
chown -R "$PROGRAM_USER:" "$dir"
start_program "$dir"
tracker_attached() { [[ $(tracker_programs "$(tracker_of "$PROGRAM")" | wc -l) -ge 5 ]]; }
wait_for tracker_attached ||
  { echo "the program did not start its tracker within a minute: $(tail -n 3 "$dir/program.log")" >&2; exit 2; }
wait_for ip netns exec "$NS_ELSE" curl -s -o /dev/null -r 0-0 http://198.51.100.2:8080/blob10m ||
  { echo "the third namespace's server did not listen: $(tail -n 3 "$WORK/server-else.log")" >&2; exit 2; }
echo "the program (pid $PROGRAM) runs as $PROGRAM_USER: $(id "$PROGRAM_USER")"

: >"$WORK/memory"
sample_memory() {
  local start=$SECONDS tracker
  while [[ -d /proc/$PROGRAM ]]; do
    tracker=$(tracker_of "$PROGRAM")
    echo "$((SECONDS - start)) $(rss_kb "$PROGRAM") $([[ -n $tracker ]] && rss_kb "$tracker" || echo 0) $(cat "$WORK/phase" 2>/dev/null)" >>"$WORK/memory"
    sleep 1
  done
}
echo clients >"$WORK/phase"
sample_memory &
EXTRA_CLEANUP+=($!)

ip netns exec "$NS_THERE" python3 "$HERE/churn.py" serve 203.0.113.2 9191 >"$WORK/churn-server.log" 2>&1 &
EXTRA_CLEANUP+=($!)
wait_for grep -q listening "$WORK/churn-server.log" || { echo "the churn server did not listen" >&2; exit 2; }
churn_seconds=$((RUNS * 600 + CHURN_MINUTES * 60 + LOOP_SECONDS + 60))
# The churning client is a copy of python3 under a name of its own, so that
# its row tells what was booked of it from other python programs'.
cp "$(realpath /usr/bin/python3)" "$WORK/bin/churner" && chmod 755 "$WORK/bin/churner"
for i in $(seq "$CHURN_PROCS"); do
  run_as "$OTHER" "$NS_HERE" "$WORK/bin/churner" "$HERE/churn.py" churn 203.0.113.2 9191 \
    $((CHURN_TCP / CHURN_PROCS)) $((CHURN_UDP / CHURN_PROCS)) "$churn_seconds" >"$WORK/churn-client-$i.log" 2>&1 &
  LOOPS+=($!)
done
echo "$OTHER churns $CHURN_TCP TCP connections and $CHURN_UDP UDP sockets a second ($CHURN_PROCS processes)"

URL=http://203.0.113.2:8080
: >"$WORK/moved" # "name in out" of what each client moved
tool() { # kind (curl, bash), name: a copy of the tool under that name
  cp "$(command -v "$1")" "$WORK/bin/$2" && chmod 755 "$WORK/bin/$2"
  echo "$WORK/bin/$2"
}
download() { # user, namespace, program, url: bytes received (0 when it failed)
  local got
  got=$(as_user "$1" "$2" "$3" -sS -f -o /dev/null -w '%{size_download}' "$4") || got=0
  echo "${got:-0}"
}
one_run() { # run number
  local r=$1 p sum n
  p=$(tool curl "serial10m-$r"); sum=0
  for _ in $(seq 20); do sum=$((sum + $(download "$MEMBER" "$NS_HERE" "$p" "$URL/blob10m"))); done
  echo "serial10m-$r $sum 0" >>"$WORK/moved"

  p=$(tool curl "serial100k-$r"); sum=0
  for _ in $(seq 100); do sum=$((sum + $(download "$MEMBER" "$NS_HERE" "$p" "$URL/blob100k"))); done
  echo "serial100k-$r $sum 0" >>"$WORK/moved"

  p=$(tool curl "burst100k-$r")
  local burst=()
  for i in $(seq 20); do
    download "$MEMBER" "$NS_HERE" "$p" "$URL/blob100k" >"$WORK/burst-$i" &
    burst+=($!)
  done
  wait "${burst[@]}"
  echo "burst100k-$r $(cat "$WORK"/burst-* | awk '{s += $1} END {print s}') 0" >>"$WORK/moved"
  rm -f "$WORK"/burst-*

  p=$(tool bash "dgram-$r")
  for _ in $(seq 200); do
    as_user "$MEMBER" "$NS_HERE" "$p" -c 'printf "%01024d" 0 >/dev/udp/203.0.113.2/9292'
  done
  echo "dgram-$r 0 $((200 * 1024))" >>"$WORK/moved"

  p=$(tool curl "other30m-$r")
  echo "other30m-$r $(download "$OTHER" "$NS_HERE" "$p" "$URL/blob") 0" >>"$WORK/moved"
  p=$(tool curl "root30m-$r")
  echo "root30m-$r $(download root "$NS_HERE" "$p" "$URL/blob") 0" >>"$WORK/moved"
  p=$(tool curl "elsens-$r")
  echo "elsens-$r $(download "$MEMBER" "$NS_ELSE" "$p" http://198.51.100.2:8080/blob10m) 0" >>"$WORK/moved"

  p=$(tool curl "afterexec-$r")
  n=$(tool bash "execer-$r")
  echo "afterexec-$r $(as_user "$MEMBER" "$NS_HERE" "$n" -c "exec '$p' -sS -f -o /dev/null -w '%{size_download}' $URL/blob10m" || echo 0) 0" >>"$WORK/moved"
  echo "execer-$r 0 0" >>"$WORK/moved"

  p=$WORK/bin/thread10m-$r
  cp "$(realpath /usr/bin/python3)" "$p" && chmod 755 "$p"
  echo "thread10m-$r $(as_user "$MEMBER" "$NS_HERE" "$p" -c '
import ctypes, sys, threading, urllib.request
got = []
def fetch():
    ctypes.CDLL(None).prctl(15, b"Socket Thread", 0, 0, 0)  # PR_SET_NAME
    got.append(len(urllib.request.urlopen(sys.argv[1]).read()))
t = threading.Thread(target=fetch)
t.start()
t.join()
print(got[0] if got else 0)' "$URL/blob10m" || echo 0) 0" >>"$WORK/moved"

  # The other user's flood, from the third namespace, to addresses that
  # change with every datagram (100.64.0.0/10, which its loopback device
  # takes as its own; the program counts them, as it counts every UDP
  # datagram); it says how many it sent when
  # it is stopped.
  cp "$(realpath /usr/bin/python3)" "$WORK/bin/flooder-$r" && chmod 755 "$WORK/bin/flooder-$r"
  run_as "$OTHER" "$NS_ELSE" "$WORK/bin/flooder-$r" -c '
import signal, socket, sys, time
rate = int(sys.argv[1]); s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
n = 0; start = time.monotonic()
signal.signal(signal.SIGTERM, lambda *_: (print(n, flush=True), sys.exit(0)))
while True:
    due = int((time.monotonic() - start) * rate)
    while n < due:
        a = 1 + n % 0x3FFFFE
        s.sendto(b"f", ("100.%d.%d.%d" % (64 + (a >> 16), (a >> 8) & 255, a & 255), 9))
        n += 1
    time.sleep(0.001)' "$FLOOD_RATE" >"$WORK/flood.log" 2>&1 &
  local flood=$!
  sleep 3
  p=$(tool curl "sparse-$r"); sum=0
  for _ in $(seq 20); do sum=$((sum + $(download "$MEMBER" "$NS_HERE" "$p" "$URL/blob100k"))); done
  local q=$WORK/bin/sparseudp-$r
  cp "$(realpath /usr/bin/python3)" "$q" && chmod 755 "$q"
  as_user "$MEMBER" "$NS_HERE" "$q" -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(100):
    for host in ("203.0.113.2", "198.51.100.2"):
        s.sendto(b"d" * 1024, (host, 9292))
    time.sleep(0.01)'
  kill -TERM "$flood" 2>/dev/null
  wait "$flood" 2>/dev/null
  echo "sparse-$r $sum 0" >>"$WORK/moved"
  echo "sparseudp-$r 0 $((200 * 1024))" >>"$WORK/moved"
  echo "flooder-$r 0 $(cat "$WORK/flood.log" 2>/dev/null || echo 0)" >>"$WORK/moved"

  p=$(tool bash "localudp-$r")
  as_user "$MEMBER" "$NS_HERE" "$p" -c 'for i in $(seq 100); do
      printf "%01024d" 0 >/dev/udp/192.168.77.2/9292; printf "%01024d" 0 >/dev/udp/127.0.0.1/9292; done'
  echo "localudp-$r 0 $((200 * 1024))" >>"$WORK/moved"
}

for r in $(seq "$RUNS"); do
  start=$SECONDS
  one_run "$r"
  echo "run $r of $RUNS: the clients took $((SECONDS - start)) s"
done


if ((CHURN_MINUTES > 0)); then
  echo churn >"$WORK/phase"
  echo "churn alone for $CHURN_MINUTES minutes"
  sleep $((CHURN_MINUTES * 60))
fi
if ((LOOP_SECONDS > 0)); then
  echo loops >"$WORK/phase"
  loop_pids=()
  for i in 1 2 3 4; do
    run_as "$OTHER" "$NS_HERE" "$WORK/bin/churner" -c '
import socket, time
end = time.monotonic() + float('"$LOOP_SECONDS"')
n = 0
while time.monotonic() < end:
    for _ in range(1000):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(b"u", ("203.0.113.2", 9292))
        s.close()
    n += 1000
print(n)' >"$WORK/loop-$i.log" 2>&1 &
    LOOPS+=($!)
    loop_pids+=($!)
  done
  echo "four loops of $OTHER open, send and close UDP sockets for $LOOP_SECONDS s"
  # Each ends on its own once its time is up and its last thousand sockets
  # are made, and says then how many it made: waited for, since a busy
  # machine makes that last thousand slowly.
  wait "${loop_pids[@]}"
  echo "the loops made $(cat "$WORK"/loop-*.log | awk '{s += $1} END {printf "%d sockets, %.0f a second each", s, s / 4 / '"$LOOP_SECONDS"'}')"
  echo after >"$WORK/phase"
  sleep 20
fi

for pid in "${LOOPS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
for pid in "${LOOPS[@]}"; do wait "$pid" 2>/dev/null; done
LOOPS=()
echo "churn made: $(cat "$WORK"/churn-client-*.log | tr '\n' ' ') (TCP connections, UDP sockets, per process)"
# What the churning client moved, as it counted it; each loop's socket sent
# one byte.
awk 'FILENAME ~ /churn-client/ && NF == 4 { got += $3; sent += $4 }
     FILENAME ~ /loop-/ && NF == 1 { loop += $1 }
     END { printf "churner %d %d\n", got, sent + loop }' \
  "$WORK"/churn-client-*.log $(ls "$WORK"/loop-*.log 2>/dev/null) >>"$WORK/moved"
[[ -d /proc/$PROGRAM ]] || { echo "the program ended during the runs: $(tail -n 3 "$dir/program.log")" >&2; exit 1; }
# What the churn moved last is taken by the program's next polls before
# the tracker (and with it what its maps still hold) is killed.
sleep 3
runs_ns=$(bpf_stats_line "$(tracker_of "$PROGRAM")")

# Loopback, with the ranges set (which do not hold loopback): booked.
ip netns exec "$NS_HERE" python3 -m http.server --bind 127.0.0.1 8081 --directory "$WORK/www" \
  >"$WORK/server-lo4.log" 2>&1 &
EXTRA_CLEANUP+=($!)
ip netns exec "$NS_HERE" python3 -m http.server --bind ::1 8081 --directory "$WORK/www" \
  >"$WORK/server-lo6.log" 2>&1 &
EXTRA_CLEANUP+=($!)
wait_for ip netns exec "$NS_HERE" curl -s -o /dev/null -r 0-0 http://127.0.0.1:8081/blob100k &&
  wait_for ip netns exec "$NS_HERE" curl -s -o /dev/null -r 0-0 'http://[::1]:8081/blob100k' ||
  { echo "the loopback servers did not listen" >&2; exit 2; }
p=$(tool curl loopback)
sum=0
for url in http://127.0.0.1:8081/blob5m 'http://[::1]:8081/blob5m' http://127.0.0.1:8081/blob100k \
  'http://[::1]:8081/blob100k'; do
  sum=$((sum + $(download "$MEMBER" "$NS_HERE" "$p" "$url")))
done
p=$(tool bash loopbackudp)
as_user "$MEMBER" "$NS_HERE" "$p" -c 'for i in $(seq 100); do printf "%01024d" 0 >/dev/udp/127.0.0.1/9292; done'
echo "loopback $sum 0" >>"$WORK/moved"
echo "loopbackudp 0 $((100 * 1024))" >>"$WORK/moved"
echo "loopback: $sum bytes downloaded over 127.0.0.1 and ::1, 100 KB of datagrams to 127.0.0.1"

# A tracker killed in the middle of a download.
tracker_restarted() { # the pid killed
  local t
  t=$(tracker_of "$PROGRAM")
  [[ -n $t && $t != "$1" && $(tracker_programs "$t" | wc -l) -ge 5 ]]
}
# The other user churns meanwhile, as before, under a name of its own.
cp "$(realpath /usr/bin/python3)" "$WORK/bin/killchurn" && chmod 755 "$WORK/bin/killchurn"
for i in $(seq "$CHURN_PROCS"); do
  run_as "$OTHER" "$NS_HERE" "$WORK/bin/killchurn" "$HERE/churn.py" churn 203.0.113.2 9191 \
    $((CHURN_TCP / CHURN_PROCS)) $((CHURN_UDP / CHURN_PROCS)) 120 >"$WORK/killchurn-$i.log" 2>&1 &
  LOOPS+=($!)
done
sleep 2
p=$(tool curl killdl)
as_user "$MEMBER" "$NS_HERE" "$p" -sS -f --limit-rate 2M -o /dev/null -w '%{size_download}' "$URL/blob20m" \
  >"$WORK/killdl" 2>&1 &
dl=$!
sleep 4
killed=$(tracker_of "$PROGRAM")
kill -KILL "$killed"
start=$SECONDS
wait_for tracker_restarted "$killed" && echo "killdl: the tracker killed 4 s into the download, started again after $((SECONDS - start)) s" ||
  { echo "killdl: the tracker was not started again within a minute"; status_killdl=1; }
wait "$dl"
killdl_moved=$(cat "$WORK/killdl")
echo "killdl: the download took $((SECONDS - start + 4)) s"
for pid in "${LOOPS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
for pid in "${LOOPS[@]}"; do wait "$pid" 2>/dev/null; done
LOOPS=()
echo "killdl: $OTHER churned meanwhile: $(cat "$WORK"/killchurn-*.log | tr '\n' ' ')(TCP connections, UDP sockets, per process)"

# Connections of another user, held (HELD=0: not).
if ((HELD > 0)); then
echo held >"$WORK/phase"
rss_before=$(rss_kb "$PROGRAM")
ip netns exec "$NS_THERE" python3 "$HERE/hold_connections.py" serve 203.0.113.2 9393 "$HELD" >"$WORK/held-server.log" 2>&1 &
held_server=$!
EXTRA_CLEANUP+=($held_server)
wait_for grep -q listening "$WORK/held-server.log" || { echo "the held connections' server did not listen" >&2; exit 2; }
run_as "$OTHER" "$NS_HERE" /usr/bin/python3 "$HERE/hold_connections.py" connect 203.0.113.2 9393 "$HELD" 1 \
  >"$WORK/held-client.log" 2>&1 &
held_client=$!
LOOPS+=($held_client)
held_ready() { grep -q ready "$WORK/held-client.log"; }
if wait_for held_ready; then
  sleep 30
  rss_held=$(rss_kb "$PROGRAM")
  # The tracker killed while they are held: the listing counts meanwhile,
  # and the tracker started again looks at every socket open then.
  killed=$(tracker_of "$PROGRAM")
  kill -KILL "$killed"
  wait_for tracker_restarted "$killed" || echo "held: the tracker was not started again within a minute"
  sleep 10
  rss_restart=$(rss_kb "$PROGRAM")
  kill -TERM "$held_client" "$held_server"
  wait "$held_client" 2>/dev/null
  sleep 30
  rss_closed=$(rss_kb "$PROGRAM")
  # The rows of closed connections stay a minute (the purge takes those
  # quiet that long, once a minute); then their memory goes back.
  sleep 100
  echo "held: $HELD connections of $OTHER: the program's resident memory $rss_before kB before, $rss_held kB while held 30 s, $rss_restart kB 10 s after its tracker was killed and started again while they were held, $rss_closed kB 30 s after they closed, $(rss_kb "$PROGRAM") kB 130 s after"
else
  echo "held: the other user's $HELD connections were not all up within a minute: $(tail -n 2 "$WORK/held-client.log")"
  kill -TERM "$held_client" "$held_server"
fi
fi
echo after >"$WORK/phase"
# The tracker killed: the program starts it again (after 5 s).
killed=$(tracker_of "$PROGRAM")
if [[ -n $killed ]]; then
  kill -KILL "$killed"
  start=$SECONDS
  # Started again and its programs attached.
  restarted() {
    local t
    t=$(tracker_of "$PROGRAM")
    [[ -n $t && $t != "$killed" && $(tracker_programs "$t" | wc -l) -ge 5 ]]
  }
  if wait_for restarted; then
    echo "the tracker killed: started again after $((SECONDS - start)) s"
    p=$(tool curl afterkill)
    echo "afterkill $(download "$MEMBER" "$NS_HERE" "$p" "$URL/blob10m") 0" >>"$WORK/moved"
  else
    echo "the tracker killed: not started again within a minute"
    status_restart=1
  fi
fi

sleep 2 # the last connection's final counts come with the next poll
stop "$PROGRAM"
PROGRAM=""

db=$(database_of "$dir")
sqlite3 -separator ' ' "$db" "SELECT P.FILE_NAME, SUM(PU.DATA_IN), SUM(PU.DATA_OUT) FROM PROCESS_USAGE PU
    JOIN PROCESS P ON P.ID = PU.PROCESS_ID GROUP BY P.FILE_NAME" >"$WORK/booked"
status=${status_restart:-0}
[[ -n ${status_killdl:-} ]] && status=1
# The killed download: nothing twice; at most what the tracker's last second
# held may be lost, 1 s of its rate.
killdl_booked=$(awk '{ k = split($1, part, "/"); if (part[k] == "killdl") s += $2 } END { print s + 0 }' "$WORK/booked")
if [[ -n $killdl_moved ]] && ((killdl_booked <= killdl_moved + killdl_moved / 100 && killdl_moved - killdl_booked <= 2 * 1024 * 1024)); then
  verdict=ok
else
  verdict=OFF
  status=1
fi
echo
echo "killdl: moved $killdl_moved, booked $killdl_booked ($(awk -v b="$killdl_booked" -v m="$killdl_moved" 'BEGIN { printf "%.2f %%", m ? 100 * b / m : 0 }'), lost $(awk -v b="$killdl_booked" -v m="$killdl_moved" 'BEGIN { printf "%.2f", (m - b) / 2097152 }') s of its rate): $verdict"
echo
echo "booked against moved (bytes in / out):"
awk 'FILENAME == ARGV[1] {
      # The stored name is the program path or, where the member may not
      # read it, the command name: the last part names the client.
      k = split($1, part, "/"); name = part[k]; bin[name] += $2; bout[name] += $3; next }
  {
    i = ($1 in bin) ? bin[$1] : 0; o = ($1 in bout) ? bout[$1] : 0
    ok = (i >= $2 && i - $2 <= $2 / 100 + 0 && o >= $3 && o - $3 <= $3 / 100 + 0) ||
         ($2 + $3 > 0 && i >= $2 && o >= $3 && (i - $2) + (o - $3) <= ($2 + $3) / 100)
    if ($2 + $3 == 0) ok = (i + o == 0)
    # The churning client is ended in the middle of its connections: within
    # 1 % either way, and how near it came.
    near = ""
    if ($1 == "churner") {
      ok = (i - $2 <= $2 / 100 && $2 - i <= $2 / 100 && o - $3 <= $3 / 100 && $3 - o <= $3 / 100)
      near = sprintf(" (in %.4f %%, out %.4f %%)", $2 ? 100 * i / $2 : 100, $3 ? 100 * o / $3 : 100)
    }
    printf "  %-16s moved %11d / %8d  booked %11d / %8d  %s%s\n", $1, $2, $3, i, o, ok ? "ok" : "OFF", near
    n++; good += ok
  }
  END { printf "%d of %d clients booked within 1 %%\n", good, n; exit good != n }' "$WORK/booked" "$WORK/moved" || status=1

echo
echo "resident memory, kB (peak after the first minute, and at the end), by phase:"
awk 'NF < 4 { next } $1 >= 60 { if ($2 > p) p = $2; if ($3 > t) t = $3 } { ph[$4] = 1; if ($2 > pp[$4]) pp[$4] = $2; if ($3 > tp[$4]) tp[$4] = $3; lp = $2; lt = $3 }
  END {
    for (k in ph) printf "  %-8s peak: Flowtally %d, tracker %d\n", k, pp[k], tp[k]
    printf "  after the first minute: Flowtally peak %d, tracker peak %d; at the end %d and %d\n", p, t, lp, lt
    exit (p >= 60 * 1024 || t >= 20 * 1024)
  }' "$WORK/memory" || { echo "memory over its bound (Flowtally 60 MB, tracker 20 MB)"; status=1; }
echo "kernel programs: $runs_ns"
echo
echo "the program's notices:"
grep -v '^$' "$dir/program.log" | sed 's/^/  /' | tail -n 20
exit $status
