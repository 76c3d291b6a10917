#!/usr/bin/env python3
"""Holds N TCP connections open: 'serve ADDR PORT N' accepts them and keeps
them, 'connect ADDR PORT N [BYTES]' opens them (then sends BYTES bytes on
each, 0 by default) and prints 'ready' once all are up, then both wait until
they are ended."""
import resource
import signal
import socket
import sys

mode, addr, port, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
say = int(sys.argv[5]) if len(sys.argv) > 5 else 0
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 64)), hard))
held = []
if mode == 'serve':
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((addr, port))
    listener.listen(count)
    print('listening', flush=True)
    while len(held) < count:
        held.append(listener.accept()[0])
else:
    for _ in range(count):
        held.append(socket.create_connection((addr, port)))
    for s in held if say else []:
        s.sendall(b'x' * say)
    print('ready', flush=True)
signal.pause()
