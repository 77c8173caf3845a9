#!/usr/bin/env python3
"""Keeps the end-to-end tests' network fixture running for the benchmarks.

Makes a throwaway CA and a certificate for the collection server's host,
then starts three loopback CONNECT proxies that end the TLS themselves and
play the collection server (tests/fixtures/netfixture.py):

  ok         POST / gets 200 at once
  redirects  POST / goes through five redirects on the same host
             (301, 302, 303, 307, 308), then 200
  slow       POST / gets its reply only after HOLD_SECONDS, longer than the
             program's 30-second time limit

It prints one NAME=value line each (PROXY_OK, PROXY_REDIRECTS, PROXY_SLOW,
CA_FILE), then READY=1, and stays up until SIGTERM or SIGINT, or until
--lifetime seconds have passed. On SIGUSR1 it writes what each proxy has
seen so far (TCP connections, CONNECTs, TLS handshakes, requests) as JSON
to --stats.

Everything listens on 127.0.0.1 only.
"""

import argparse
import json
import os
import signal
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))

from netfixture import ProxyServer, Response, TestPKI, redirect, server_endpoint  # noqa: E402

# Longer than the program's time limit, so that the client gives up first.
HOLD_SECONDS = 40.0


class NoDelayProxy(ProxyServer):
    """The tests' proxy with Nagle's algorithm off on every accepted
    connection, as HTTPS servers have it. Otherwise a reply written right
    after the TLS session tickets waits for the client's delayed ACK, some
    40 ms that would hide in both sides of every comparison."""

    def _serve_connection(self, sock, conn):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super()._serve_connection(sock, conn)


def start_proxies(pki, url):
    ok = NoDelayProxy(pki.leaf)
    ok.route("/", Response(200, b"przyjeto"))

    chain = NoDelayProxy(pki.leaf)
    chain.route("/", redirect(301, "/r1"))
    chain.route("/r1", redirect(302, url.rstrip("/") + "/r2"))  # absolute, same host
    chain.route("/r2", redirect(303, "/r3"))
    chain.route("/r3", redirect(307, "/r4"))
    chain.route("/r4", redirect(308, "/r5"))
    chain.route("/r5", Response(200, b"przyjeto po 5 przekierowaniach"))

    slow = NoDelayProxy(pki.leaf)
    slow.route("/", Response(200, b"za pozno", head_delay=HOLD_SECONDS))
    return {"ok": ok, "redirects": chain, "slow": slow}


def write_stats(proxies, path):
    stats = {}
    for name, proxy in proxies.items():
        connections, connects, handshakes, requests = proxy.snapshot()
        stats[name] = {
            "connections": connections,
            "connects": len(connects),
            "handshakes": len(handshakes),
            "handshakes_completed": sum(1 for h in handshakes if h.completed),
            "requests": len(requests),
            "request_lines": [r.request_line for r in requests],
            "errors": list(proxy.errors),
        }
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(stats, f, indent=1)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", required=True,
                        help="the collection server's URL the program was built with")
    parser.add_argument("--stats", required=True, help="where SIGUSR1 writes the counts")
    parser.add_argument("--lifetime", type=float, default=900.0,
                        help="seconds after which the fixture stops by itself")
    args = parser.parse_args()

    host, _, _ = server_endpoint(args.url)
    dump = threading.Event()
    stop = threading.Event()
    signal.signal(signal.SIGUSR1, lambda *_: dump.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    pki = TestPKI(host)
    proxies = {}
    try:
        proxies = start_proxies(pki, args.url)
        for name, proxy in proxies.items():
            print(f"PROXY_{name.upper()}={proxy.url}")
        print(f"CA_FILE={pki.ca.cert}")
        print("READY=1", flush=True)

        end = time.monotonic() + args.lifetime
        while not stop.is_set() and time.monotonic() < end:
            if dump.wait(0.2):
                dump.clear()
                write_stats(proxies, args.stats)
    finally:
        for proxy in proxies.values():
            proxy.close()
        pki.cleanup()


if __name__ == "__main__":
    main()
