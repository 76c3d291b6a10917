#!/usr/bin/env python3
"""Whether the tracker books every byte of sockets that keep moving while it
reads its traffic maps.

    sudo [SENDERS=3] [ADDRESSES=4] [PAUSE=0] bench/drain_race.py build/flowtally-tracker [seconds, default 10]

Starts the tracker alone (attached to the root of the cgroup hierarchy, as
the program starts it) and polls it as fast as it answers (or PAUSE
seconds after each answer), while SENDERS
processes, each in a network namespace of its own, send 64-byte datagrams
from one socket in turn to ADDRESSES loopback addresses of that namespace:
a socket's datagrams are counted in its seat, whatever their addresses, and
in the traffic map (whose entries are added to between polls) when the seat
its cookie falls on is taken. When the senders are done it
polls until their sockets' records are final and two turns of the kernel
programs' clock more, and compares the payload the
records book to the senders with what they sent. Nothing leaves the machine.
Prints one line: sent, booked, the difference, the polls and their time,
and the tracker's egress program's nanoseconds a run over the senders' time
(the kernel's BPF run-time statistics, switched on for the run).
"""
import fcntl
import json
import os
import socket
import struct
import subprocess
import sys
import time

if os.geteuid() != 0:
    sys.exit("needs root: the tracker's kernel programs and network namespaces")
if len(sys.argv) not in (2, 3):
    sys.exit(__doc__)
tracker = sys.argv[1]
seconds = float(sys.argv[2]) if len(sys.argv) == 3 else 10.0
senders = int(os.environ.get("SENDERS", "3"))
addresses = int(os.environ.get("ADDRESSES", "4"))
pause = float(os.environ.get("PAUSE", "0"))

SENDER = r"""
import os, socket, subprocess, sys, time
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
targets = [("127.0.0.%d" % (2 + i), 9) for i in range(int(sys.argv[2]))]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
payload = b"d" * 64
print(os.getpid(), flush=True)
sys.stdin.readline()  # go
end = time.monotonic() + float(sys.argv[1])
sent = 0
while time.monotonic() < end:
    for t in targets:
        sent += s.sendto(payload, t)
s.close()
print(sent, flush=True)
"""

a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
# Both ends above the tracker's descriptor 3, which the pair itself may hold
# (run with only 0-2 open, as sudo leaves it).
mine = fcntl.fcntl(a.fileno(), fcntl.F_DUPFD_CLOEXEC, 10)
theirs = fcntl.fcntl(b.fileno(), fcntl.F_DUPFD_CLOEXEC, 10)
a.close()
b.close()
a = socket.socket(fileno=mine)
os.dup2(theirs, 3)
child = subprocess.Popen([tracker], pass_fds=(3,))
os.close(3)
os.close(theirs)
HEADER = struct.Struct("<IHH")
FLOW = struct.Struct("<QQQIIBBHHH16s16s16s")
END = struct.Struct("<QII")
first = a.recv(65536)
if HEADER.unpack_from(first)[1] != 1:
    child.wait()
    sys.exit("the tracker failed: %r" % first)

REQUEST = struct.pack("<IHH", 0x51525446, 3, 1)
booked = {}  # pid: payload bytes out
closed = set()
polls = 0
not_counted = 0


def poll():
    global polls, not_counted
    a.send(REQUEST)
    while True:
        message = a.recv(65536)
        if not message:
            sys.exit("the tracker ended")
        _, kind, count = HEADER.unpack_from(message)
        if kind == 4:
            for i in range(count):
                cookie, _, out, pid, flags, protocol, *_ = FLOW.unpack_from(message, HEADER.size + i * FLOW.size)
                if pid in booked and protocol == 17:
                    booked[pid] += out
                    if flags & 1:
                        closed.add(cookie)
        elif kind == 5:
            not_counted = END.unpack_from(message, HEADER.size)[0]
            break
    polls += 1




def egress_stats():
    """runs and nanoseconds of the tracker's egress program so far."""
    ids = set()
    for fd in os.listdir("/proc/%d/fdinfo" % child.pid):
        try:
            with open("/proc/%d/fdinfo/%s" % (child.pid, fd)) as f:
                for line in f:
                    if line.startswith("prog_id:"):
                        ids.add(int(line.split()[1]))
        except OSError:
            pass
    out = subprocess.run(["bpftool", "prog", "show", "-j"], capture_output=True, text=True).stdout
    runs = ns = 0
    for p in json.loads(out or "[]"):
        if p.get("id") in ids and p.get("name") == "ft_egress":
            runs += p.get("run_cnt", 0)
            ns += p.get("run_time_ns", 0)
    return runs, ns


with open("/proc/sys/kernel/bpf_stats_enabled") as f:
    stats_were = f.read().strip()
procs = []
try:
    with open("/proc/sys/kernel/bpf_stats_enabled", "w") as f:
        f.write("1")
    for _ in range(senders):
        p = subprocess.Popen(["unshare", "-n", sys.executable, "-c", SENDER, str(seconds), str(addresses)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        booked[int(p.stdout.readline())] = 0
        procs.append(p)
    poll()  # what moved before the senders start is not theirs
    lost_before = not_counted
    runs_before, ns_before = egress_stats()
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    start = time.monotonic()
    while any(p.poll() is None for p in procs):
        poll()
        if pause:
            time.sleep(pause)
    took = time.monotonic() - start
    during = polls
    runs_after, ns_after = egress_stats()
    sent = sum(int(p.stdout.read().split()[0]) for p in procs)
    # Each socket's release is booked as a closed record (from its seat);
    # what its last second put in the traffic maps comes once the kernel's
    # clock has turned past it: polls for two turns more.
    deadline = time.monotonic() + 5
    while len(closed) < senders and time.monotonic() < deadline:
        poll()
        time.sleep(0.05)
    turns = time.monotonic() + 2.5
    while time.monotonic() < turns:
        poll()
        time.sleep(0.05)
    total = sum(booked.values())
    print(f"sent {sent} bytes, booked {total}, missing {sent - total} ({(sent - total) / sent * 100:.5f} %), "
          f"{during} polls in {took:.1f} s ({took / max(during, 1) * 1000:.2f} ms each), "
          f"not counted by the kernel side meanwhile {not_counted - lost_before}; egress "
          f"{(ns_after - ns_before) / max(runs_after - runs_before, 1):.0f} ns a run", flush=True)
finally:
    with open("/proc/sys/kernel/bpf_stats_enabled", "w") as f:
        f.write(stats_were)
    for p in procs:
        if p.poll() is None:
            p.kill()
    a.close()
    child.wait()
