"""Durability of what the collector acknowledged: many clients submit
random checksums straight to `kelvra-collector serve` (as the shipped unit
starts it, on a free loopback port and a temporary database); the process is
killed with SIGKILL in the middle of the load, several times over. Every
checksum that got a 200 with a receipt must be in `export` after a restart,
with the same receipt and time, and SQLite's integrity check must pass
after each kill."""

import collections
import datetime
import http.client
import json
import os
import random
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import unit_fixture as cf  # noqa: E402

CLIENTS = 32
ROUNDS = 3
# Each round: the load runs for a random time in this range before the kill.
LOAD_SECONDS = (0.5, 1.5)
# Bounds of one client within one round, whatever the server does.
REQUESTS_PER_CLIENT = 2000
ROUND_LIMIT_SECONDS = 20.0

ACCEPTED = re.compile(r"Przyjęto: ([0-9a-f]{64}), (" + cf.TIME + r") UTC, potwierdzenie ("
                      + cf.RECEIPT + r")")


class Client(threading.Thread):
    """Submits fresh random checksums over one keep-alive connection until
    told to stop, the server goes away, or its bounds are reached. Records
    every acknowledged checksum with its time and receipt."""

    def __init__(self, port, stop, killed):
        super().__init__(daemon=True)
        self.port = port
        self.stop = stop
        self.killed = killed
        self.acked = {}            # sha256 -> (time text, receipt)
        self.statuses = collections.Counter()
        self.problems = []         # anything but a 200 receipt or a 503 before the kill

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=cf.WAIT)
        deadline = time.monotonic() + ROUND_LIMIT_SECONDS
        try:
            for _ in range(REQUESTS_PER_CLIENT):
                if self.stop.is_set() or time.monotonic() > deadline:
                    return
                sha = secrets.token_hex(32)
                try:
                    conn.request("POST", "/", body=json.dumps({"sha256": sha}),
                                 headers={"Content-Type": "application/json"})
                    resp = conn.getresponse()
                    body = resp.read().decode("utf-8", "replace")
                except (OSError, http.client.HTTPException) as e:
                    if not self.killed.is_set():
                        self.problems.append(f"{type(e).__name__}: {e} before the kill")
                    return
                self.statuses[resp.status] += 1
                m = ACCEPTED.fullmatch(body)
                if resp.status == 200 and m and m[1] == sha:
                    self.acked[sha] = (m[2], m[3])
                elif resp.status != 503:
                    self.problems.append(f"{resp.status} {body!r}")
        finally:
            conn.close()


class KillTest(unittest.TestCase):

    def setUp(self):
        if not os.environ.get("KELVRA_COLLECTOR") or not os.environ.get("KELVRA_COLLECTOR_UNIT"):
            raise RuntimeError("KELVRA_COLLECTOR and KELVRA_COLLECTOR_UNIT must be set "
                               "(run through ctest)")
        if shutil.which("sqlite3") is None:
            raise AssertionError("sqlite3 not found (Debian package sqlite3)")
        self.dir = tempfile.mkdtemp(prefix="kelvra-kill-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.deadline = cf.deadline_text(cf.utc_now() + datetime.timedelta(days=365))

    def start(self):
        # Every submission comes from 127.0.0.1: no limit per address.
        collector = cf.Collector(self.dir, deadline=self.deadline,
                                 listen=f"127.0.0.1:{cf.free_port()}",
                                 extra=("--max-new-per-address", "0"))
        self.addCleanup(collector.kill)
        return collector.start()

    def integrity(self, database):
        done = subprocess.run(["sqlite3", database, "PRAGMA integrity_check"],
                              capture_output=True, text=True, timeout=cf.WAIT)
        self.assertEqual((done.returncode, done.stdout), (0, "ok\n"), done.stderr)

    def test_acknowledged_checksums_survive_sigkill(self):
        acked = {}
        figures = []
        for _ in range(ROUNDS):
            collector = self.start()
            stop, killed = threading.Event(), threading.Event()
            clients = [Client(collector.port, stop, killed) for _ in range(CLIENTS)]
            started = time.monotonic()
            for c in clients:
                c.start()
            time.sleep(random.uniform(*LOAD_SECONDS))
            killed.set()
            collector.proc.kill()
            collector.proc.wait(timeout=cf.WAIT)
            elapsed = time.monotonic() - started
            stop.set()
            for c in clients:
                c.join(timeout=cf.WAIT)
                self.assertFalse(c.is_alive(), "a client hangs after the kill")
            problems = [p for c in clients for p in c.problems]
            self.assertEqual(problems, [], problems[:5])
            round_acked = {}
            for c in clients:
                round_acked.update(c.acked)
            self.assertTrue(round_acked, "no submission was acknowledged before the kill")
            statuses = sum((c.statuses for c in clients), collections.Counter())
            figures.append(f"{len(round_acked)} acknowledged in {elapsed:.2f} s "
                           f"({dict(statuses)})")
            acked.update(round_acked)
            self.integrity(collector.database)

        collector = self.start()
        rows = {row["sha256"]: row for row in cf.export(collector.database)}
        missing = [sha for sha in acked if sha not in rows]
        self.assertEqual(missing, [], f"{len(missing)} acknowledged checksums are lost")
        for sha, (when, code) in acked.items():
            row = rows[sha]
            self.assertEqual((row["receipt"], row["late"]), (code, "0"), row)
            self.assertTrue(row["received_at"].startswith(when.replace(" ", "T") + "."), row)
        receipts = [row["receipt"] for row in rows.values()]
        self.assertEqual(len(set(receipts)), len(receipts), "a receipt is given twice")

        # After the restart the collector still answers with the first arrival.
        for sha in random.sample(sorted(acked), min(20, len(acked))):
            status, _, body = cf.http_request(
                collector.port, "POST", "/", body=json.dumps({"sha256": sha}),
                headers={"Content-Type": "application/json"})
            when, code = acked[sha]
            self.assertEqual((status, body.decode()),
                             (200, f"Przyjęto wcześniej: {sha}, {when} UTC, potwierdzenie {code}"))
        self.assertEqual(collector.stop(), 0)
        self.integrity(collector.database)
        print(f"\n{CLIENTS} clients, {ROUNDS} SIGKILLs: " + "; ".join(figures)
              + f"; {len(acked)} acknowledged, {len(rows)} rows after restart, none lost",
              file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
