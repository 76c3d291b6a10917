#!/bin/bash
# What one second of the program costs beyond the floor's, in counts rather
# than times, so that a busy machine gives the same answer as a quiet one:
# the program in adapter mode (offscreen, a fresh data folder, the counters
# of a network namespace this script makes) beside the floor
# (bench/flowtally-idle-floor, a Qt program that only reads the adapters'
# counters once a second), each measured over the same window after start-up:
#
#   - wake-ups per second of every thread (voluntary and involuntary context
#     switches) and what each has resident (memory, page tables, mappings);
#   - system calls per second by name (strace -f -c), a second window;
#   - instructions and allocations per tick, with the minute's save apart
#     (valgrind's callgrind, counting from the end of start-up), a third
#     window. A tick is one call of the adapter snapshot, which both make
#     once a second.
#
#   sudo bench/tick_cost.sh [build/flowtally] [window seconds, default 60]
#
# NO_CALLGRIND=1 leaves out the third window (callgrind slows the programs
# it runs some fifty times; their start-up takes a minute or more).
set -u
BIN=$(realpath "${1:-build/flowtally}")
FLOOR=${FLOOR:-$(dirname "$BIN")/bench/flowtally-idle-floor}
WINDOW=${2:-60}
HERE=$(dirname "$(realpath "$0")")

source "$HERE/netns_bench.sh" strace
[[ -x $FLOOR ]] || { echo "no floor program at $FLOOR (cmake --build build --target flowtally-idle-floor)" >&2; exit 2; }
make_namespaces
FLOOR_PID=""
stop_all() { [[ -n ${PROGRAM:-} ]] && stop "$PROGRAM"; [[ -n $FLOOR_PID ]] && stop "$FLOOR_PID"; PROGRAM=""; FLOOR_PID=""; }
trap 'stop_all; cleanup' EXIT

# The program's own pid (start_program's is that of the namespace's shell,
# which execs into it).
start_both() { # data folder, then a command prefix for both (may be empty)
  local dir=$1
  shift
  MEASURED_ON=("$@")
  start_program "$dir"
  "$@" ip netns exec "$NS_HERE" env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$dir/run" "$FLOOR" \
    >"$dir/floor.log" 2>&1 &
  FLOOR_PID=$!
  # Started: the first run has seen the namespace's adapter.
  adapter_seen() {
    local db
    db=$(database_of "$dir")
    [[ -n $db ]] && [[ $(sqlite3 "$db" "SELECT COUNT(*) FROM ADAPTER WHERE KIND = 0" 2>/dev/null) -gt 0 ]]
  }
  wait_for adapter_seen || { echo "the program saw no adapter within a minute" >&2; exit 2; }
}

# Per thread: "tid name voluntary involuntary run-time-ns".
switches() {
  local t
  for t in /proc/"$1"/task/*; do
    echo "${t##*/} $(tr ' ' '_' <"$t/comm") $(awk '/^voluntary_ctxt/ {v = $2} /^nonvoluntary_ctxt/ {n = $2}
      END {print v, n}' "$t/status") $(cut -d' ' -f1 "$t/schedstat")"
  done 2>/dev/null | sort
}

resident() { # pid
  awk '/^VmRSS/ {r = $2} /^RssAnon/ {a = $2} /^RssFile/ {f = $2} /^VmPTE/ {p = $2} /^Threads/ {t = $2}
    END {printf "resident %.1f MB (%.1f MB anonymous, %.1f MB of files), page tables %d kB, threads %d", r / 1024, a / 1024, f / 1024, p, t}' \
    /proc/"$1"/status
  echo ", $(wc -l <"/proc/$1/maps") mappings"
}

echo "== wake-ups over $WINDOW s (after start-up)"
start_both "$WORK/a"
sleep 5
pids=("$PROGRAM" "$FLOOR_PID")
names=(program floor)
for i in 0 1; do switches "${pids[$i]}" >"$WORK/s0.$i"; done
sleep "$WINDOW"
for i in 0 1; do
  switches "${pids[$i]}" >"$WORK/s1.$i"
  echo "${names[$i]}: $(resident "${pids[$i]}")"
  join "$WORK/s0.$i" "$WORK/s1.$i" | awk -v w="$WINDOW" '{
    printf "  thread %-16s wake-ups %.2f/s (voluntary %.2f, involuntary %.2f)  CPU %.4f %% of one core\n",
      $2, ($7 - $3 + $8 - $4) / w, ($7 - $3) / w, ($8 - $4) / w, 100 * ($9 - $5) / (w * 1e9) }'
done

echo "== system calls per second (a tick a second) over $WINDOW s (strace -f -c)"
for i in 0 1; do
  timeout -s INT "$WINDOW" strace -f -c -o "$WORK/strace.$i" -p "${pids[$i]}" 2>/dev/null &
  tracers[i]=$!
done
wait "${tracers[@]}"
for i in 0 1; do
  echo "${names[$i]}:"
  awk -v w="$WINDOW" '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { n[$NF] = $4; total += $4 }
    END { for (s in n) printf "  %-16s %.2f/s\n", s, n[s] / w; printf "  %-16s %.2f/s\n", "all", total / w }' "$WORK/strace.$i" |
    sort -k2 -rn
done
stop_all

[[ -n ${NO_CALLGRIND:-} ]] && exit 0
command -v valgrind >/dev/null && command -v callgrind_control >/dev/null ||
  { echo "no valgrind: instructions per tick left out" >&2; exit 0; }
echo "== instructions and allocations per tick over $WINDOW s (callgrind, counted after start-up)"
CALLGRIND=(valgrind --tool=callgrind --instr-atstart=no)
mkdir -p "$WORK/b/data" "$WORK/b/config" "$WORK/b/run"
chmod 700 "$WORK/b/run"
nsenter --net="/run/netns/$NS_HERE" unshare -m sh -c 'mount -t tmpfs tmpfs /run/lock && exec "$@"' sh \
  env XDG_DATA_HOME="$WORK/b/data" XDG_CONFIG_HOME="$WORK/b/config" XDG_RUNTIME_DIR="$WORK/b/run" \
  QT_QPA_PLATFORM=offscreen "${CALLGRIND[@]}" --callgrind-out-file="$WORK/cg.program" "$BIN" >"$WORK/b/program.log" 2>&1 &
PROGRAM=$!
ip netns exec "$NS_HERE" env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$WORK/b/run" \
  "${CALLGRIND[@]}" --callgrind-out-file="$WORK/cg.floor" "$FLOOR" >"$WORK/b/floor.log" 2>&1 &
FLOOR_PID=$!
program_seen() {
  local db
  db=$(database_of "$WORK/b")
  [[ -n $db ]] && [[ $(sqlite3 "$db" "SELECT COUNT(*) FROM ADAPTER WHERE KIND = 0" 2>/dev/null) -gt 0 ]]
}
deadline=$((SECONDS + 300))
until program_seen; do
  ((SECONDS < deadline)) || { echo "the program under callgrind saw no adapter within 5 minutes" >&2; exit 2; }
  sleep 1
done
sleep 15 # the rest of start-up, slowed down
for pid in "$PROGRAM" "$FLOOR_PID"; do callgrind_control -i on "$pid" >/dev/null 2>&1; done
sleep "$WINDOW"
for pid in "$PROGRAM" "$FLOOR_PID"; do
  callgrind_control -d "$pid" >/dev/null 2>&1
  callgrind_control -i off "$pid" >/dev/null 2>&1
done
stop_all
python3 - "$WORK/cg.program.1" "$WORK/cg.floor.1" <<'EOF'
import re, sys

def read(path):
    """Total instructions, and per function: calls and inclusive instructions."""
    names, calls, inclusive = {}, {}, {}
    total, callee, pending = 0, None, False
    for line in open(path, errors='replace'):
        line = line.rstrip('\n')
        m = re.match(r'^(c?fn)=\((\d+)\)(?: (.*))?$', line)
        if m:
            kind, ident, name = m.groups()
            if name:
                names[ident] = name
            if kind == 'cfn':
                callee = ident
            continue
        m = re.match(r'^calls=(\d+)', line)
        if m:
            calls[callee] = calls.get(callee, 0) + int(m.group(1))
            pending = True
            continue
        m = re.match(r'^(?:[+-]?\d+|\*)\s+(\d+)$', line)
        if m:
            if pending:
                inclusive[callee] = inclusive.get(callee, 0) + int(m.group(1))
                pending = False
            else:
                total += int(m.group(1))
            continue
        m = re.match(r'^summary:\s+(\d+)', line) or re.match(r'^totals:\s+(\d+)', line)
        if m:
            total = int(m.group(1))
    by_name = lambda table, name: sum(v for k, v in table.items() if names.get(k, '') == name)
    return total, lambda n: by_name(calls, n), lambda n: by_name(inclusive, n)

results = {}
for label, path in (('program', sys.argv[1]), ('floor', sys.argv[2])):
    total, calls, incl = read(path)
    ticks = calls('flowtally::CreateIfList()')
    saves = calls('flowtally::TAdapterList::Save()')
    save_ir = incl('flowtally::TAdapterList::Save()')
    allocs = calls('malloc')
    if not ticks:
        print(f'{label}: no tick in the window')
        continue
    line = (f'{label}: {ticks} ticks; per tick {(total - save_ir) / ticks:,.0f} instructions '
            f'(the snapshot {incl("flowtally::CreateIfList()") / ticks:,.0f}), {allocs / ticks:.1f} allocations')
    if saves:
        line += f' (the save\'s among them); the minute\'s save {save_ir / saves:,.0f} instructions on top'
    print(line)
EOF
