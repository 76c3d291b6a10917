#!/bin/bash
# The whole test suite several times in a row while a busy loop runs on
# every core: a test that waits for something by a fixed short time instead
# of by its readiness fails here first.
#
#   bench/suite_under_load.sh [build dir, default build] [runs, default 3]
#
# JOBS sets ctest's parallel tests (default twice the core count, as
# `make test`). Exit status 1 when a run fails; each run's log is kept in
# the build dir as suite-under-load-N.log.
set -u
BUILD=$(realpath "${1:-build}")
RUNS=${2:-3}
JOBS=${JOBS:-$(($(nproc) * 2))}
[[ -f $BUILD/CTestTestfile.cmake ]] || { echo "no test build in $BUILD (run make test once)" >&2; exit 2; }

loops=()
stop_loops() { kill "${loops[@]}" 2>/dev/null; }
trap stop_loops EXIT
for _ in $(seq "$(nproc)"); do
  bash -c 'while :; do :; done' &
  loops+=($!)
done

failed=0
for run in $(seq "$RUNS"); do
  log=$BUILD/suite-under-load-$run.log
  start=$SECONDS
  (cd "$BUILD" && ctest -j "$JOBS" --timeout 600 --output-on-failure >"$log" 2>&1)
  rc=$?
  echo "run $run of $RUNS: $(grep -E 'tests passed' "$log") in $((SECONDS - start)) s," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
  ((rc == 0)) || { failed=1; grep -E '\(Failed\)|\(Timeout\)|\*\*\*' "$log" | sed 's/^/  /'; }
done
exit $failed
