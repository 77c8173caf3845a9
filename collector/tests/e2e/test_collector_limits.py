#!/usr/bin/env python3
"""The collector under what would stall it: a log nobody reads, connections
that never say anything, a small limit of open files, one address sending
new checksums without end. In each case good clients are still answered.
"""

import os
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import shutil
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import (BINARY, PLAIN, TIMEOUT, CollectorTest, Connection,  # noqa: E402
                           checksum_body, env, get, other_sum, post)

# The server's limit for the first request on a new connection (ServerConfig
# in collector/server/http_server.h), and how much later a drop may be seen.
FIRST_REQUEST_TIMEOUT = 5.0
# Requests sent while nobody reads the log.
REQUESTS = 20000
MARGIN = 3.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class UnreadLogTest(unittest.TestCase):
    """Standard error is a pipe whose reader does not read."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelvra-collector-e2e-")
        self.read_end, write_end = os.pipe()
        self.port = free_port()
        self.proc = subprocess.Popen(
            [BINARY, "serve", "--database", os.path.join(self.dir, "c.db"),
             "--listen", "127.0.0.1:%d" % self.port, "--deadline", "31.12.2099"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=write_end, env=env())
        os.close(write_end)
        self.addCleanup(self.cleanUp)
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                self.conn = Connection(self.port)
                break
            except ConnectionRefusedError:
                self.assertLess(time.monotonic(), deadline, "the server never listened")
                time.sleep(0.05)

    def cleanUp(self):
        self.conn.sock.close()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(TIMEOUT)
        os.close(self.read_end)
        shutil.rmtree(self.dir, ignore_errors=True)

    def serve_many(self):
        # One log line per request: far more than the pipe (64 KiB) and the
        # server's queue of log lines (256 KiB) hold.
        for i in range(REQUESTS):
            raw = post(checksum_body(other_sum(i))) if i % 20 == 0 else get("/healthz")
            self.conn.send(raw)
            r = self.conn.response()  # a stalled server fails here after TIMEOUT s
            self.assertEqual(r.status, 200, (i, r))

    def test_every_request_is_answered_and_the_loss_is_told(self):
        self.serve_many()
        # The reader wakes up: the log says how many lines it lost.
        log = b""
        deadline = time.monotonic() + TIMEOUT
        while not re.search(rb"kelvra-collector: (\d+) log lines dropped", log):
            self.assertLess(time.monotonic(), deadline, log[-2000:])
            if select.select([self.read_end], [], [], 0.5)[0]:
                log += os.read(self.read_end, 1 << 20)
        reports = re.findall(rb"kelvra-collector: (\d+) log lines dropped", log)
        dropped = sum(int(n) for n in reports)
        # Request lines only: the start-up lines (the address, the clock's
        # state) are no requests.
        written = len(re.findall(rb"(?m)^[A-Z]+ /\S* \d{3} [0-9.]+ms ", log))
        self.assertEqual(dropped + written, REQUESTS, log[-2000:])
        self.assertGreater(dropped, 0)
        # Read on while it stops, so the last lines can be written.
        self.proc.send_signal(signal.SIGTERM)
        drain = threading.Thread(target=lambda: os.read(self.read_end, 1 << 20), daemon=True)
        drain.start()
        self.assertEqual(self.proc.wait(TIMEOUT), 0)

    def test_sigterm_ends_the_server_though_its_log_is_full(self):
        self.serve_many()
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(TIMEOUT), 0)


class SilentConnectionTest(CollectorTest):
    def test_silent_connections_are_dropped_at_the_first_request_limit(self):
        server = self.start()
        # A connection that has carried a request, then idles.
        kept = server.connect()
        kept.send(get("/healthz"))
        self.assertEqual(kept.response().text, "ok")
        opened = time.monotonic()
        silent = [server.connect() for _ in range(300)]
        # Good clients are served beside them.
        for i in range(5):
            self.assertEqual(server.request(post(checksum_body(other_sum(i)))).status, 200)
        waiting = {c.sock: c for c in silent}
        deadline = opened + FIRST_REQUEST_TIMEOUT + MARGIN
        while waiting and time.monotonic() < deadline:
            for sock in select.select(list(waiting), [], [], 0.5)[0]:
                try:
                    self.assertEqual(sock.recv(1), b"")  # closed, with no reply
                except ConnectionResetError:
                    pass
                self.assertGreater(time.monotonic() - opened, FIRST_REQUEST_TIMEOUT - 1)
                del waiting[sock]
        self.assertEqual(len(waiting), 0, "silent connections outlived the first-request limit")
        for c in silent:
            c.sock.close()
        # The connection that had carried a request waits longer, for its next one.
        kept.send(get("/healthz"))
        self.assertEqual(kept.response().text, "ok")
        kept.sock.close()
        self.assertEqual(server.terminate(), 0)


class OpenFilesTest(CollectorTest):
    def test_small_open_files_limit_still_serves(self):
        def forty_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))

        # Two loops, whatever the machine's CPUs: each loop beyond five
        # keeps files of its own, which the figure below leaves out.
        server = self.start("--threads", "2", preexec_fn=forty_files)
        server.wait_for_line(r"at most 8 connections")
        # Silent connections fill every place; a good client waits in the
        # listen queue only until they are dropped.
        silent = [server.connect() for _ in range(12)]
        try:
            with Connection(server.port, timeout=3 * FIRST_REQUEST_TIMEOUT) as good:
                good.send(post(checksum_body(other_sum(1))))
                self.assertEqual(good.response().status, 200)
        finally:
            for c in silent:
                c.sock.close()
        self.assertEqual(server.terminate(), 0)
        self.assertEqual([line for line in server.log() if "accept" in line], [])

    def test_event_loops_the_open_files_cannot_hold_are_refused_at_start(self):
        def sixty_four_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

        # Twenty loops need more than 64 files before any connection: one
        # line, status 1, nothing served.
        done = subprocess.run(
            [BINARY, "serve", "--database", os.path.join(self.dir, "refused.db"),
             "--listen", "127.0.0.1:0", "--deadline", "31.12.2099", "--threads", "20"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT, env=env(),
            preexec_fn=sixty_four_files)
        lines = done.stderr.decode().splitlines()
        self.assertEqual((done.returncode, len(lines)), (1, 1), lines)
        self.assertRegex(lines[0], r"^kelvra-collector: 20 event loops \(--threads\) need \d+ "
                                   r"open files before any connection, more than the limit of 64")
        # As many as the limit holds: every loop's files exist from the
        # start, and connections handed to each loop in turn are answered.
        loops = 14
        server = self.start("--threads", str(loops), preexec_fn=sixty_four_files)
        server.wait_for_line(r"at most \d+ connections, %d event loops" % loops)
        for _ in range(3 * loops):
            with Connection(server.port) as c:
                c.send(get("/healthz"))
                self.assertEqual(c.response().text, "ok")
        self.assertEqual(server.terminate(), 0)
        self.assertEqual([line for line in server.log()
                          if "accept" in line or "Too many open files" in line], [])

    def test_running_out_of_files_pauses_accepting_and_logs_once(self):
        server = self.start()
        self.assertEqual(server.request(get("/healthz")).text, "ok")
        # The limit shrinks under the running server to a few files more
        # than it holds: accepting fails for want of descriptors.
        in_use = len(os.listdir("/proc/%d/fd" % server.proc.pid))
        resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE, (in_use + 4, in_use + 4))
        held = []
        try:
            for _ in range(20):
                held.append(server.connect())
            server.wait_for_line(r"^accept: Too many open files \(pausing\)$")
            # Some more failed attempts while the limit holds.
            for c in held[:2]:
                c.send(get("/healthz"))
                self.assertEqual(c.response().text, "ok")
            time.sleep(1.5)
        finally:
            for c in held:
                c.sock.close()
        self.assertEqual(server.request(get("/healthz")).text, "ok")
        line = server.wait_for_line(r"^accept: resumed after \d+ attempts failed")
        self.assertGreaterEqual(int(re.search(r"after (\d+)", line).group(1)), 2, line)
        self.assertEqual(len([x for x in server.log() if "Too many open files" in x]), 1,
                         server.log())
        self.assertEqual(server.terminate(), 0)


class NewChecksumsPerAddressTest(CollectorTest):
    """--max-new-per-address: one address cannot store more new checksums
    than the limit, across a restart, while its repeats still get their
    receipts and other addresses go on."""

    OVER_LIMIT = ("Przekroczono limit nowych sum kontrolnych z tego adresu; tej sumy "
                  "kontrolnej nie zapisano, zgłoś to organizatorom")

    def submit(self, server, n, address):
        forwarded = b"X-Forwarded-For: " + address.encode() + b"\r\n"
        return server.request(post(checksum_body(other_sum(n)), extra=forwarded))

    def start_limited(self):
        server = self.start("--trusted-proxy", "127.0.0.1", "--max-new-per-address", "3",
                            "--metrics-listen", "127.0.0.1:0")
        line = server.wait_for_line(r"metrics and status page on http://127\.0\.0\.1:(\d+)/")
        server.metrics_port = int(re.search(r":(\d+)/", line).group(1))
        return server

    def refused_metric(self, server):
        with Connection(server.metrics_port) as c:
            c.send(get("/metrics"))
            text = c.response().text
        return int(re.search(r"^kelvra_collector_refused_over_address_limit_total (\d+)$",
                             text, re.M).group(1))

    def test_limit_per_address_holds_across_a_restart(self):
        school, other = "203.0.113.5", "2001:db8::7"
        server = self.start_limited()
        # (checksum, address, status, how the text begins): repeats do not
        # count, the fourth new one is refused, a repeat past the limit
        # still gets its receipt.
        steps = [(1, school, 200, "Przyjęto: "), (1, school, 200, "Przyjęto wcześniej: "),
                 (2, school, 200, "Przyjęto: "), (3, school, 200, "Przyjęto: "),
                 (4, school, 429, self.OVER_LIMIT), (1, school, 200, "Przyjęto wcześniej: "),
                 (5, school, 429, self.OVER_LIMIT), (4, other, 200, "Przyjęto: ")]
        receipts = {}
        for n, address, status, begins in steps:
            r = self.submit(server, n, address)
            self.assertEqual((r.status, r.headers.get("content-type")), (status, PLAIN), r)
            self.assertTrue(r.text.startswith(begins), r)
            if status == 429:
                self.assertEqual(r.text, self.OVER_LIMIT)
                self.assertNotIn("retry-after", r.headers)
            else:
                receipts.setdefault(n, r.text[-9:])
                self.assertEqual(r.text[-9:], receipts[n], r)
        self.assertEqual(self.refused_metric(server), 2)
        self.assertEqual(server.terminate(), 0)  # its log complete
        told = [line for line in server.log() if "--max-new-per-address" in line]
        self.assertEqual(len(told), 1, told)
        self.assertIn(school, told[0])

        # A new start counts the stored rows again.
        server = self.start_limited()
        for n, address, status in [(6, school, 429), (2, school, 200), (7, other, 200),
                                   (8, other, 200), (9, other, 429)]:
            self.assertEqual(self.submit(server, n, address).status, status, (n, address))
        self.assertEqual(server.terminate(), 0)
        by_address = {}
        for row in self.export():
            by_address.setdefault(row["remote_addr"], set()).add(row["sha256"])
        self.assertEqual(by_address, {school: {other_sum(n) for n in (1, 2, 3)},
                                      other: {other_sum(n) for n in (4, 7, 8)}})

    def test_a_burst_from_one_address_stores_no_more_than_the_limit(self):
        # Every request is sent before any is answered: the places are taken
        # before the commits, so no more than the limit get through.
        server = self.start_limited()
        forwarded = b"X-Forwarded-For: 198.51.100.20\r\n"
        conns = [server.connect() for _ in range(30)]
        try:
            for i, c in enumerate(conns):
                c.send(post(checksum_body(other_sum(100 + i)), extra=forwarded))
            statuses = sorted(c.response().status for c in conns)
        finally:
            for c in conns:
                c.sock.close()
        self.assertEqual(statuses, [200] * 3 + [429] * 27)
        self.assertEqual(server.terminate(), 0)
        self.assertEqual(len(self.export()), 3)


if __name__ == "__main__":
    unittest.main()
