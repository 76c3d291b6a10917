# Shared by the namespace benchmarks (sourced, not run): two network
# namespaces joined by a veth pair, a local HTTP server at the far end, and
# the program started offscreen with a fresh data folder at the near end.
# Nothing leaves the machine. Sets NS_HERE, NS_THERE, WORK and SERVER, and
# cleans up on exit. Sourced with the names of further tools the caller
# needs; BIN names the program.

for tool in ip python3 curl sqlite3 "$@"; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup-deps.sh installs it)" >&2; exit 2; }
done
[[ -x $BIN ]] || { echo "no program at $BIN" >&2; exit 2; }

if [[ $(id -u) -ne 0 ]]; then
  echo "needs root: network namespaces" >&2
  exit 2
fi

TAG=ftb$$
NS_HERE=$TAG-c  # the program and the downloading client
NS_THERE=$TAG-s # the HTTP server
WORK=$(mktemp -d)
chmod 700 "$WORK"
SERVER=""
EXTRA_CLEANUP=()

stop() { # pid...: TERM, then wait for each
  local pid
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "$@"; do wait "$pid" 2>/dev/null; done
}
cleanup() {
  local pid
  for pid in "${EXTRA_CLEANUP[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  [[ -n $SERVER ]] && stop "$SERVER"
  ip netns del "$NS_HERE" 2>/dev/null
  ip netns del "$NS_THERE" 2>/dev/null
  if [[ -n ${KEEP_WORK:-} ]]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# Waits up to a minute for a command to succeed; false when it never did.
wait_for() {
  local deadline=$((SECONDS + 60))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

make_namespaces() {
  ip netns add "$NS_HERE" && ip netns add "$NS_THERE" || exit 2
  ip -n "$NS_HERE" link set lo up
  ip -n "$NS_THERE" link set lo up
  ip -n "$NS_HERE" link add ftb0 address 02:00:00:00:77:01 type veth peer name ftb1 address 02:00:00:00:77:02 \
    netns "$NS_THERE" || exit 2
  # Documentation addresses, so that application mode counts the transfer.
  ip -n "$NS_HERE" addr add 203.0.113.1/24 dev ftb0
  ip -n "$NS_THERE" addr add 203.0.113.2/24 dev ftb1
  ip -n "$NS_HERE" link set ftb0 up
  ip -n "$NS_THERE" link set ftb1 up
  ip -n "$NS_HERE" route add default via 203.0.113.2
}

start_server() { # megabytes of the file served as /blob
  mkdir -p "$WORK/www"
  head -c "${1}M" /dev/urandom >"$WORK/www/blob"
  ip netns exec "$NS_THERE" python3 -m http.server --bind 203.0.113.2 8080 --directory "$WORK/www" \
    >"$WORK/server.log" 2>&1 &
  SERVER=$!
  wait_for ip netns exec "$NS_HERE" curl -s -o /dev/null -r 0-0 http://203.0.113.2:8080/blob ||
    { echo "the local HTTP server did not answer within a minute: $(tail -n 3 "$WORK/server.log")" >&2; exit 2; }
}

run_time_ns() { # pid: CPU time of all its threads
  local sum=0 t run
  for t in /proc/"$1"/task/*/schedstat; do
    read -r run _ <"$t" 2>/dev/null && sum=$((sum + run))
  done
  echo "$sum"
}
rss_kb() { awk '/^VmRSS/ {print $2}' /proc/"$1"/status; }

# A command prefix for what a benchmark measures (the program and what it is
# compared with), e.g. (taskset -c 7): empty by default.
MEASURED_ON=()

start_program() { # data folder; sets PROGRAM
  mkdir -p "$1/data" "$1/config" "$1/run"
  chmod 700 "$1/run"
  # A private /run/lock: another copy running on the machine (a test, a
  # desktop session) must not keep this one from being the primary instance.
  # nsenter rather than "ip netns exec": that mounts a sysfs of its own, which
  # hides the cgroup v2 hierarchy the program's tracker attaches to.
  "${MEASURED_ON[@]}" nsenter --net="/run/netns/$NS_HERE" unshare -m sh -c 'mount -t tmpfs tmpfs /run/lock && exec "$@"' sh \
    env XDG_DATA_HOME="$1/data" XDG_CONFIG_HOME="$1/config" XDG_RUNTIME_DIR="$1/run" \
    QT_QPA_PLATFORM=offscreen "$BIN" >"$1/program.log" 2>&1 &
  PROGRAM=$!
}

database_of() { find "$1/data" -name 'Flowtally.db3' -type f | head -n 1; }

# The program's socket-table reader is open: it polls the connections.
# NETLINK_SOCK_DIAG is protocol 4 in the namespace's netlink table.
collector_running() { # pid: its tracker runs, or its socket listing
  pgrep -P "$1" -f flowtally-tracker >/dev/null && return 0
  local inodes
  inodes=$(find /proc/"$1"/fd -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')
  [[ -n $inodes ]] || return 1
  ip netns exec "$NS_HERE" awk -v want="$(echo "$inodes" | tr '\n' ' ')" \
    'BEGIN { n = split(want, w, " "); for (i = 1; i <= n; ++i) keep[w[i]] = 1 }
     NR > 1 && $2 == 4 && ($NF in keep) { found = 1 } END { exit !found }' /proc/net/netlink
}

# Application mode as the Welcome window leaves it: a first run (which sees
# the adapter), then the mode switched in the database before the measured run.
prepare_application_mode() { # data folder
  start_program "$1"
  local db=""
  adapter_seen() {
    db=$(database_of "$1")
    [[ -n $db ]] && [[ $(sqlite3 "$db" "SELECT COUNT(*) FROM ADAPTER WHERE KIND = 0" 2>/dev/null) -gt 0 ]]
  }
  wait_for adapter_seen "$1" || { echo "the program's first run saw no adapter within a minute" >&2; exit 2; }
  sleep 1
  stop "$PROGRAM"
  db=$(database_of "$1")
  sqlite3 "$db" "INSERT OR IGNORE INTO ADAPTER (NAME, KIND, DESC)
      VALUES ('{03601C0F-0C5E-4B17-8CCF-C6064A780364}', 3, 'Applications');
    UPDATE ADAPTER SET ACTIVE = CASE WHEN KIND = 3 THEN 1 ELSE 0 END;
    INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('TrackMode', 1), ('TrayHover', 6);" || exit 2
}

# Users of the bench's own (system users without a home) and the tracker
# installed for them as "sudo flowtally -install" does: remove_members,
# which the caller's cleanup runs, ends their processes, then removes the
# install and the users.
INSTALLED_TRACKER=/usr/local/libexec/flowtally/flowtally-tracker
MEMBERS_MADE=()
INSTALLED_BY=""
make_users() { # user...
  local user
  for user in "$@"; do
    getent passwd "$user" >/dev/null && { echo "the user $user exists already" >&2; exit 2; }
  done
  for user in "$@"; do
    useradd --system --no-create-home --shell /usr/sbin/nologin "$user" || exit 2
    MEMBERS_MADE+=("$user")
  done
}
install_tracker() { # program, the user it adds to the tracker's group
  [[ -e $INSTALLED_TRACKER ]] &&
    { echo "a tracker is installed already ($INSTALLED_TRACKER): uninstall it first" >&2; exit 2; }
  SUDO_USER=$2 "$1" -install >"$WORK/install.log" 2>&1 ||
    { echo "the install failed: $(cat "$WORK/install.log")" >&2; exit 2; }
  INSTALLED_BY=$1
  id -nG "$2" | grep -qw flowtally || { echo "the install did not add $2 to the group" >&2; exit 2; }
}
# The program (BIN) as User in the namespace NS_HERE, with a /run/lock of
# its own; its folders under Folder are made that user's. Sets PROGRAM.
start_program_as() { # user, data folder
  mkdir -p "$2/data" "$2/config" "$2/run" "$2/home"
  chown -R "$1:" "$2"
  chmod 700 "$2" "$2/run"
  nsenter --net="/run/netns/$NS_HERE" unshare -m sh -c 'mount -t tmpfs tmpfs /run/lock && exec "$@"' sh \
    setpriv --reuid="$1" --regid="$(id -g "$1")" --init-groups \
    env HOME="$2/home" XDG_DATA_HOME="$2/data" XDG_CONFIG_HOME="$2/config" XDG_RUNTIME_DIR="$2/run" \
    QT_QPA_PLATFORM=offscreen "$BIN" >"$2/program.log" 2>&1 &
  PROGRAM=$!
}
remove_members() {
  local user
  for user in "${MEMBERS_MADE[@]}"; do pkill -KILL -u "$user" 2>/dev/null; done
  for user in "${MEMBERS_MADE[@]}"; do wait_for sh -c "! pgrep -u '$user' >/dev/null"; done
  [[ -n $INSTALLED_BY ]] && "$INSTALLED_BY" -uninstall >"$WORK/uninstall.log" 2>&1
  for user in "${MEMBERS_MADE[@]}"; do
    userdel "$user" 2>/dev/null || echo "the user $user could not be removed" >&2
  done
}
