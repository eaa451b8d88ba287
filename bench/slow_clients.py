#!/usr/bin/env python3
"""Slow clients against a server on loopback: HEADS connections that send the first line of a
request and then one more header byte every PACE seconds, and BODIES connections that send a
whole head announcing a 100 000-byte body and then one body byte every PACE seconds, spread
over ADDRESSES source addresses 127.<octet>.0.1, 127.<octet>.0.2, ... Every connection the server
closes is opened again, so the pressure holds for the whole run. Runs for DURATION seconds and
prints how many connections were open at the end and how many the server closed.

    slow_clients.py PORT HEADS BODIES ADDRESSES DURATION [PACE] [OCTET] [PATH]
"""
import errno
import selectors
import socket
import sys
import time


def main():
    port, heads, bodies, addresses, duration = (int(a) for a in sys.argv[1:6])
    pace = float(sys.argv[6]) if len(sys.argv) > 6 else 10.0
    octet = int(sys.argv[7]) if len(sys.argv) > 7 else 77
    path = sys.argv[8] if len(sys.argv) > 8 else "/login"
    head_start = f"GET {path} HTTP/1.1\r\n".encode()
    body_start = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: 100000\r\n\r\n").encode()
    sources = [f"127.{octet}.{a // 256}.{a % 256}" for a in range(1, addresses + 1)]
    selector = selectors.DefaultSelector()
    open_now = {}  # socket -> (kind, next byte time)
    closed = 0
    failed = 0
    slot = 0

    def open_one(kind):
        nonlocal slot, failed
        source = sources[slot % len(sources)]
        slot += 1
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((source, 0))
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            selector.register(s, selectors.EVENT_READ)
            open_now[s] = (kind, 0.0)
        except OSError:
            failed += 1
            s.close()

    def start_bytes(s, kind):
        try:
            s.send(head_start if kind == "head" else body_start)
        except OSError:
            pass

    for _ in range(heads):
        open_one("head")
    for _ in range(bodies):
        open_one("body")
    end = time.monotonic() + duration
    started = set()
    while time.monotonic() < end:
        now = time.monotonic()
        for key, _ in selector.select(timeout=0.2):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data:
                continue
            kind = open_now.pop(s)[0]
            selector.unregister(s)
            s.close()
            closed += 1
            started.discard(s)
            open_one(kind)
        for s, (kind, due) in list(open_now.items()):
            if s not in started:
                try:
                    s.getpeername()
                except OSError:
                    continue
                start_bytes(s, kind)
                started.add(s)
                open_now[s] = (kind, now + pace)
            elif now >= due:
                try:
                    s.send(b"x" if kind == "body" else b"X")
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError as e:
                    if e.errno not in (errno.EPIPE, errno.ECONNRESET):
                        raise
                open_now[s] = (kind, now + pace)
    print(f"slow_open={len(open_now)} slow_closed_by_server={closed} slow_open_failed={failed}")


if __name__ == "__main__":
    main()
