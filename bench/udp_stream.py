#!/usr/bin/env python3
"""A steady UDP stream for the side-by-side bench.

sink HOST PORT                 receives and drops, prints "listening"
send HOST PORT MBIT SECONDS [SIZE]
                               sends SIZE-byte datagrams (1200 by default)
                               at MBIT Mbit/s, or as fast as it can below
"""
import socket
import sys
import time

if sys.argv[1] == "sink":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind((sys.argv[2], int(sys.argv[3])))
    print("listening", flush=True)
    while True:
        s.recv(65536)
else:
    host, port, mbit, seconds = sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    payload = b"u" * (int(sys.argv[6]) if len(sys.argv) > 6 else 1200)
    per_second = mbit * 1e6 / 8 / len(payload)
    start = time.monotonic()
    sent = 0
    while True:
        now = time.monotonic() - start
        if now >= seconds:
            break
        due = int(now * per_second)
        while sent < due:
            s.sendto(payload, (host, port))
            sent += 1
        time.sleep(0.001)
    print(sent * len(payload), flush=True)
