"""Faults around kelvra-collector serve, with the built collector on loopback:

- SIGTERM while clients submit: every request the server read gets its
  answer and its row, nothing else is stored, exit status 0 within 5 s;
- the disk fills up (the database on a small tmpfs in a private mount
  namespace): 503 with Retry-After and never a receipt for a row not stored;
  once space is freed, receipts again from the same process; the database
  passes PRAGMA integrity_check;
- bad clients (slow headers, 1 GB bodies announced, vanishing and silent
  connections) beside good ones: every good submission is accepted and
  stored, memory stays bounded, the bad connections are dropped within the
  server's time limits and nothing crashes;
- a database file that is garbage or from a newer schema: one clear line,
  exit status 1, the file byte for byte as it was.

Speed is not asserted here; bench/collector/run.sh measures it.
"""

import concurrent.futures
import csv
import errno
import hashlib
import http.client
import io
import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import e2e_common
from collector_bad_clients import BadClients

COLLECTOR = os.environ.get("KELVRA_COLLECTOR", "")
# A deadline far ahead: every new checksum is accepted in time.
DEADLINE = "31.12.2099"
# The server's time limits (ServerConfig in collector/server/http_server.h): a
# request must be complete this many seconds after its first byte; a
# connection waits this long for a request's first byte.
REQUEST_TIMEOUT = 5.0
IDLE_TIMEOUT = 30.0
# How much later than its limit a drop may be seen on a loaded machine.
MARGIN = 5.0

ACCEPTED = "Przyjęto: "


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def new_checksum(rng=random):
    return "%064x" % rng.getrandbits(256)


def body_of(checksum):
    return json.dumps({"sha256": checksum}).encode()


class Collector:
    """`kelvra-collector serve` on a free loopback port; its log goes to a
    file beside the database. `prefix` runs it through another command
    (nsenter into a mount namespace)."""

    def __init__(self, database, prefix=(), env=None):
        self.database = database
        self.port = free_port()
        self.log_path = database + ".log"
        self.log = open(self.log_path, "wb")
        self.prefix = list(prefix)
        self.proc = subprocess.Popen(
            # Every client comes from 127.0.0.1: no limit per address.
            self.prefix + [COLLECTOR, "serve", "--database", database,
                           "--listen", f"127.0.0.1:{self.port}", "--deadline", DEADLINE,
                           "--max-new-per-address", "0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log,
            env=e2e_common.base_env(env))
        self._wait_ready()

    def _wait_ready(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"the collector exited with {self.proc.returncode}: "
                                     f"{self.log_text()}")
            try:
                if self.get("/healthz")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError("the collector did not answer /healthz in time")

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")[-4000:]

    def connection(self, timeout=30):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def get(self, path):
        conn = self.connection(timeout=5)
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def memory_kib(self, field):
        """VmRSS or VmHWM of the running server, in KiB."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise AssertionError(f"no {field} in /proc/{self.proc.pid}/status")

    def stop(self, timeout=30):
        """SIGTERM; returns (exit status, seconds until it exited)."""
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"no exit {timeout} s after SIGTERM")
        self.log.close()
        return status, time.monotonic() - start

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()

    def export(self):
        """The rows of `export` as dicts, in order of arrival."""
        result = subprocess.run(self.prefix + [COLLECTOR, "export", "--database", self.database],
                                capture_output=True, timeout=60, env=e2e_common.base_env())
        if result.returncode != 0:
            raise AssertionError(f"export failed: {result.stderr.decode(errors='replace')}")
        return list(csv.DictReader(io.StringIO(result.stdout.decode())))


def submit(conn, checksum):
    """One submission on `conn`: (status, headers, text)."""
    conn.request("POST", "/", body=body_of(checksum),
                 headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    return resp.status, dict(resp.getheaders()), resp.read().decode("utf-8", "replace")


def submit_once(port, checksum):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        return submit(conn, checksum)
    finally:
        conn.close()


class CollectorFaults(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not COLLECTOR:
            raise unittest.SkipTest("KELVRA_COLLECTOR is not set")

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelvra-faults-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def start(self, **kwargs):
        collector = Collector(os.path.join(self.dir, "submissions.db"), **kwargs)
        self.addCleanup(collector.kill)
        return collector

    def assertStoredExactly(self, rows, checksums):
        stored = [row["sha256"] for row in rows]
        self.assertEqual(len(stored), len(set(stored)), "a checksum stored twice")
        self.assertEqual(set(stored), set(checksums))

    # -- SIGTERM ---------------------------------------------------------------

    def test_sigterm_under_load_answers_and_stores_everything_read(self):
        # The race between a request's last bytes and the signal is narrow:
        # three rounds, each on a new database.
        for round in range(3):
            with self.subTest(round=round):
                self.stop_under_load(f"round{round}.db")

    def stop_under_load(self, name):
        collector = Collector(os.path.join(self.dir, name))
        self.addCleanup(collector.kill)
        answered = {}       # checksum -> (status, headers, text)
        lock = threading.Lock()
        enough = threading.Event()

        def client(seed):
            rng = random.Random(seed)
            conn = collector.connection()
            while True:
                checksum = new_checksum(rng)
                try:
                    outcome = submit(conn, checksum)
                except (OSError, http.client.HTTPException):
                    return  # the server closed the connection or is gone
                with lock:
                    answered[checksum] = outcome
                    if len(answered) >= 300:
                        enough.set()

        threads = [threading.Thread(target=client, args=(f"{name}{i}",)) for i in range(24)]
        for t in threads:
            t.start()
        self.assertTrue(enough.wait(120), "the load did not get going")
        status, seconds = collector.stop()
        for t in threads:
            t.join(60)
            self.assertFalse(t.is_alive(), "a client still waits after the server exited")

        self.assertEqual(status, 0, collector.log_text())
        self.assertLessEqual(seconds, 5.0 + 2.0, "exit took longer than 5 s after SIGTERM")
        accepted = [c for c, (s, _, text) in answered.items() if s == 200]
        for checksum, (s, headers, text) in answered.items():
            if s == 200:
                self.assertTrue(text.startswith(ACCEPTED + checksum), text)
            else:
                # A request read while stopping may be refused, never half-kept.
                self.assertEqual(s, 503, text)
                self.assertIn("Retry-After", headers)
        # Everything stored got its answer and everything answered is stored:
        # a request the server read was answered, one it did not was not kept.
        self.assertStoredExactly(collector.export(), accepted)
        self.assertGreaterEqual(len(accepted), 300)

    # -- disk full ---------------------------------------------------------

    def test_disk_full_refuses_without_receipts_and_recovers(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs in a mount namespace needs root")
        small = os.path.join(self.dir, "small")
        os.mkdir(small)
        # A process that holds a private mount namespace with a 2 MiB tmpfs
        # on `small`; the collector runs inside it through nsenter, and this
        # test reaches the files through the holder's /proc/PID/root.
        holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs -o size=2m,mode=0700 kelvra-faults "$0" && echo mounted && '
             "exec sleep 600", small],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        def release():
            holder.kill()
            holder.communicate()
        self.addCleanup(release)
        if holder.stdout.readline().strip() != b"mounted":
            holder.wait(10)
            self.skipTest("no private mount namespace here: "
                          + holder.stderr.read().decode(errors="replace"))
        seen = f"/proc/{holder.pid}/root{small}"
        database = os.path.join(small, "submissions.db")
        # Entering a mount namespace moves the root to that namespace's own;
        # -r keeps the holder's, which is this test's, also when the suite
        # runs in a chroot.
        collector = Collector(database,
                              prefix=["nsenter", "-t", str(holder.pid), "-m", "-r", "--"])
        self.addCleanup(collector.kill)
        port = collector.port
        rng = random.Random(7)
        receipts = {}   # checksum -> text of its 200

        def submit_many(checksums):
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                return dict(zip(checksums, pool.map(lambda c: submit_once(port, c), checksums)))

        for checksum, (s, _, text) in submit_many([new_checksum(rng) for _ in range(40)]).items():
            self.assertEqual(s, 200, text)
            receipts[checksum] = text

        # Fill the file system to the last byte.
        filler = os.path.join(seen, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            for size in (65536, 4096, 512, 1):
                try:
                    while True:
                        os.write(fd, b"\0" * size)
                except OSError as e:
                    self.assertEqual(e.errno, errno.ENOSPC)
        finally:
            os.close(fd)
        refused = []
        for _ in range(50):
            for checksum, (s, headers, text) in submit_many(
                    [new_checksum(rng) for _ in range(8)]).items():
                if s == 200:
                    # A commit that still fitted (SQLite reuses pages it has).
                    self.assertTrue(text.startswith(ACCEPTED + checksum), text)
                    receipts[checksum] = text
                else:
                    self.assertEqual(s, 503, text)
                    self.assertRegex(headers.get("Retry-After", ""), r"^[0-9]+$")
                    self.assertNotIn("potwierdzenie", text)
                    refused.append(checksum)
            if len(refused) >= 16:
                break
        self.assertGreaterEqual(len(refused), 16, "the full disk never refused a commit")
        # Every receipt stands for a stored row; nothing refused was kept.
        self.assertStoredExactly(collector.export(), receipts)
        # Once the last commit failed, health says so (until one succeeds).
        for _ in range(20):
            checksum = new_checksum(rng)
            s, _, text = submit_once(port, checksum)
            if s != 200:
                refused.append(checksum)
                break
            receipts[checksum] = text  # a commit that still fitted
        self.assertEqual(s, 503, "the full disk never refused a commit")
        self.assertEqual(collector.get("/healthz")[0], 503)

        # Space again: the same process gives receipts, for the refused
        # checksums too, as first arrivals (nothing of them was kept).
        os.unlink(filler)
        deadline = time.monotonic() + 30
        for checksum in refused:
            while True:
                s, _, text = submit_once(port, checksum)
                if s == 200 or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertEqual(s, 200, text)
            self.assertTrue(text.startswith(ACCEPTED + checksum), text)
            receipts[checksum] = text
        self.assertEqual(collector.get("/healthz")[0], 200, "healthy after a commit succeeded")
        for checksum, (s, _, text) in submit_many([new_checksum(rng) for _ in range(40)]).items():
            self.assertEqual(s, 200, text)
            receipts[checksum] = text

        status, _ = collector.stop()
        self.assertEqual(status, 0, collector.log_text())
        self.assertStoredExactly(collector.export(), receipts)
        # Checked inside the holder's namespace too: SQLite resolves the
        # /proc/PID/root link into a path that does not lead back from a
        # chroot.
        check = subprocess.run(
            collector.prefix + [sys.executable, "-c",
                                "import sqlite3, sys; print(sqlite3.connect(sys.argv[1])"
                                ".execute('PRAGMA integrity_check').fetchall())", database],
            capture_output=True, text=True, timeout=60)
        self.assertEqual((check.returncode, check.stdout), (0, "[('ok',)]\n"), check.stderr)

    # -- bad clients -----------------------------------------------------------

    def test_bad_clients_beside_good_ones(self):
        # AddressSanitizer keeps freed memory in quarantine (256 MiB by
        # default), which would hide what the server itself holds.
        collector = self.start(env={"ASAN_OPTIONS": "verify_asan_link_order=0:quarantine_size_mb=4:"
                                    + os.environ.get("ASAN_OPTIONS", "")})
        port = collector.port
        for i in range(50):
            self.assertEqual(submit_once(port, new_checksum())[0], 200)
        baseline = collector.memory_kib("VmRSS")

        # Long enough that every slow and silent connection outlives the
        # server's limits at least once.
        seconds = max(REQUEST_TIMEOUT, IDLE_TIMEOUT) + MARGIN + 3
        attack = {}
        attacker = threading.Thread(
            target=lambda: attack.update(BadClients(port).run(seconds)))
        attacker.start()
        good = {}
        failures = []
        stop = threading.Event()

        def client(seed):
            rng = random.Random(seed)
            conn = collector.connection()
            while not stop.is_set():
                checksum = new_checksum(rng)
                try:
                    good[checksum] = submit(conn, checksum)
                except (OSError, http.client.HTTPException) as e:
                    failures.append(f"{checksum}: {e!r}")
                    conn.close()
                    conn = collector.connection()
                time.sleep(0.01)
            conn.close()

        clients = [threading.Thread(target=client, args=(i,)) for i in range(4)]
        for t in clients:
            t.start()
        peak = baseline
        while attacker.is_alive():
            self.assertIsNone(collector.proc.poll(), "the collector died: " + collector.log_text())
            peak = max(peak, collector.memory_kib("VmRSS"))
            time.sleep(0.25)
        stop.set()
        for t in clients:
            t.join(60)
        peak = max(peak, collector.memory_kib("VmHWM"))

        # The good clients lost nothing.
        self.assertEqual(failures, [])
        self.assertGreater(len(good), 100)
        for checksum, (s, _, text) in good.items():
            self.assertEqual(s, 200, text)
            self.assertTrue(text.startswith(ACCEPTED + checksum), text)

        # The bad ones were dropped within the limits.
        report = json.dumps(attack, indent=1)
        for kind, limit in (("slow", REQUEST_TIMEOUT), ("silent", max(REQUEST_TIMEOUT, IDLE_TIMEOUT))):
            self.assertGreaterEqual(attack[kind]["dropped"], attack[kind]["opened"] - attack[kind]["open_at_end"],
                                    report)
            self.assertGreater(attack[kind]["dropped"], 0, report)
            self.assertLessEqual(attack[kind]["longest_life"], limit + MARGIN, report)
            self.assertLessEqual(attack[kind]["oldest_open_at_end"] or 0, limit + MARGIN, report)
        # A body announced over the limit is refused with 413 at once, without
        # waiting for it, and the connection closed.
        huge = attack["huge"]
        self.assertEqual(set(huge["statuses"]), {"413"}, report)
        self.assertGreaterEqual(huge["statuses"]["413"], huge["dropped"], report)
        self.assertGreaterEqual(huge["dropped"], huge["opened"] - huge["open_at_end"], report)
        self.assertLessEqual(huge["longest_life"], MARGIN, report)
        for kind in ("slow", "huge", "vanish", "silent"):
            self.assertEqual(attack[kind]["refused"], 0, report)

        # 350 bad connections held at once cost a few MiB, not a body each.
        self.assertLess(peak - baseline, 64 * 1024,
                        f"VmRSS grew from {baseline} KiB to {peak} KiB")

        status, _ = collector.stop()
        self.assertEqual(status, 0, collector.log_text())
        stored = {row["sha256"] for row in collector.export()}
        self.assertTrue(set(good) <= stored)

    # -- unreadable databases ----------------------------------------------

    def schema_version(self):
        """PRAGMA user_version of a database the collector has just created."""
        collector = Collector(os.path.join(self.dir, "fresh.db"))
        status, _ = collector.stop()
        self.assertEqual(status, 0, collector.log_text())
        with sqlite3.connect(os.path.join(self.dir, "fresh.db")) as db:
            return db.execute("PRAGMA user_version").fetchone()[0]

    def test_unreadable_database_is_refused_and_left_alone(self):
        future = os.path.join(self.dir, "future.db")
        with sqlite3.connect(future) as db:
            db.execute("CREATE TABLE submissions(id INTEGER PRIMARY KEY, sha256 TEXT NOT NULL "
                       "UNIQUE, received_at_ms INTEGER NOT NULL, receipt TEXT NOT NULL UNIQUE, "
                       "late INTEGER NOT NULL, remote_addr TEXT NOT NULL, origin TEXT)")
            db.execute("INSERT INTO submissions VALUES (1, ?, 1763680000000, 'ABCD-EFGH', 0, "
                       "'192.0.2.1', 'x')", ("a" * 64,))
            db.execute(f"PRAGMA user_version = {self.schema_version() + 1}")
        db.close()
        garbage = os.path.join(self.dir, "garbage.db")
        with open(garbage, "wb") as f:
            f.write(random.Random(1).randbytes(16384))
        text = os.path.join(self.dir, "notes.db")
        with open(text, "wb") as f:
            f.write(b"SQLite format 3 is what this line is not\n" * 200)

        for path in (future, garbage, text):
            with self.subTest(os.path.basename(path)):
                with open(path, "rb") as f:
                    before = hashlib.sha256(f.read()).hexdigest()
                mtime = os.stat(path).st_mtime_ns
                result = subprocess.run(
                    [COLLECTOR, "serve", "--database", path, "--listen", f"127.0.0.1:{free_port()}",
                     "--deadline", DEADLINE],
                    capture_output=True, timeout=60, env=e2e_common.base_env())
                err = result.stderr.decode("utf-8", "replace")
                self.assertEqual(result.returncode, 1, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(path, err)
                with open(path, "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(), before)
                self.assertEqual(os.stat(path).st_mtime_ns, mtime)


if __name__ == "__main__":
    unittest.main()
