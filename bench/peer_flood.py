#!/usr/bin/env python3
"""Floods peer sync's serving side from many loopback addresses and says what
it cost and whether a peer asking meanwhile was answered.

  bench/peer_flood.py [SERVER] [SECONDS] [KIND ...]

SERVER is build/bench/flowtally-peer-server (ten years of hours, the
program's limits). For every KIND (default all) a fresh server runs,
FLOOD_ADDRESSES addresses (default 40: 127.0.1.1, 127.0.1.2 ...) open
FLOOD_EACH connections each (default 3) and:
  silent        hold them and send nothing;
  drip          send one byte of the request every 2 s, come back when closed;
  unread        ask for all ten years and never read (small receive window),
                a new connection in place of each every 6 s;
  reasked       ask for all ten years, read the answer, ask again at once;
  reconnecting  hold them silently and come back as soon as they are closed;
  asking        ask for the last day, read the answer and ask again as often
                as the address's budget allows (30 answers a minute, the
                first minute's worth at once).
Meanwhile a good peer (127.0.0.200) asks for the last day 25 times, evenly
spread, waiting 10 s for each answer. Printed per flood: good requests
served, the server's CPU share of one core over the flood, its largest
resident memory, and the bytes the flood got. Targets: at least 24 of 25
served, under 5 % of a core and 45 MB.
"""
import os
import selectors
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, '..', 'build', 'bench', 'flowtally-peer-server')
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 40
KINDS = sys.argv[3:] or ['silent', 'drip', 'unread', 'reasked', 'reconnecting', 'asking']
ADDRESSES = [f'127.0.{1 + a // 250}.{1 + a % 250}' for a in range(int(os.environ.get('FLOOD_ADDRESSES', 40)))]
EACH = int(os.environ.get('FLOOD_EACH', 3))
BUDGET = 30  # answers a minute an address may have
GOOD = 25
HZ = os.sysconf('SC_CLK_TCK')
DAY0 = 25569.0  # 1970-01-01 as a day number


def today():
    return DAY0 + int(time.time() // 86400)


class Flood:
    def __init__(self, kind, port):
        self.kind, self.port = kind, port
        self.sel = selectors.DefaultSelector()
        self.received = 0
        self.stop = False
        self.slots = {}
        self.budgets = {}

    def spend(self, source):
        now = time.monotonic()
        left, at = self.budgets.get(source, (BUDGET, now))
        left = min(BUDGET, left + (now - at) * BUDGET / 60)
        if left < 1:
            self.budgets[source] = (left, now)
            return False
        self.budgets[source] = (left - 1, now)
        return True

    def open(self, source):
        if self.kind == 'asking' and not self.spend(source):
            self.slots[('retry', source, time.monotonic())] = None
            return
        s = socket.socket()
        if self.kind == 'unread':
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((source, 0))
        try:
            s.connect(('127.0.0.1', self.port))
        except OSError:
            s.close()
            self.slots[('retry', source, time.monotonic())] = None
            return
        s.setblocking(False)
        state = {'source': source, 'sent': 0, 'next': time.monotonic(), 'opened': time.monotonic()}
        if self.kind in ('unread', 'reasked', 'asking'):
            s.send(struct.pack('<d', today() if self.kind == 'asking' else 0.0))
            state['sent'] = 8
        self.slots[s] = state
        if self.kind != 'unread':
            self.sel.register(s, selectors.EVENT_READ)

    def close(self, s):
        state = self.slots.pop(s)
        if self.kind != 'unread':
            self.sel.unregister(s)
        s.close()
        if self.kind != 'silent' and not self.stop:
            self.open(state['source'])

    def run(self):
        for source in ADDRESSES:
            for _ in range(EACH):
                self.open(source)
        while not self.stop:
            events = self.sel.select(0.05) if self.sel.get_map() else time.sleep(0.05) or []
            for key, _ in events:
                s = key.fileobj
                try:
                    data = s.recv(1 << 16)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b''
                if data:
                    self.received += len(data)
                else:
                    self.close(s)
            now = time.monotonic()
            for key in [k for k in self.slots if isinstance(k, tuple)]:
                if now - key[2] > 0.1:
                    del self.slots[key]
                    self.open(key[1])
            if self.kind == 'unread':
                for s, state in list(self.slots.items()):
                    if isinstance(s, socket.socket) and now - state['opened'] > 6:
                        self.close(s)
            if self.kind == 'drip':
                for s, state in list(self.slots.items()):
                    if isinstance(s, socket.socket) and state['sent'] < 7 and now >= state['next']:
                        try:
                            s.send(b'\0')
                        except OSError:
                            pass
                        state['sent'] += 1
                        state['next'] = now + 2
        for s in [k for k in self.slots if isinstance(k, socket.socket)]:
            s.close()


def ask(port):
    try:
        s = socket.socket()
        s.bind(('127.0.0.200', 0))
        s.settimeout(10)
        s.connect(('127.0.0.1', port))
        s.sendall(struct.pack('<d', today()))
        data = b''
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
        s.close()
        return len(data) >= 4 and len(data) == 4 + 28 * struct.unpack('<I', data[:4])[0] and len(data) > 4
    except OSError:
        return False


def ticks(pid):
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return int(fields[11]) + int(fields[12])


def rss_mb(pid):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1]) / 1024
    return 0


def run(kind):
    server = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[1])
    time.sleep(1)
    rss0 = rss_mb(server.pid)
    flood = Flood(kind, port)
    thread = threading.Thread(target=flood.run)
    t0, c0 = time.monotonic(), ticks(server.pid)
    thread.start()
    served = 0
    peak = rss0
    for i in range(GOOD):
        target = t0 + (i + 0.5) * SECONDS / GOOD
        while time.monotonic() < target:
            peak = max(peak, rss_mb(server.pid))
            time.sleep(min(0.25, max(0, target - time.monotonic())))
        served += ask(port)
    while time.monotonic() < t0 + SECONDS:
        peak = max(peak, rss_mb(server.pid))
        time.sleep(0.25)
    c1, t1 = ticks(server.pid), time.monotonic()
    flood.stop = True
    thread.join()
    server.stdin.close()
    server.wait()
    cpu = 100 * (c1 - c0) / HZ / (t1 - t0)
    ok = served >= GOOD - 1 and cpu < 5 and peak < 45
    print(f'{kind:13} served {served:2}/{GOOD}  CPU {cpu:5.2f} % of a core  resident {rss0:5.1f} -> '
          f'{peak:5.1f} MB  flood got {flood.received / 1e6:8.1f} MB  {"ok" if ok else "OVER"}', flush=True)
    return ok


if __name__ == '__main__':
    results = [run(kind) for kind in KINDS]
    sys.exit(0 if all(results) else 1)
