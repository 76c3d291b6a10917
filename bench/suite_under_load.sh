#!/bin/bash
# The test suite, or the tests chosen, in several copies side by side while
# a busy loop runs on every core beside them, several times in a row: a test
# that waits for something by a fixed short time, or measures a rate or a
# budget by the clock, instead of waiting on what it checks fails here first.
#
#   bench/suite_under_load.sh [build dir, default build] [runs, default 3]
#
# TESTS is a ctest -R pattern (default: every test); COPIES the copies run
# side by side (default 1); JOBS ctest's parallel tests in each copy
# (default twice the core count, as `make test`, shared among the copies).
# Each copy runs with a HOME, XDG folders and TMPDIR of its own. Exit
# status 1 when a copy fails; each copy's log is kept in the build dir as
# suite-under-load-RUN-COPY.log.
set -u
BUILD=$(realpath "${1:-build}")
RUNS=${2:-3}
COPIES=${COPIES:-1}
TESTS=${TESTS:-}
JOBS=${JOBS:-$(( ($(nproc) * 2 + COPIES - 1) / COPIES ))}
[[ -f $BUILD/CTestTestfile.cmake ]] || { echo "no test build in $BUILD (run make test once)" >&2; exit 2; }
select=()
[[ -n $TESTS ]] && select=(-R "$TESTS")

loops=()
homes=$(mktemp -d)
chmod 755 "$homes"
stop() {
  ((${#loops[@]})) && kill "${loops[@]}" 2>/dev/null
  rm -rf "$homes"
}
trap stop EXIT

# The tests' lists are made once, before the copies read them side by side.
chosen=$(cd "$BUILD" && ctest -N "${select[@]}" | sed -n 's/^Total Tests: //p')
[[ ${chosen:-0} -gt 0 ]] || { echo "no test matches '${TESTS}'" >&2; exit 2; }
echo "$chosen tests, $COPIES copies side by side, $JOBS at once in each, $RUNS runs, a busy loop on each of $(nproc) cores"

for _ in $(seq "$(nproc)"); do
  bash -c 'while :; do :; done' &
  loops+=($!)
done

failed=0
for run in $(seq "$RUNS"); do
  start=$SECONDS
  copies=()
  for copy in $(seq "$COPIES"); do
    home=$homes/$run-$copy
    mkdir -p "$home"/{config,data,cache,state,runtime,tmp}
    chmod 700 "$home/runtime"
    # Like /tmp: tests hand files in their temporary folders to other users
    # (the tracker tests' second user).
    chmod 1777 "$home/tmp"
    (cd "$BUILD" && HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
       XDG_STATE_HOME=$home/state XDG_RUNTIME_DIR=$home/runtime TMPDIR=$home/tmp \
       ctest -j "$JOBS" --timeout 600 --output-on-failure "${select[@]}" >"$BUILD/suite-under-load-$run-$copy.log" 2>&1) &
    copies+=($!)
  done
  codes=()
  for pid in "${copies[@]}"; do
    wait "$pid"
    codes+=($?)
  done
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  for copy in $(seq "$COPIES"); do
    log=$BUILD/suite-under-load-$run-$copy.log
    echo "run $run, copy $copy: $(grep -E 'tests passed' "$log" || echo 'no summary')"
    if ((codes[copy - 1] != 0)); then
      failed=1
      grep -E '\(Failed\)|\(Timeout\)|\(SEGFAULT\)|\*\*\*' "$log" | sed 's/^/  /'
    fi
  done
  echo "run $run of $RUNS: $((SECONDS - start)) s, load average $load"
done
exit $failed
