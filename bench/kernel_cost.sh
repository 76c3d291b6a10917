#!/bin/bash
# The tracker's kernel programs' own cost: nanoseconds a run of the ingress
# and egress hooks, from the kernel's BPF run-time statistics
# (kernel.bpf_stats_enabled, switched on for the run), during a TCP download
# (unpaced, and paced at 1 Gbit/s by the sender's pacing rate) and a
# 100 Mbit/s UDP stream of 1,200-byte datagrams (and one of 64-byte
# datagrams, mode udp64) across a veth pair between
# two network namespaces. The tracker is started alone, attached to the root
# of the cgroup hierarchy as the program starts it, and polled once a second
# as the program polls it. Beside it, on the same hooks of the same cgroup,
# runs an empty program (it lets every packet pass and does nothing else):
# the floor, measured on the same packets in the same run, and the ratio of
# the tracker's cost a packet to it. Below each mode: what the walk over the
# open connections cost that the trackers' polls run (it reads the counts of
# the TCP connections that moved). Nothing leaves the machine. The hooks run
# for every socket of the machine: run it with nothing else moving packets
# (a window in which other traffic passed them is marked so).
#
# One tracker runs per user, so two builds compare one after the other
# (in both orders: the machine's load changes from one minute to the next).
#
# MEMBERS=N (N of 2 or more) measures what N users' trackers cost a packet
# together against one: it installs the tracker as the program's -install
# does (PROGRAM names the program, by default the flowtally beside the
# tracker given, which is the one it installs), makes N users of
# its own in the tracker's group, starts the first one's tracker and
# measures every mode, then starts the others' and measures again: the
# hooks of every tracker a packet, and the ratio to the one tracker's. It
# does so ROUNDS times (default 3), the other users' trackers stopped
# between two rounds, so that one tracker's windows and all of theirs
# alternate. A window's figure is taken against the empty program's in the
# same window (the same packets, on the same CPUs, with the caches as they
# were): a datagram's hooks cost a line's miss more or less from one window
# to the next, whatever runs on the hooks. Each round's ratio is printed, and
# their median. The install and the users are removed at the end.
#
# Mode sockets: the socket-creation program's cost a run, for the first
# socket of each of SOCKETS (500) short-lived processes (a shell loop of
# clients) and for SOCKETS sockets of one process that lives on, back to back
# and 5 ms apart (caches as cold as between the short clients).
#
#   sudo [DURATION=10] [MODES="tcp paced udp udp64 sockets"] [MEMBERS=4] bench/kernel_cost.sh build/flowtally-tracker
set -u
(($# == 1)) || { echo "usage: kernel_cost.sh TRACKER (one tracker runs per user: compare builds in turn)" >&2; exit 2; }
TRACKERS=("$1")
SECONDS_EACH=${DURATION:-10}
MODES=${MODES:-tcp paced udp}
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=${TRACKERS[0]}
# shellcheck source=netns_bench.sh
source "$HERE/netns_bench.sh" bpftool clang

make_namespaces

# A tracker, polled once a second over its descriptor 3; sets TRACKER_PID.
start_tracker() { # tracker, log, [command prefix]
  local log=$2
  : >"$log" # waited on below before the poller has written a line
  # The system's python: a member may not reach root's own.
  "${@:3}" "$(command -v /usr/bin/python3 || command -v python3)" - "$1" >"$log" 2>&1 <<'EOF2' &
import fcntl, os, socket, struct, subprocess, sys, time
a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
mine = fcntl.fcntl(a.fileno(), fcntl.F_DUPFD_CLOEXEC, 10)
theirs = fcntl.fcntl(b.fileno(), fcntl.F_DUPFD_CLOEXEC, 10)
a.close()
b.close()
os.dup2(theirs, 3)  # the tracker's descriptor 3
tracker = subprocess.Popen([sys.argv[1]], pass_fds=(3,))
os.close(3)
os.close(theirs)
ours = socket.socket(fileno=mine)
first = ours.recv(65536)
magic, kind, count = struct.unpack_from("<IHH", first)
if kind != 1:
    print("the tracker failed", flush=True)
    sys.exit(1)
print("ready", tracker.pid, flush=True)
request = struct.pack("<IHH", 0x51525446, 3, 1)
while True:
    time.sleep(1)
    ours.send(request)
    while True:
        message = ours.recv(65536)
        if not message:
            sys.exit(0)
        if struct.unpack_from("<IHH", message)[1] == 5:
            break
EOF2
  local poller=$!
  disown "$poller" # ended with the run, without a word from the shell
  EXTRA_CLEANUP+=($poller)
  wait_for grep -q '^ready ' "$log" || { echo "the tracker did not count: $(cat "$log")" >&2; exit 2; }
  # The tracker this script started (its poller's child), never one found by
  # its path: other users' trackers may run the same file.
  TRACKER_PID=$(awk '$1 == "ready" {print $2; exit}' "$log")
  [[ $TRACKER_PID =~ ^[0-9]+$ && -d /proc/$TRACKER_PID ]] || { echo "the tracker's process is not known: $(cat "$log")" >&2; exit 2; }
  EXTRA_CLEANUP+=($TRACKER_PID)
}

CGROUP_ROOT=$(awk '$9 == "cgroup2" {print $5; exit}' /proc/self/mountinfo)
# Programs already on the hooks run on every packet beside the measured ones,
# and the first on a hook pays the packet's first touches: an empty program
# that a killed run of this script left attached is taken off; any other
# program stops the run, named (another user's tracker, another monitor).
on_the_hooks() {
  local listing
  listing=$(bpftool cgroup show "$CGROUP_ROOT" -j) || { echo "bpftool could not list the hooks' programs" >&2; return 1; }
  # An empty line when nothing is attached.
  [[ -n ${listing//[[:space:]]/} ]] || return 0
  python3 -c '
import json, sys
for p in json.loads(sys.argv[1]):
    if p.get("attach_type") in ("cgroup_inet_ingress", "cgroup_inet_egress"):
        print(p["id"], p["attach_type"].removeprefix("cgroup_inet_"), p.get("name") or "-")' "$listing"
}
HOOKED=$(on_the_hooks) || exit 2
OTHERS=()
while read -r id hook name; do
  [[ -n $id ]] || continue
  if [[ $name == ft_empty_in || $name == ft_empty_out ]]; then
    echo "taking off the empty program $id, left on the $hook hook by an earlier run" >&2
    bpftool cgroup detach "$CGROUP_ROOT" "$hook" id "$id" || exit 2
  else
    OTHERS+=("$name ($id, $hook)")
  fi
done <<<"$HOOKED"
((${#OTHERS[@]} == 0)) || { echo "other programs run on every packet: ${OTHERS[*]}; the figures would count them" >&2; exit 2; }

# The floor: an empty program on each hook, attached beside the tracker's,
# loaded from a private bpf file system and removed at the end. Programs on
# a hook run in the order they were attached: FLOOR=after attaches it after
# the tracker's (by default it comes before them, so that the tracker's
# programs do not run first on each packet, taking its first touches).
cat >"$WORK/empty.c" <<'EOF2'
#include <linux/bpf.h>
__attribute__((section("cgroup_skb/ingress"), used)) int ft_empty_in(struct __sk_buff *skb) { return 1; }
__attribute__((section("cgroup_skb/egress"), used)) int ft_empty_out(struct __sk_buff *skb) { return 1; }
char LICENSE[] __attribute__((section("license"), used)) = "GPL";
EOF2
clang -O2 -target bpf -I/usr/include/"$(gcc -print-multiarch 2>/dev/null)" -c "$WORK/empty.c" -o "$WORK/empty.o" ||
  { echo "the empty program does not compile" >&2; exit 2; }
mkdir "$WORK/bpffs" && mount -t bpf none "$WORK/bpffs" || { echo "no bpf file system" >&2; exit 2; }
detach_empty() {
  bpftool cgroup detach "$CGROUP_ROOT" ingress pinned "$WORK/bpffs/empty/ft_empty_in" 2>/dev/null
  bpftool cgroup detach "$CGROUP_ROOT" egress pinned "$WORK/bpffs/empty/ft_empty_out" 2>/dev/null
  umount "$WORK/bpffs" 2>/dev/null
}
attach_floor() {
  bpftool prog loadall "$WORK/empty.o" "$WORK/bpffs/empty" &&
  bpftool cgroup attach "$CGROUP_ROOT" ingress pinned "$WORK/bpffs/empty/ft_empty_in" multi &&
  bpftool cgroup attach "$CGROUP_ROOT" egress pinned "$WORK/bpffs/empty/ft_empty_out" multi ||
  { detach_empty; echo "the empty program could not be attached" >&2; exit 2; }
  EMPTY_IDS="$(bpftool prog show pinned "$WORK/bpffs/empty/ft_empty_in" -j | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])') $(bpftool prog show pinned "$WORK/bpffs/empty/ft_empty_out" -j | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')"
}

# Several users' trackers: the install, and the users in its group.
MEMBERS=${MEMBERS:-0}
trap 'remove_members; detach_empty; cleanup' EXIT
if ((MEMBERS == 1 || MEMBERS > 16)); then
  echo "MEMBERS is 2 to 16 users (or 0: the caller's own tracker alone)" >&2
  exit 2
fi
if ((MEMBERS > 1)); then
  PROGRAM=${PROGRAM:-$(dirname "$BIN")/flowtally}
  [[ -x $PROGRAM ]] || { echo "no program at $PROGRAM (PROGRAM names it)" >&2; exit 2; }
  [[ $(realpath "$BIN") == $(realpath "$(dirname "$PROGRAM")/flowtally-tracker") ]] ||
    { echo "the program installs the tracker beside it, not $BIN" >&2; exit 2; }
  command -v setpriv >/dev/null && command -v useradd >/dev/null || { echo "needs setpriv and useradd" >&2; exit 2; }
  users=()
  for ((i = 0; i < MEMBERS; ++i)); do users+=("ftk$$m$i"); done
  make_users "${users[@]}"
  install_tracker "$PROGRAM" "${MEMBERS_MADE[0]}"
  for user in "${MEMBERS_MADE[@]:1}"; do usermod -aG flowtally "$user" || exit 2; done
fi

[[ ${FLOOR:-before} == before ]] && attach_floor
# The programs' ids of each tracker (of the programs it holds), and its
# process.
IDS=()
TRACKER_PIDS=()
add_tracker() { # tracker, [command prefix]
  local i=${#IDS[@]}
  start_tracker "$1" "$WORK/tracker$i.log" "${@:2}"
  IDS+=("$(grep -h '^prog_id:' /proc/"$TRACKER_PID"/fdinfo/* 2>/dev/null | awk '{print $2}' | sort -u | tr '\n' ' ')")
  TRACKERS[i]=$1
  TRACKER_PIDS[i]=$TRACKER_PID
  [[ -n ${IDS[i]// /} ]] || { echo "the tracker holds no programs: $(cat "$WORK/tracker$i.log")" >&2; exit 2; }
}
as_member() { # user: the command prefix that runs as them, with their groups
  echo setpriv --reuid="$1" --regid="$(id -g "$1")" --init-groups
}
if ((MEMBERS > 1)); then
  # shellcheck disable=SC2046
  add_tracker "$INSTALLED_TRACKER" $(as_member "${MEMBERS_MADE[0]}")
else
  add_tracker "$BIN"
fi

[[ ${FLOOR:-before} == before ]] || attach_floor
STATS_WAS=$(cat /proc/sys/kernel/bpf_stats_enabled)
echo 1 >/proc/sys/kernel/bpf_stats_enabled
EXTRA_CLEANUP_STATS() { echo "$STATS_WAS" >/proc/sys/kernel/bpf_stats_enabled; }
trap 'EXTRA_CLEANUP_STATS; remove_members; detach_empty; cleanup' EXIT

# The kernel's statistics of every program, at one moment: each edge of a
# window is one snapshot that every figure of the window reads, so that the
# trackers' hooks and the empty program count the same packets (a figure read
# a fraction of a second apart from another counts other traffic of the
# machine that the other does not).
snapshot() { # file
  bpftool prog show -j >"$1" || { echo "bpftool could not list the programs" >&2; exit 2; }
}

# "runs nanoseconds" of a tracker's program Name (from a snapshot, or now).
stats() { # name, ids, [snapshot]
  if [[ -n ${3:-} ]]; then cat "$3"; else bpftool prog show -j; fi | python3 -c '
import json, sys
ids = set(int(i) for i in sys.argv[2].split())
runs = ns = 0
for p in json.load(sys.stdin):
    if p.get("id") in ids and p.get("name") == sys.argv[1]:
        runs += p.get("run_cnt", 0)
        ns += p.get("run_time_ns", 0)
print(runs, ns)' "$1" "$2"
}

# "id runs nanoseconds" of each hook (ingress, egress) among the programs Ids,
# one line each.
hooks_each() { # ids, snapshot
  python3 -c '
import json, sys
ids = set(int(i) for i in sys.argv[1].split())
for p in json.load(sys.stdin):
    if p.get("id") in ids and p.get("name") in ("ft_ingress", "ft_egress"):
        print(p["id"], p.get("run_cnt", 0), p.get("run_time_ns", 0))' "$1" <"$2"
}

# A label as a file name.
key() { echo "${1//[^A-Za-z0-9]/_}"; }

measure() { # label, then the command that makes the traffic
  local label=$1 i
  shift
  local before=() after=() floor_before floor_after
  local walk_before walk_after started=$SECONDS
  local all_before all_after
  local b=$WORK/snapshot.before a=$WORK/snapshot.after
  snapshot "$b"
  "$@"
  snapshot "$a"
  all_before=$(hooks_each "${IDS[*]}" "$b")
  all_after=$(hooks_each "${IDS[*]}" "$a")
  for i in "${!IDS[@]}"; do
    before+=("$(stats ft_ingress "${IDS[i]}" "$b") $(stats ft_egress "${IDS[i]}" "$b")")
    after+=("$(stats ft_ingress "${IDS[i]}" "$a") $(stats ft_egress "${IDS[i]}" "$a")")
  done
  floor_before="$(stats ft_empty_in "$EMPTY_IDS" "$b") $(stats ft_empty_out "$EMPTY_IDS" "$b")"
  floor_after="$(stats ft_empty_in "$EMPTY_IDS" "$a") $(stats ft_empty_out "$EMPTY_IDS" "$a")"
  walk_before=$(stats ft_pass "${IDS[*]}" "$b")
  walk_after=$(stats ft_pass "${IDS[*]}" "$a")
  # The hooks each tracker holds: a tracker that joined another's set holds
  # the same ones (beside programs of its own).
  local hooks=()
  for i in "${!IDS[@]}"; do
    hooks+=("$(hooks_each "${IDS[i]}" "$a" | awk '{print $1}' | sort -n | tr '\n' ' ')")
  done
  for i in "${!IDS[@]}"; do
    # A tracker that joined another's programs: the same figures.
    local j shared=
    for ((j = 0; j < i; ++j)); do [[ -z $shared && ${hooks[j]} == "${hooks[i]}" ]] && shared=$((j + 1)); done
    if [[ -n $shared ]]; then
      printf '%-14s tracker %d: the programs of tracker %d\n' "$label" "$((i + 1))" "$shared"
      continue
    fi
    python3 -c '
import sys
label, tracker = sys.argv[1], sys.argv[2]
def runs(before, after):
    b = list(map(int, before.split()))
    a = list(map(int, after.split()))
    ir, it, er, et = a[0] - b[0], a[1] - b[1], a[2] - b[2], a[3] - b[3]
    return (it / ir if ir else 0), ir, (et / er if er else 0), er
i, ir, e, er = runs(sys.argv[3], sys.argv[4])
fi, fir, fe, fer = runs(sys.argv[5], sys.argv[6])
# A window in which a hook did not run (or whose counts went back: other
# programs measured) measures nothing: the run fails rather than print a
# ratio.
if min(ir, er, fir, fer) <= 0:
    print(f"{label:14} {tracker}: no runs to measure (ingress {ir}, egress {er}, empty program {fir} and {fer}): "
          "the window is not measured", file=sys.stderr)
    sys.exit(1)
ratio = (i + e) / (fi + fe)
print(f"{label:14} {tracker}: ingress {i:4.0f} ns a run ({ir} runs), egress {e:4.0f} ns a run ({er} runs), both {i + e:4.0f} ns;"
      f" empty program {fi:4.0f} + {fe:4.0f} = {fi + fe:4.0f} ns ({fir} and {fer} runs); ratio {ratio:4.2f}")
# Both ends of the bench are sockets of this machine: each of its packets
# runs the egress hook once and the ingress hook once. Counts a hundredth
# apart tell of other traffic in the window (the hooks run for every socket
# of the machine), which the figures include.
if abs(ir - er) > max(ir, er) / 100:
    print(f"{label:14} {tracker}: other traffic of the machine passed the hooks in this window (ingress {ir} runs, egress {er}):"
          " not this bench alone")
' "$label" "${TRACKERS[i]}" "${before[i]}" "${after[i]}" "$floor_before" "$floor_after" || FAILED=1
  done
  # Every program attached runs on every packet: what all the trackers'
  # hooks cost a packet together, each program once however many trackers
  # hold it (in $WORK/total.LABEL, for the ratio of several to one).
  python3 -c '
import sys
def table(text):
    return {int(i): (int(r), int(n)) for i, r, n in (line.split() for line in text.splitlines() if line.strip())}
b, a, total = table(sys.argv[1]), table(sys.argv[2]), 0
for i, (runs, ns) in a.items():
    br, bn = b.get(i, (0, 0))
    if runs <= br:
        print(f"program {i}: no runs in the window", file=sys.stderr)
        sys.exit(1)
    total += (ns - bn) / (runs - br)
print(f"{total:.1f}")
' "$all_before" "$all_after" >"$WORK/total.$(key "$label")" || { FAILED=1; rm -f "$WORK/total.$(key "$label")"; }
  # The empty program's, both hooks a packet in the same window.
  python3 -c '
import sys
b, a = list(map(int, sys.argv[1].split())), list(map(int, sys.argv[2].split()))
ir, er = a[0] - b[0], a[2] - b[2]
if ir > 0 and er > 0:
    print(f"{(a[1] - b[1]) / ir + (a[3] - b[3]) / er:.1f}")
' "$floor_before" "$floor_after" >"$WORK/floor.$(key "$label")"
  # The walk over the open connections that the trackers' polls run (it
  # reads the TCP connections that moved): one run a poll, each run a walk
  # at most twice a second for all the trackers together.
  python3 -c '
import sys
b, a = list(map(int, sys.argv[1].split())), list(map(int, sys.argv[2].split()))
runs, ns, seconds = a[0] - b[0], a[1] - b[1], max(int(sys.argv[3]), 1)
if runs:
    pad = ""
    print(f"{pad:14} the walk over the open connections: {runs / seconds:.1f} runs a second, {ns / runs / 1000:.1f} us a run, {ns / seconds / 1000:.0f} us a second")
' "$walk_before" "$walk_after" "$((SECONDS - started))"
}

# The sender and the receiver each on a CPU of their own among those the
# script may use (the first and the last), the same in every window: where
# the scheduler puts them decides which of the hooks' lines are already in
# the CPU's cache (a datagram's hooks run on the sender's CPU, the receiving
# socket's lines are where its reader last ran), which moves a window's
# figures by a line's miss (40 ns) from one run to the next.
ALLOWED=$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(c[0], c[-1])')
SENDER=(taskset -c "${ALLOWED% *}")
RECEIVER=(taskset -c "${ALLOWED#* }")

tcp_download() { # [pacing rate in bytes a second: 0 for none]
  : >"$WORK/tcp.log"
  ip netns exec "$NS_THERE" "${SENDER[@]}" python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("203.0.113.2", 9000)); s.listen(1); print("listening", flush=True)
c, _ = s.accept(); block = b"x" * 65536; end = time.monotonic() + float(sys.argv[1])
if int(sys.argv[2]):
    c.setsockopt(socket.SOL_SOCKET, 47, int(sys.argv[2]))  # SO_MAX_PACING_RATE: TCP paces itself
while time.monotonic() < end:
    c.sendall(block)
c.close()' "$SECONDS_EACH" "${1:-0}" >"$WORK/tcp.log" 2>&1 &
  local sender=$!
  wait_for grep -q listening "$WORK/tcp.log" || { echo "the TCP sender did not listen" >&2; exit 2; }
  ip netns exec "$NS_HERE" "${RECEIVER[@]}" python3 -c '
import socket
s = socket.create_connection(("203.0.113.2", 9000))
while s.recv(1 << 20):
    pass'
  wait "$sender"
}

udp_stream() {
  ip netns exec "$NS_HERE" "${RECEIVER[@]}" python3 "$HERE/udp_stream.py" sink 203.0.113.1 9001 >"$WORK/udp.log" 2>&1 &
  local sink=$!
  wait_for grep -q listening "$WORK/udp.log" || { echo "the UDP sink did not listen" >&2; exit 2; }
  ip netns exec "$NS_THERE" "${SENDER[@]}" python3 "$HERE/udp_stream.py" send 203.0.113.1 9001 100 "$SECONDS_EACH" "${DATAGRAM:-1200}" >/dev/null
  kill "$sink"
  wait "$sink" 2>/dev/null
}

# The socket-creation program's cost a run (ft_sock_create): the first
# socket of short-lived processes (a shell loop of clients, each a process of
# its own that sends one datagram and ends), then sockets made one after
# another by one process that lives on. Fails on a window without runs.
create_cost() { # label, then the command that makes the sockets
  local label=$1 before after
  shift
  before=$(stats ft_sock_create "${IDS[*]}")
  "$@"
  after=$(stats ft_sock_create "${IDS[*]}")
  python3 -c '
import sys
b, a = list(map(int, sys.argv[2].split())), list(map(int, sys.argv[3].split()))
runs, ns = a[0] - b[0], a[1] - b[1]
made = int(sys.argv[4])
if runs <= 0 or ns < 0:
    sys.exit(f"{sys.argv[1]}: no runs of the socket-creation program in the window ({runs})")
# The program runs for every socket made on the machine: a window in which
# other processes made sockets too measured theirs.
other = runs > made * 1.1
print(f"{sys.argv[1]:14} socket creation: {ns / runs / 1000:6.2f} us a run ({runs} runs, {made} made by the bench)"
      + ("; other processes made sockets in the window: not this bench alone" if other else ""))
' "$label" "$before" "$after" "${SOCKETS:-500}" || exit 2
}
short_clients() {
  ip netns exec "$NS_HERE" bash -c 'for ((i = 0; i < ${1}; ++i)); do bash -c "echo x >/dev/udp/203.0.113.2/9"; done' sh "${SOCKETS:-500}"
}
long_lived() { # [seconds between two sockets]
  ip netns exec "$NS_HERE" python3 -c '
import socket, sys, time
for _ in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(b"x", ("203.0.113.2", 9))
    s.close()
    time.sleep(float(sys.argv[2]))' "${SOCKETS:-500}" "${1:-0}"
}

measure_modes() {
  local mode
  for mode in $MODES; do
    case $mode in
    tcp) measure "TCP download" tcp_download ;;
    paced) measure "TCP 1 Gbit/s" tcp_download 125000000 ;;
    udp) measure "UDP 100 Mbit" udp_stream ;;
    udp64) DATAGRAM=64 measure "UDP 64 bytes" udp_stream ;;
    sockets)
      create_cost "short clients" short_clients
      create_cost "one process" long_lived
      # As far apart as the short clients: what a run costs with the caches
      # cold, without a process's first socket.
      create_cost "one, paced" long_lived 0.005
      ;;
    *) echo "unknown mode $mode (tcp, paced, udp, udp64, sockets)" >&2 ;;
    esac
  done
}
FAILED=0
LABELS=("TCP download" "TCP 1 Gbit/s" "UDP 100 Mbit" "UDP 64 bytes")
if ((MEMBERS > 1)); then
  # The other users' trackers, started for a round's second half and
  # stopped after it: their memberships end with their claim sockets.
  stop_joiners() {
    local pid
    for pid in "${TRACKER_PIDS[@]:1}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${TRACKER_PIDS[@]:1}"; do wait_for test ! -d "/proc/$pid" || { echo "tracker $pid did not stop" >&2; exit 2; }; done
    IDS=("${IDS[0]}")
    TRACKERS=("${TRACKERS[0]}")
    TRACKER_PIDS=("${TRACKER_PIDS[0]}")
  }
  ROUNDS=${ROUNDS:-3}
  for ((round = 1; round <= ROUNDS; ++round)); do
    echo "round $round of $ROUNDS, one tracker:"
    measure_modes
    for label in "${LABELS[@]}"; do
      k=$(key "$label")
      [[ -e $WORK/total.$k && -e $WORK/floor.$k ]] && mv "$WORK/total.$k" "$WORK/one.$k" && mv "$WORK/floor.$k" "$WORK/onefloor.$k"
    done
    for user in "${MEMBERS_MADE[@]:1}"; do
      # shellcheck disable=SC2046
      add_tracker "$INSTALLED_TRACKER" $(as_member "$user")
    done
    echo "round $round of $ROUNDS, $MEMBERS users' trackers:"
    measure_modes
    for label in "${LABELS[@]}"; do
      k=$(key "$label")
      [[ -e $WORK/one.$k && -e $WORK/onefloor.$k && -e $WORK/total.$k && -e $WORK/floor.$k ]] || continue
      python3 -c '
import sys
one, one_floor, all_, all_floor = (float(open(f).read()) for f in sys.argv[2:6])
ratio = (all_ / all_floor) / (one / one_floor)
print(f"{sys.argv[1]:14} {sys.argv[6]} trackers: {all_:4.0f} ns a packet (both hooks, every tracker; the empty program {all_floor:4.0f}),"
      f" one tracker {one:4.0f} ns (the empty program {one_floor:4.0f}); against the empty program, ratio {ratio:4.2f}")
with open(sys.argv[7], "a") as out:
    print(f"{ratio:.4f}", file=out)
' "$label" "$WORK/one.$k" "$WORK/onefloor.$k" "$WORK/total.$k" "$WORK/floor.$k" "$MEMBERS" "$WORK/ratios.$k"
    done
    stop_joiners
  done
  echo "$MEMBERS users' trackers against one, the median of $ROUNDS rounds:"
  for label in "${LABELS[@]}"; do
    k=$(key "$label")
    [[ -e $WORK/ratios.$k ]] || continue
    python3 -c '
import statistics, sys
ratios = [float(line) for line in open(sys.argv[2]) if line.strip()]
rounds = ", ".join(f"{r:.2f}" for r in ratios)
print(f"{sys.argv[1]:14} ratio {statistics.median(ratios):4.2f} (rounds: {rounds})")
' "$label" "$WORK/ratios.$k"
  done
else
  measure_modes
fi
((FAILED == 0)) || { echo "a window measured no runs: see above" >&2; exit 1; }
