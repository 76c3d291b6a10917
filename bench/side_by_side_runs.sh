#!/bin/bash
# bench/side_by_side.sh again and again: RUNS full runs (default 20) in a
# row, then one line a run with adapter mode against the floor, application
# mode against nethogs, and what each mode booked of its download; at the end
# each ratio's median and range over the runs. The arguments go to
# side_by_side.sh, and so do MODES, LOAD and the CPU affinity this script
# runs with:
#
#   sudo taskset -c 6,7 env LOAD=2 RUNS=10 bench/side_by_side_runs.sh build/flowtally
#
# Each run's own output is kept in OUT (default a new folder, named at the
# end). Exit status 1 when a run missed a limit.
set -u
HERE=$(dirname "$(realpath "$0")")
RUNS=${RUNS:-20}
OUT=${OUT:-$(mktemp -d)}
mkdir -p "$OUT"
missed=0
for run in $(seq "$RUNS"); do
  RESULTS="$OUT/results-$run" "$HERE/side_by_side.sh" "$@" >"$OUT/run-$run.log" 2>&1 || missed=$((missed + 1))
  awk -v run="$run" -v load="$(cut -d' ' -f1 /proc/loadavg)" '
    $1 == "adapter" && $7 > 0 { adapter = sprintf("adapter %.2fx floor", $2 / $7) }
    $1 == "adapter" && $7 > 0 && $11 > 0 { adapter = adapter sprintf(" (floor twin %.2fx)", $11 / $7) }
    $1 == "adapter" && $13 > 0 { adapter = adapter sprintf(", %.2fx a floor of its size", $2 / $13) }
    $1 == "application" && $3 > 0 { app = sprintf("application %.2fx nethogs", $2 / $3) }
    {
      d = $8 - $9; if (d < 0) d = -d
      ok = $1 == "adapter" ? ($9 > 0 && $8 >= $9) : ($9 > 0 && d <= $9 / 100)
      booked = booked sprintf("  %s %s %d/%d in %.2f s", $1, ok ? "booked" : "LOST", $8, $9, $10)
    }
    END { printf "run %2d (load %s): %s  %s %s\n", run, load, adapter, app, booked }' "$OUT/results-$run" 2>/dev/null ||
    echo "run $run: no figures (see $OUT/run-$run.log)"
done
cat "$OUT"/results-* 2>/dev/null | awk -v runs="$RUNS" -v missed="$missed" '
  $1 == "adapter" && $7 > 0 { a[++na] = $2 / $7 }
  $1 == "adapter" && $7 > 0 && $11 > 0 { t[++nt] = $11 / $7 }
  $1 == "adapter" && $13 > 0 { z[++nz] = $2 / $13 }
  $1 == "application" && $3 > 0 { p[++np] = $2 / $3 }
  $1 != "adapter" { d = $8 - $9; if (d < 0) d = -d; n++; if ($9 > 0 && d <= $9 / 100) good++ }
  # The median and the range of the k values in v (sorted in place).
  function spread(v, k,   i, j, t) {
    for (i = 2; i <= k; ++i) for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return sprintf("median %.2f, %.2f to %.2f", k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2, v[1], v[k])
  }
  END {
    printf "%d runs, %d missed a limit; application-mode downloads booked within 1 %%: %d of %d\n", runs, missed, good, n
    if (na) printf "adapter / floor: %s\n", spread(a, na)
    if (nt) printf "floor twin / floor (two copies of the same program): %s\n", spread(t, nt)
    if (nz) printf "adapter / a floor holding as much more resident memory: %s\n", spread(z, nz)
    if (np) printf "application / nethogs: %s\n", spread(p, np)
  }'
echo "each run's output: $OUT"
exit $((missed > 0))
