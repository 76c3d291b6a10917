#!/usr/bin/env python3
"""Socket churn for the side-by-side bench: a busy client or server, a
build, a load test, as another user on the machine makes it.

serve HOST PORT                  TCP server that answers each connection with
                                 1 KB and closes; UDP sink on the same port;
                                 prints "listening"
pour HOST PORT ASK ANSWER        TCP server that reads ASK bytes of each
                                 connection, answers ANSWER bytes and closes,
                                 a thread a connection (as Python's HTTP
                                 server does); prints "listening"
rush HOST PORT RATE SECONDS ASK  RATE TCP connections a second (many at once,
                                 as far as the machine keeps up) for SECONDS:
                                 each sends ASK bytes and reads the answer to
                                 its end; prints connections, payload bytes
                                 received and sent, and the seconds it took
churn HOST PORT TCP UDP SECONDS  TCP connections a second (each asks, reads
                                 the answer and closes) and UDP sockets a
                                 second (each sends one datagram and closes),
                                 for SECONDS; prints what it managed: TCP
                                 connections, UDP sockets, payload bytes
                                 received and sent (a connection that timed
                                 out counts in the bytes, not the connections)
"""
import selectors
import socket
import sys
import threading
import time


def serve(host, port):
    tcp = socket.socket()
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((host, port))
    tcp.listen(4096)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((host, port))

    def drain():
        while True:
            udp.recv(65536)

    threading.Thread(target=drain, daemon=True).start()
    answer = b"a" * 1024
    print("listening", flush=True)
    while True:
        conn, _ = tcp.accept()
        try:
            # The question is read first: a socket closed with unread bytes
            # resets the connection, and the client's byte is never
            # acknowledged.
            conn.settimeout(2)
            conn.recv(1)
            conn.sendall(answer)
        except OSError:
            pass
        conn.close()


def pour(host, port, ask, answer):
    tcp = socket.socket()
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((host, port))
    tcp.listen(4096)
    block = b"a" * answer

    def answer_one(conn):
        with conn:
            try:
                conn.settimeout(10)
                got = 0
                while got < ask:
                    part = conn.recv(65536)
                    if not part:
                        return
                    got += len(part)
                conn.sendall(block)
            except OSError:
                pass

    print("listening", flush=True)
    while True:
        conn, _ = tcp.accept()
        threading.Thread(target=answer_one, args=(conn,), daemon=True).start()


def rush(host, port, rate, seconds, ask):
    lock = threading.Lock()
    made = [0, 0, 0]  # connections, bytes received, bytes sent
    issued = [0]
    request = b"q" * ask
    start = time.monotonic()
    count = int(rate * seconds)

    def work():
        while True:
            with lock:
                n = issued[0]
                issued[0] += 1
            if n >= count:
                return
            delay = start + n / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            got = sent = 0
            c = None
            try:
                c = socket.create_connection((host, port), timeout=10)
                c.sendall(request)
                sent = len(request)
                while True:
                    data = c.recv(1 << 20)
                    if not data:
                        break
                    got += len(data)
                done = 1
            except OSError:
                done = 0
            if c is not None:
                c.close()
            with lock:
                made[0] += done
                made[1] += got
                made[2] += sent

    threads = [threading.Thread(target=work) for _ in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(made[0], made[1], made[2], "%.1f" % (time.monotonic() - start), flush=True)


def churn(host, port, tcp_rate, udp_rate, seconds):
    import signal
    end = time.monotonic() + seconds
    made_tcp = made_udp = got = sent = 0

    def report(*_):
        # The bench ends the churn with its window: what it made so far.
        print(made_tcp, made_udp, got, sent, flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, report)
    tick = 0.01  # a hundredth of the rates every 10 ms
    next_at = time.monotonic()
    while time.monotonic() < end:
        for _ in range(tcp_rate // 100):
            c = None
            try:
                c = socket.create_connection((host, port), timeout=2)
                c.sendall(b"q")
                sent += 1
                while True:
                    data = c.recv(4096)
                    if not data:
                        break
                    got += len(data)
                made_tcp += 1
            except OSError:
                pass
            if c is not None:
                c.close()
        for _ in range(udp_rate // 100):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sent += u.sendto(b"u" * 100, (host, port))
            u.close()
            made_udp += 1
        next_at += tick
        delay = next_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    report()


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "pour":
        pour(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif sys.argv[1] == "rush":
        rush(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]))
    else:
        churn(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]))
