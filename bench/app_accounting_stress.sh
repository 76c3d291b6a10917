#!/bin/bash
# Per-application accounting under CPU load: the program runs in application
# mode in a network namespace of its own while every core is kept busy, and
# RUNS downloads (default 50) of 10 MB at 1 MB/s each come from a local HTTP
# server at the other end of a veth pair. Each download is made by its own
# copy of curl (bin/curl-N), so the program books each to its own
# application; at the end every copy's booked bytes are compared with what
# it received. Exit status 1 when one is more than 1 % off.
#
#   sudo bench/app_accounting_stress.sh [build/flowtally] [runs]
#
# LOAD sets the number of busy loops (default: one per core). RATE sets
# curl's rate limit (default 1M; 0 for none): without one each download
# takes a fraction of a second, shorter than the program's poll, and only
# a connection taken in as it opens is booked.
set -u
BIN=$(realpath "${1:-build/flowtally}")
RUNS=${2:-50}
LOAD=${LOAD:-$(nproc)}
DOWNLOAD_MB=10
HERE=$(dirname "$(realpath "$0")")

# Sourced with no further tools: without the "set --" it would take this
# script's own arguments for tool names.
set --
source "$HERE/netns_bench.sh"
make_namespaces
start_server "$DOWNLOAD_MB"

dir=$WORK/program
prepare_application_mode "$dir"
start_program "$dir"
wait_for collector_running "$PROGRAM" ||
  { echo "the program's connection collector did not start within a minute" >&2; exit 2; }

for _ in $(seq "$LOAD"); do
  bash -c 'while :; do :; done' &
  EXTRA_CLEANUP+=($!)
done
echo "$LOAD busy loops, load average $(cut -d' ' -f1-3 /proc/loadavg)"

mkdir -p "$WORK/bin"
: >"$WORK/received"
for run in $(seq "$RUNS"); do
  cp "$(command -v curl)" "$WORK/bin/curl-$run"
  got=$(ip netns exec "$NS_HERE" "$WORK/bin/curl-$run" -sS -f --limit-rate "${RATE:-1M}" -o /dev/null \
    -w '%{size_download}' http://203.0.113.2:8080/blob) || { echo "run $run: download failed" >&2; got=0; }
  echo "$WORK/bin/curl-$run $got" >>"$WORK/received"
  printf '\rrun %d of %d' "$run" "$RUNS"
done
echo
for pid in "${EXTRA_CLEANUP[@]}"; do kill -TERM "$pid" 2>/dev/null; done
EXTRA_CLEANUP=()
[[ -d /proc/$PROGRAM ]] || { echo "the program ended during the runs: $(tail -n 3 "$dir/program.log")" >&2; exit 1; }
# The last connection's final counters come with its destroy message, which
# the next poll reads: a connection that ends in the program's last second
# is not in its final save.
sleep 2
stop "$PROGRAM" # saves what is pending

db=$(database_of "$dir")
sqlite3 -separator ' ' "$db" "SELECT P.FILE_NAME, SUM(PU.DATA_IN) FROM PROCESS_USAGE PU
    JOIN PROCESS P ON P.ID = PU.PROCESS_ID WHERE P.FILE_NAME LIKE '%/curl-%' GROUP BY P.FILE_NAME" >"$WORK/booked"
awk 'FILENAME == ARGV[1] { booked[$1] = $2; next }
  {
    b = ($1 in booked) ? booked[$1] : 0; d = b - $2; if (d < 0) d = -d
    n++; if ($2 > 0 && d <= $2 / 100) ok++; else printf "%s: booked %d of %d bytes\n", $1, b, $2
  }
  END { printf "%d of %d downloads booked within 1 %%\n", ok, n; exit ok != n }' "$WORK/booked" "$WORK/received"
