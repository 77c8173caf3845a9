#!/usr/bin/env python3
"""Clients that misbehave towards the collector, all at once, from one thread:

- slow:   send a valid request head one byte a second;
- huge:   announce a body of 1 GB (Content-Length: 1073741824) and wait;
- vanish: send half a request head, then close (every other one with a
          reset instead of a FIN) and come back half a second later;
- silent: open a connection and say nothing.

Every connection the server drops is opened again, so the pressure lasts as
long as the run. For each kind it records how long each connection lived
before the server dropped it, the status lines the server sent, and the age
of the connections still open at the end: what the fault tests assert on
and what the benchmark reports.

    collector_bad_clients.py --port PORT --seconds S [--slow 200 --huge 50 ...]

prints the outcome as one JSON object. The fault tests import BadClients.
"""

import argparse
import errno
import json
import selectors
import socket
import struct
import sys
import time

HEAD = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        b"Content-Length: 77\r\n\r\n")
HUGE_HEAD = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             b"Content-Length: 1073741824\r\n\r\n")
KINDS = ("slow", "huge", "vanish", "silent")


class _Conn:
    def __init__(self, kind, sock, now):
        self.kind = kind
        self.sock = sock
        self.opened = now
        self.sent = 0           # bytes of the head sent so far (slow, vanish)
        self.next_send = now    # when the next byte goes (slow)
        self.received = b""
        self.parsed = 0         # how much of `received` has been looked at


class BadClients:
    """Keeps the given number of bad connections of each kind open against
    127.0.0.1:port until run() has lasted `seconds`."""

    def __init__(self, port, slow=200, huge=50, vanish=50, silent=50):
        self.port = port
        self.wanted = {"slow": slow, "huge": huge, "vanish": vanish, "silent": silent}
        self.selector = selectors.DefaultSelector()
        self.conns = set()
        self.reopen_at = []     # (time, kind): connections to open again
        self.stats = {kind: {"opened": 0, "refused": 0, "dropped": 0, "lifetimes": [],
                             "statuses": {}, "vanished": 0} for kind in KINDS}

    # -- connections -----------------------------------------------------------

    def _open(self, kind, now):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(2.0)
        try:
            sock.connect(("127.0.0.1", self.port))
        except OSError:
            sock.close()
            self.stats[kind]["refused"] += 1
            self.reopen_at.append((now + 0.5, kind))
            return
        sock.setblocking(False)
        conn = _Conn(kind, sock, now)
        self.conns.add(conn)
        self.selector.register(sock, selectors.EVENT_READ, conn)
        self.stats[kind]["opened"] += 1
        if kind == "huge":
            self._send(conn, HUGE_HEAD, now)
        elif kind == "vanish":
            self._send(conn, HEAD[:len(HEAD) // 2], now)

    def _close(self, conn, now, dropped_by_server):
        self.selector.unregister(conn.sock)
        conn.sock.close()
        self.conns.discard(conn)
        stats = self.stats[conn.kind]
        if dropped_by_server:
            stats["dropped"] += 1
            stats["lifetimes"].append(now - conn.opened)
        # A refused or vanished client comes back after half a second; one
        # dropped for its slowness or silence at once.
        delay = 0.5 if conn.kind in ("huge", "vanish") else 0.0
        self.reopen_at.append((now + delay, conn.kind))

    def _note_statuses(self, conn):
        """Counts the status of each complete status line received (the
        replies carry short bodies; a status line is all that is looked at)."""
        while b"\r\n" in conn.received[conn.parsed:]:
            end = conn.received.index(b"\r\n", conn.parsed)
            line = conn.received[conn.parsed:end]
            conn.parsed = end + 2
            if line.startswith(b"HTTP/"):
                fields = line.split(b" ")
                status = fields[1].decode("ascii", "replace") if len(fields) > 1 else "?"
                statuses = self.stats[conn.kind]["statuses"]
                statuses[status] = statuses.get(status, 0) + 1

    def _send(self, conn, data, now):
        try:
            conn.sock.send(data)
        except BlockingIOError:
            pass
        except OSError:
            self._close(conn, now, dropped_by_server=True)

    def _vanish(self, conn, now):
        if self.stats["vanish"]["vanished"] % 2:
            # A reset instead of an orderly close.
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.stats["vanish"]["vanished"] += 1
        self._close(conn, now, dropped_by_server=False)

    # -- the run -------------------------------------------------------------

    def run(self, seconds):
        start = time.monotonic()
        for kind in KINDS:
            for _ in range(self.wanted[kind]):
                self._open(kind, time.monotonic())
        end = start + seconds
        while True:
            now = time.monotonic()
            if now >= end:
                break
            due = [k for t, k in self.reopen_at if t <= now]
            self.reopen_at = [(t, k) for t, k in self.reopen_at if t > now]
            for kind in due:
                self._open(kind, now)
            for conn in list(self.conns):
                if conn.kind == "slow" and conn.next_send <= now and conn.sent < len(HEAD):
                    conn.next_send = now + 1.0
                    conn.sent += 1
                    self._send(conn, HEAD[conn.sent - 1:conn.sent], now)
                elif conn.kind == "vanish" and now - conn.opened >= 0.2:
                    self._vanish(conn, now)
            for key, _ in self.selector.select(timeout=0.05):
                conn = key.data
                try:
                    data = conn.sock.recv(65536)
                except BlockingIOError:
                    continue
                except OSError as e:
                    if e.errno not in (errno.ECONNRESET, errno.EPIPE):
                        raise
                    data = b""
                if data:
                    conn.received += data
                    self._note_statuses(conn)
                else:
                    self._close(conn, time.monotonic(), dropped_by_server=True)
        now = time.monotonic()
        ages = {kind: [] for kind in KINDS}
        for conn in list(self.conns):
            ages[conn.kind].append(now - conn.opened)
            self.selector.unregister(conn.sock)
            conn.sock.close()
        self.conns.clear()
        return self._outcome(ages)

    def _outcome(self, ages):
        outcome = {}
        for kind in KINDS:
            s = self.stats[kind]
            lifetimes = sorted(s["lifetimes"])
            outcome[kind] = {
                "opened": s["opened"],
                "refused": s["refused"],
                "dropped": s["dropped"],
                "statuses": s["statuses"],
                "longest_life": lifetimes[-1] if lifetimes else None,
                "shortest_life": lifetimes[0] if lifetimes else None,
                "open_at_end": len(ages[kind]),
                "oldest_open_at_end": max(ages[kind]) if ages[kind] else None,
            }
        return outcome


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--seconds", type=float, required=True)
    for kind, default in (("slow", 200), ("huge", 50), ("vanish", 50), ("silent", 50)):
        parser.add_argument("--" + kind, type=int, default=default)
    args = parser.parse_args()
    clients = BadClients(args.port, args.slow, args.huge, args.vanish, args.silent)
    json.dump(clients.run(args.seconds), sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
