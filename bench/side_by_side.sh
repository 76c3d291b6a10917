#!/bin/bash
# The program's running cost beside vnstatd and nethogs, in adapter mode, in
# application mode, in application mode during a 100 Mbit/s UDP stream, and
# in application mode with 5,000 open connections. Each
# mode runs them side by side in a network namespace this script makes, over
# the same window with one download (10 MB at 1 MB/s) from a local HTTP
# server in a second namespace at the other end of a veth pair: nothing
# leaves the machine. CPU is the sum of every thread's schedstat run time
# (nanoseconds; clock ticks are too coarse at these figures), memory the
# resident set at the end of the window. In the application modes the
# program's figure includes its tracker (the privileged part, a child
# process, when it runs), whose own resident set is printed beside it.
#
#   sudo bench/side_by_side.sh [build/flowtally] [window seconds, default 45]
#
# MODES="application" (or "adapter", "udp", "connections", "churn") measures
# those modes only. nethogs runs with -C (it counts UDP too). The churn mode
# is not in the default list (it runs CHURN_SECONDS, default 600): another
# user (nobody) opens 2,000 short TCP connections and 200 UDP sockets a
# second (CHURN_TCP, CHURN_UDP) for the whole window, and the program's and
# the tracker's resident memory are sampled every second: their peak, their
# figure after the first minute and at the end are printed, and both must
# stay under their bounds (Flowtally 60 MB, the tracker 20 MB).
#
# The kernel programs' own time is counted where the kernel keeps BPF
# run-time statistics (kernel.bpf_stats_enabled, switched on for the run):
# nanoseconds a run of each hook and their share of a core, printed beside
# the processes' figures and added to Flowtally's for the comparison with
# nethogs. The walk over the open connections runs inside the tracker's own
# system calls: its time is in the tracker's CPU time already, and printed
# apart, never added twice.
#
# vnstatd runs with the shortest intervals it accepts (2 s); its log is
# checked for values it refused, and the interval it really used is printed
# beside its figure.
#
# OTHER_HELD=N (default 0) has another user (nobody) hold N sockets open (N/2
# loopback connections of the machine's own namespace, opened before the
# program starts) during the application and connections modes: what other
# users keep open must not cost the program.
#
# Limits checked (exit status 1 when one is missed): adapter mode at most 1.5
# times the floor measured in the same run, application mode at most half of
# nethogs' CPU in the same run (a third with 5,000 connections), the
# tracker's resident memory under 10 MB, the program's under 40 MB in
# every mode (5,000 connections included), and the download booked in every
# mode: within 1 % of what curl received in the application modes (the
# application's own row), at least what it received in adapter mode (which
# counts the headers too). Each mode prints what it booked, how long the
# download took (curl's rate limit lets a 10 MB download end in a fraction of
# a second at times) and whether the program knew curl at all.
#
# LOAD=N starts N busy loops for the whole run; they inherit the script's
# CPU affinity, so "taskset -c 6,7 env LOAD=2 ..." runs everything on two
# cores shared with two loops (the measured processes on CPU 7, one of the
# two loops' cores). bench/side_by_side_runs.sh repeats the run.
#
# Adapter mode also runs the floor beside them (FLOOR, default the build's
# bench/flowtally-idle-floor, made by `make test`): a Qt program that does
# nothing but read the adapters' counters once a second. It tells what of
# the program's figure is the machine's price for any such program. A second
# copy of the floor runs beside the first: what the two identical programs
# cost against each other is this run's own noise, printed with the figures
# (near 1 when both run on one CPU, see below). A third copy holds, in memory
# of its own, as much more resident memory as the program has over the floor
# when the window starts (flowtally-idle-floor --resident): on this virtual
# machine a wake-up costs more the more a process has resident, so the
# program against that copy tells what its ticks cost beyond their size.
#
# The program and what it is compared with (vnstatd, nethogs, the floor and
# its copies) run on one CPU, the last one this script may use (MEASURE_CPU
# names another); the download, its server and the busy loops run anywhere.
# On a virtual machine the same work costs up to twice as much on one CPU as
# on another (two copies of the floor left to land where the scheduler puts
# them differed by 2.04 x in a 30-second window, on one CPU by 0.87-1.14 x
# over twenty runs): compared across CPUs, the ratios would tell where each
# process landed rather than what it does.
set -u
BIN=$(realpath "${1:-build/flowtally}")
FLOOR=${FLOOR:-$(dirname "$BIN")/bench/flowtally-idle-floor}
WINDOW=${2:-45}
DOWNLOAD_MB=10
CONNECTIONS=5000
VNSTAT_INTERVAL=2 # the least PollInterval and UpdateInterval vnstatd accepts
HERE=$(dirname "$(realpath "$0")")

source "$HERE/netns_bench.sh" vnstatd nethogs
make_namespaces
start_server "$DOWNLOAD_MB"
LOAD_LOOPS=()
for _ in $(seq "${LOAD:-0}"); do
  bash -c 'while :; do :; done' &
  LOAD_LOOPS+=($!)
done
stop_load() { local pid; for pid in "${LOAD_LOOPS[@]}"; do kill -TERM "$pid" 2>/dev/null; done; }
trap 'stop_load; cleanup' EXIT
[[ ${LOAD:-0} -gt 0 ]] && echo "${LOAD} busy loops on CPUs $(taskset -pc $$ | awk '{print $NF}')"
MEASURE_CPU=${MEASURE_CPU:-$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')}
MEASURED_ON=(taskset -c "$MEASURE_CPU")
echo "the program and what it is compared with on CPU $MEASURE_CPU"

threads_ns() { # pid: "tid name run-time" for each of its threads
  local t name run
  for t in /proc/"$1"/task/*; do
    name=$(tr ' ' '_' <"$t/comm" 2>/dev/null) && read -r run _ <"$t/schedstat" 2>/dev/null &&
      echo "${t##*/} $name $run"
  done | sort
}

# The interval vnstatd really updates at: the configured one, or the value it
# fell back to when it refused that (its log says so).
vnstat_interval() { # log
  local refused
  refused=$(grep -i 'UpdateInterval' "$1" | grep -io 'default value [0-9]*' | tail -n 1 | awk '{print $3}')
  echo "${refused:-$VNSTAT_INTERVAL}"
}

hold_connections() { # dir: 5,000 connections from the near namespace to the far one
  ip netns exec "$NS_THERE" python3 "$HERE/hold_connections.py" serve 203.0.113.2 9090 "$CONNECTIONS" \
    >"$1/hold-server.log" 2>&1 &
  EXTRA_CLEANUP+=($!)
  wait_for grep -q listening "$1/hold-server.log" || { echo "the connection holder did not listen" >&2; exit 2; }
  ip netns exec "$NS_HERE" python3 "$HERE/hold_connections.py" connect 203.0.113.2 9090 "$CONNECTIONS" \
    >"$1/hold-client.log" 2>&1 &
  EXTRA_CLEANUP+=($!)
  wait_for grep -q ready "$1/hold-client.log" ||
    { echo "5,000 connections were not open within a minute: $(tail -n 2 "$1/hold-client.log")" >&2; exit 2; }
}

OTHER_HELD=${OTHER_HELD:-0}
hold_others() { # dir: OTHER_HELD sockets of another user, held over loopback
  local pairs=$((OTHER_HELD / 2)) pid
  # The last mode's, ended first.
  for pid in ${OTHERS_PIDS:-}; do kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 "$HERE/hold_connections.py" serve 127.0.0.1 9091 "$pairs" \
    >"$1/others-server.log" 2>&1 &
  EXTRA_CLEANUP+=($!)
  OTHERS_PIDS=$!
  wait_for grep -q listening "$1/others-server.log" || { echo "the other user's holder did not listen" >&2; exit 2; }
  setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 "$HERE/hold_connections.py" connect 127.0.0.1 9091 "$pairs" \
    >"$1/others-client.log" 2>&1 &
  EXTRA_CLEANUP+=($!)
  OTHERS_PIDS="$OTHERS_PIDS $!"
  wait_for grep -q ready "$1/others-client.log" ||
    { echo "the other user's $OTHER_HELD sockets were not open within a minute: $(tail -n 2 "$1/others-client.log")" >&2; exit 2; }
  echo "             another user holds $OTHER_HELD sockets open ($(ls /proc/$!/fd | wc -l) descriptors in its client)"
}

# The ids of the kernel programs the tracker of process Pid holds (another
# user's tracker runs programs of the same names: they are not this run's).
tracker_programs() { # pid
  grep -h '^prog_id:' /proc/"$1"/fdinfo/* 2>/dev/null | awk '{print $2}' | sort -u | tr '\n' ' '
}

# The tracker's kernel programs: "runs nanoseconds" summed over the programs
# of the ids given whose names start with ft_ (all of them, or the hook given).
# The walks (ft_walk, ft_pass) are left out: they run inside the tracker's own
# system calls, so that the tracker's CPU time holds them already.
bpf_stats() { # ids, [name]
  bpftool prog show -j 2>/dev/null | python3 -c '
import json, sys
ids = set(int(i) for i in sys.argv[1].split())
want = sys.argv[2] if len(sys.argv) > 2 else ""
runs = ns = 0
for p in json.load(sys.stdin):
    name = p.get("name", "")
    if name in ("ft_walk", "ft_pass") and name != want:
        continue
    if p.get("id") in ids and name.startswith("ft_") and (not want or name == want):
        runs += p.get("run_cnt", 0)
        ns += p.get("run_time_ns", 0)
print(runs, ns)' "$@"
}
BPF_STATS_WAS=$(cat /proc/sys/kernel/bpf_stats_enabled 2>/dev/null || echo "")
[[ -n $BPF_STATS_WAS ]] && echo 1 >/proc/sys/kernel/bpf_stats_enabled
restore_bpf_stats() { [[ -n $BPF_STATS_WAS ]] && echo "$BPF_STATS_WAS" >/proc/sys/kernel/bpf_stats_enabled; }

start_churn() { # dir, seconds: another user's churn from the near namespace
  ip netns exec "$NS_THERE" python3 "$HERE/churn.py" serve 203.0.113.2 9191 >"$1/churn-server.log" 2>&1 &
  EXTRA_CLEANUP+=($!)
  wait_for grep -q listening "$1/churn-server.log" || { echo "the churn server did not listen" >&2; exit 2; }
  ip netns exec "$NS_HERE" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    /usr/bin/python3 "$HERE/churn.py" churn 203.0.113.2 9191 "${CHURN_TCP:-2000}" "${CHURN_UDP:-200}" "$2" \
    >"$1/churn-client.log" 2>&1 &
  CHURN_CLIENT=$!
  EXTRA_CLEANUP+=($!)
}

# Samples resident memory every second into a file: "seconds program tracker"
# (kB), while both run (a sample of a process that is ending is none); the
# caller stops it before it stops the program.
sample_memory() { # dir, program pid, tracker pid
  local start=$SECONDS program tracker
  while [[ -d /proc/$2 ]]; do
    program=$(rss_kb "$2")
    tracker=0
    [[ -n $3 ]] && tracker=$(rss_kb "$3")
    [[ -n $program && $program -gt 0 && -n $tracker ]] && echo "$((SECONDS - start)) $program $tracker" >>"$1/memory"
    sleep 1
  done
}

measure() { # mode
  local mode=$1 dir=$WORK/$1
  mkdir -p "$dir/vnstat"
  [[ $mode != adapter ]] && prepare_application_mode "$dir"
  cat >"$dir/vnstat.conf" <<EOF
DatabaseDir "$dir/vnstat"
PollInterval $VNSTAT_INTERVAL
UpdateInterval $VNSTAT_INTERVAL
SaveInterval 1
AlwaysAddNewInterfaces 1
EOF
  [[ $mode == connections ]] && hold_connections "$dir"
  [[ ($mode == application || $mode == connections) && $OTHER_HELD -gt 0 ]] && hold_others "$dir"
  start_program "$dir"
  "${MEASURED_ON[@]}" ip netns exec "$NS_HERE" vnstatd -n --config "$dir/vnstat.conf" >"$dir/vnstatd.log" 2>&1 &
  local vnstatd=$!
  "${MEASURED_ON[@]}" ip netns exec "$NS_HERE" nethogs -C -t -d 1 ftb0 >/dev/null 2>"$dir/nethogs.log" &
  local nethogs=$!
  local floor="" twin="" sized=""
  start_floor() { # name, then the floor's arguments
    local copy=$1
    shift
    "${MEASURED_ON[@]}" ip netns exec "$NS_HERE" env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$dir/run" "$FLOOR" "$@" \
      >"$dir/$copy.log" 2>&1 &
    printf -v "$copy" '%s' "$!"
  }
  if [[ $mode == adapter && -x $FLOOR ]]; then
    start_floor floor
    start_floor twin
  fi
  if [[ $mode != adapter ]]; then
    wait_for collector_running "$PROGRAM" ||
      { echo "$mode: the program's connection collector did not start within a minute" >&2; exit 2; }
  fi
  # The tracker, where the program started one (the program's child).
  local tracker=""
  [[ $mode != adapter ]] && tracker=$(pgrep -P "$PROGRAM" -f flowtally-tracker | head -n 1)
  if [[ $mode == udp ]]; then
    ip netns exec "$NS_THERE" python3 "$HERE/udp_stream.py" sink 203.0.113.2 9999 >"$dir/udp-sink.log" 2>&1 &
    EXTRA_CLEANUP+=($!)
    wait_for grep -q listening "$dir/udp-sink.log" || { echo "the UDP sink did not listen" >&2; exit 2; }
    ip netns exec "$NS_HERE" python3 "$HERE/udp_stream.py" send 203.0.113.2 9999 100 $((WINDOW + 10)) \
      >"$dir/udp-send.log" 2>&1 &
    EXTRA_CLEANUP+=($!)
  fi
  local sampler=""
  if [[ $mode == churn ]]; then
    start_churn "$dir" $((WINDOW + 10))
    sample_memory "$dir" "$PROGRAM" "$tracker" &
    sampler=$!
  fi
  sleep 5 # start-up is not the running cost
  local extraMb=0
  if [[ -n $floor ]]; then
    extraMb=$((($(rss_kb "$PROGRAM") - $(rss_kb "$floor")) / 1024))
    ((extraMb < 0)) && extraMb=0
    start_floor sized --resident "$extraMb"
    wait_for grep -q "^holding $extraMb MB" "$dir/sized.log" ||
      { echo "the floor holding $extraMb MB more did not fill it within a minute" >&2; exit 2; }
    sleep 2 # nor is its own
  fi

  local p0 v0 n0 p1 v1 n1 t0 t1 k0 k1 programs=""
  [[ -n $tracker ]] && programs=$(tracker_programs "$tracker")
  k0=$(bpf_stats "$programs")
  local w0 w1
  w0=$(bpf_stats "$programs" ft_pass)
  t0=$(date +%s%N)
  p0=$(run_time_ns "$PROGRAM")
  [[ -n $tracker ]] && p0=$((p0 + $(run_time_ns "$tracker")))
  threads_ns "$PROGRAM" >"$dir/threads0"
  v0=$(run_time_ns "$vnstatd")
  n0=$(run_time_ns "$nethogs")
  local f0=0 f1=0 g0=0 g1=0 s0=0 s1=0
  [[ -n $floor ]] && f0=$(run_time_ns "$floor") && g0=$(run_time_ns "$twin") && s0=$(run_time_ns "$sized")
  sleep $((WINDOW / 3))
  # At 1 MB/s, as from a real server: long enough for the per-second
  # connection polls to see it open.
  local got took
  read -r got took < <(ip netns exec "$NS_HERE" curl -sS -f --limit-rate 1M -o /dev/null \
    -w '%{size_download} %{time_total}\n' http://203.0.113.2:8080/blob) || echo "$mode: download failed" >&2
  local rest=$((t0 + WINDOW * 1000000000 - $(date +%s%N)))
  ((rest > 0)) && sleep "$(awk -v n="$rest" 'BEGIN { printf "%.3f", n / 1e9 }')"
  local alive=1 pid
  for pid in "$PROGRAM" "$vnstatd" "$nethogs"; do
    [[ -d /proc/$pid ]] || { echo "$mode: process $pid ended during the window" >&2; alive=0; }
  done
  p1=$(run_time_ns "$PROGRAM")
  [[ -n $tracker ]] && p1=$((p1 + $(run_time_ns "$tracker")))
  threads_ns "$PROGRAM" >"$dir/threads1"
  v1=$(run_time_ns "$vnstatd")
  n1=$(run_time_ns "$nethogs")
  [[ -n $floor ]] && f1=$(run_time_ns "$floor") && g1=$(run_time_ns "$twin") && s1=$(run_time_ns "$sized")
  t1=$(date +%s%N)
  k1=$(bpf_stats "$programs")
  w1=$(bpf_stats "$programs" ft_pass)
  local kruns kns
  kruns=$((${k1% *} - ${k0% *}))
  kns=$((${k1#* } - ${k0#* }))
  # The kernel programs run for the program: their time is its cost too
  # (the hooks' and the state callbacks'; the walk over the sockets runs in
  # the tracker's own calls, so that its time is in the tracker's already:
  # printed apart, not added).
  p1=$((p1 + kns))
  local rss trackerRss=0
  rss=$(rss_kb "$PROGRAM")
  [[ -n $tracker ]] && trackerRss=$(rss_kb "$tracker")
  # The last sample is taken while the program runs, not as it stops.
  if [[ -n $sampler ]]; then
    kill -TERM "$sampler" 2>/dev/null
    wait "$sampler" 2>/dev/null
    local at
    at=$(tail -n 1 "$dir/memory" 2>/dev/null | cut -d' ' -f1)
    [[ -n $rss && $rss -gt 0 ]] && echo "$((${at:-0} + 1)) $rss ${trackerRss:-0}" >>"$dir/memory"
  fi
  stop "$PROGRAM" "$vnstatd" "$nethogs" $floor $twin $sized
  if [[ -n $kruns && $kruns -gt 0 ]]; then
    awk -v runs="$kruns" -v ns="$kns" -v wall=$((t1 - t0)) -v mode="$mode" 'BEGIN {
      printf "%-11s  kernel programs (included above): %d runs, %.0f ns a run, %.4f %% of a core\n", "", runs, ns / runs, 100 * ns / wall }'
  elif [[ $mode != adapter ]]; then
    echo "             kernel programs: no run-time statistics (kernel.bpf_stats_enabled missing)"
  fi
  if [[ $mode != adapter && -n $w1 ]]; then
    awk -v runs=$((${w1% *} - ${w0% *})) -v ns=$((${w1#* } - ${w0#* })) -v wall=$((t1 - t0)) 'BEGIN {
      if (runs > 0)
        printf "             the walk over the open connections (in the tracker'"'"'s time above): %d runs, %.0f us a run, %.4f %% of a core\n", runs, ns / runs / 1000, 100 * ns / wall }'
  fi
  local peak=0 tpeak=0 minute=0 tminute=0 last=0 tlast=0
  if [[ -s $dir/memory ]]; then
    read -r peak tpeak minute tminute last tlast < <(awk '
      { if ($2 > p) p = $2; if ($3 > t) t = $3; if ($1 <= 65) { m = $2; tm = $3 } l = $2; tl = $3 }
      END { print p + 0, t + 0, m + 0, tm + 0, l + 0, tl + 0 }' "$dir/memory")
    awk -v p="$peak" -v t="$tpeak" -v m="$minute" -v tm="$tminute" -v l="$last" -v tl="$tlast" 'BEGIN {
      printf "             resident memory, Flowtally: after a minute %.1f MB, peak %.1f MB, at the end %.1f MB\n", m / 1024, p / 1024, l / 1024;
      printf "             resident memory, tracker:   after a minute %.1f MB, peak %.1f MB, at the end %.1f MB\n", tm / 1024, t / 1024, tl / 1024 }'
    # The client says what it made when it ends: ended here, with the window.
    if [[ -n ${CHURN_CLIENT:-} ]]; then
      kill -TERM "$CHURN_CLIENT" 2>/dev/null
      wait "$CHURN_CLIENT" 2>/dev/null
      CHURN_CLIENT=""
    fi
    echo "             churn made: $(cat "$dir/churn-client.log" 2>/dev/null) (TCP connections, UDP sockets, bytes received and sent)"
  fi
  local interval
  interval=$(vnstat_interval "$dir/vnstatd.log")
  if grep -qi 'invalid value' "$dir/vnstatd.log"; then
    echo "$mode: vnstatd refused settings:" >&2
    grep -i 'invalid value' "$dir/vnstatd.log" | sed 's/^/  /' >&2
  fi
  # What the program recorded of the download (saved when it ends).
  local recorded query
  if [[ $mode == adapter ]]; then
    query="SELECT IFNULL(SUM(U.DATA_IN), 0) FROM USAGE U JOIN ADAPTER A ON A.ID = U.ADAPTER_ID WHERE A.KIND = 0"
  else
    query="SELECT IFNULL(SUM(PU.DATA_IN), 0) FROM PROCESS_USAGE PU JOIN PROCESS P ON P.ID = PU.PROCESS_ID
      WHERE P.FILE_NAME LIKE '%/curl'"
  fi
  recorded=$(sqlite3 "$(database_of "$dir")" "$query" 2>/dev/null)
  local known=""
  [[ $mode != adapter ]] && known=$(sqlite3 "$(database_of "$dir")" \
    "SELECT COUNT(*) FROM PROCESS WHERE FILE_NAME LIKE '%/curl'" 2>/dev/null)

  awk -v mode="$mode" -v wall=$((t1 - t0)) -v p=$((p1 - p0)) -v v=$((v1 - v0)) -v n=$((n1 - n0)) -v rss="$rss" \
    -v recorded="${recorded:-0}" -v got="${got:-0}" -v floor=$((f1 - f0)) -v interval="$interval" \
    -v took="${took:-0}" -v known="$known" -v twin=$((g1 - g0)) -v trss="${trackerRss:-0}" -v tracked="${tracker:+1}" \
    -v sized=$((s1 - s0)) -v extra="$extraMb" \
    'BEGIN {
      pp = 100 * p / wall; vp = 100 * v / wall; np = 100 * n / wall;
      printf "%-11s  Flowtally %.4f %%  vnstatd %.4f %% (updates every %d s)  nethogs %.4f %%  (of one core, %.1f s)\n", mode, pp, vp, interval, np, wall / 1e9;
      printf "%-11s  Flowtally / vnstatd %.2f  Flowtally / nethogs %.2f  Flowtally resident %.1f MB\n", "", (vp > 0 ? pp / vp : 0), (np > 0 ? pp / np : 0), rss / 1024;
      if (tracked)
        printf "%-11s  with its tracker (included above), resident %.1f MB\n", "", trss / 1024;
      else if (mode != "adapter")
        printf "%-11s  without a tracker: the socket listing counts\n", "";
      printf "%-11s  booked %d bytes received of %d downloaded in %.2f s%s\n", "", recorded, got, took,
        (known == "" ? " (the adapter)" : (known > 0 ? " (curl'"'"'s row)" : "; curl is not among the applications"));
      if (floor > 0)
        printf "%-11s  floor (a Qt program reading the counters once a second) %.4f %%  Flowtally / floor %.2f\n", "", 100 * floor / wall, p / floor;
      if (floor > 0 && twin > 0)
        printf "%-11s  a second copy of the floor %.4f %%  its ratio to the first %.2f (this window'"'"'s noise)\n", "", 100 * twin / wall, twin / floor;
      if (floor > 0 && sized > 0)
        printf "%-11s  a third copy holding the program'"'"'s %d MB more resident %.4f %%  Flowtally / that copy %.2f\n", "", extra, 100 * sized / wall, p / sized;
    }'
  # Where the program's time went, thread by thread (threads that ran).
  join "$dir/threads0" "$dir/threads1" | awk -v wall=$((t1 - t0)) '$5 > $3 {
      printf "             thread %-16s %.4f %%\n", $2, 100 * ($5 - $3) / wall }'
  echo "$mode $((p1 - p0)) $((n1 - n0)) $((t1 - t0)) ${rss:-0} $alive $((f1 - f0)) ${recorded:-0} ${got:-0}" \
    "${took:-0}" $((g1 - g0)) "${trackerRss:-0}" $((s1 - s0)) "$peak" "$tpeak" >>"$WORK/results"
  # The connection holders go with their mode.
  local held
  for held in "${EXTRA_CLEANUP[@]}"; do kill -TERM "$held" 2>/dev/null; done
  EXTRA_CLEANUP=()
}

trap 'restore_bpf_stats; stop_load; cleanup' EXIT
for mode in ${MODES:-adapter application udp connections}; do
  if [[ $mode == churn ]]; then
    SAVED_WINDOW=$WINDOW
    WINDOW=${CHURN_SECONDS:-600}
    measure churn
    WINDOW=$SAVED_WINDOW
  else
    measure "$mode"
  fi
done
# For bench/side_by_side_runs.sh: this run's figures, one line a mode.
[[ -n ${RESULTS:-} ]] && cat "$WORK/results" >>"$RESULTS"

awk '
  $6 != 1 { dead = 1 }
  $1 == "adapter" && $7 > 0 { ratio = $2 / $7; if (ratio > 1.5) slow = 1; aratio = ratio }
  $1 == "adapter" && $7 == 0 { nofloor = 1 }
  ($1 == "application" || $1 == "udp" || $1 == "churn") { if ($2 > $3 / 2) heavy = heavy " " $1 }
  $1 == "churn" && ($14 >= 60 * 1024 || $15 >= 20 * 1024) { churnbig = 1 }
  $1 == "connections" { if ($2 > $3 / 3) heavy = heavy " " $1 }
  $1 != "churn" && $5 >= 40 * 1024 { big = big " " $1 }
  $1 != "churn" && $12 >= 10 * 1024 { tbig = tbig " " $1 }
  # The adapter counts headers too; an application counts what it received.
  $1 != "adapter" { d = $8 - $9; if (d < 0) d = -d; if ($9 <= 0 || d > $9 / 100) lost = lost " " $1 " (" $8 " of " $9 ")" }
  $1 == "adapter" && ($9 <= 0 || $8 < $9) { lost = lost " " $1 " (" $8 " of " $9 ")" }
  END {
    ok = 1
    if (dead) { print "a process ended during its window: no figures"; ok = 0 }
    if (nofloor) { print "adapter mode: no floor measured (build the floor program)"; ok = 0 }
    if (slow) { printf "adapter mode is %.2f times the floor, above 1.5\n", aratio; ok = 0 }
    if (heavy != "") { print "above its share of nethogs (a half, a third with 5,000 connections) in:" heavy; ok = 0 }
    if (big != "") { print "resident memory is not under 40 MB in:" big; ok = 0 }
    if (churnbig) { print "under churn, Flowtally is not under 60 MB or the tracker not under 20 MB"; ok = 0 }
    if (tbig != "") { print "the tracker'"'"'s resident memory is not under 10 MB in:" tbig; ok = 0 }
    if (lost != "") { print "the download was not booked in full in:" lost; ok = 0 }
    if (ok) print "all limits met"
    exit !ok
  }' "$WORK/results"
