"""Collectors on a PostgreSQL cluster under Patroni, through failovers.

All parts are real, on loopback ports, started here: one etcd, three Patroni
nodes made from the shipped recipe (collector/deploy/patroni: its timers,
synchronous_mode_strict, the collectors' role and database) with only the
machines' names, ports, directories and passwords replaced, and two
`kelvra-collector serve` on the multi-host URI. PostgreSQL refuses to run as
root, so when the tests run as root Patroni and its servers run as `nobody`
from a directory that user owns, with the recipe's script copied there.

Load comes from client threads that post fresh checksums to both collectors
and record every answer. Then the primary's Patroni and postmaster (with its
backends) are SIGKILLed, as when its machine dies, or a switchover is asked
for; the checks: every checksum answered 200 is in `export` on the new
primary with its receipt, nothing but 503 with Retry-After in between, the
collectors keep running. The gap is measured from the kill to the first 200,
and split at the first commit a probe of the test's own gets through on the
new primary: what remains after it is the collectors' own share.

Both collectors keep the public log with one key. Every checkpoint either
serves before, during and after a failover or switchover is kept, and once
both serve the tree of every stored row, each kept checkpoint must be of that
tree's first entries: the log's order, decided on the primary, survives it.

Each case prints its figures on a line starting "patroni:". A case that
fails prints the end of every log: etcd's, each node's Patroni and
PostgreSQL log, and each collector's. With KELVRA_KEEP_TEST_DIR=1 the
temporary directory, with the logs and the data directories, is kept and
its path printed.
"""

import datetime
import http.client
import json
import os
import re
import secrets
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import unit_fixture as cf  # noqa: E402
import e2e_common  # noqa: E402
import patronifixture  # noqa: E402
from log_fixture import CheckpointWatch, check_one_tree  # noqa: E402
from patronifixture import CLUSTER_WAIT, PSQL, Cluster, free_port, wait_for  # noqa: E402

ACCEPTED = cf.ACCEPTED
ACCEPTED_BEFORE = cf.ACCEPTED_BEFORE



class Collector:
    """`kelvra-collector serve` on the cluster's URI, read from a file;
    `clock_offset` seconds added to its clock by libfaketime; with the
    public log signed by `signing_key` when given."""

    def __init__(self, base, database_file, deadline, clock_offset=None, signing_key=None):
        self.port = free_port()
        self.argv = [cf.COLLECTOR, "serve", "--database-file", database_file,
                     "--listen", f"127.0.0.1:{self.port}", "--deadline", deadline,
                     # The load comes from one address: no limit per address.
                     "--max-new-per-address", "0"]
        if signing_key is not None:
            self.argv += ["--signing-key", signing_key]
        self.env = e2e_common.base_env()
        if clock_offset is not None:
            self.env.update({"LD_PRELOAD": e2e_common.faketime_library(),
                             "FAKETIME": f"{clock_offset:+d}", "FAKETIME_DONT_FAKE_MONOTONIC": "1"})
        self.log_path = os.path.join(base, f"collector-{self.port}.log")
        self.proc = None

    def spawn(self):
        """Starts it and waits until it answers at all."""
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=log, env=self.env)
        wait_for(lambda: self.health() is not None or self.proc.poll() is not None,
                 "a listening collector", timeout=cf.WAIT, step=0.05)
        if self.proc.poll() is not None:
            raise AssertionError(f"the collector exited: {self.log()}")

    def start(self):
        self.spawn()
        wait_for(lambda: self.health() == 200 or self.proc.poll() is not None,
                 "a healthy collector", timeout=cf.WAIT)
        if self.proc.poll() is not None:
            raise AssertionError(f"the collector exited: {self.log()}")
        return self

    def health(self):
        try:
            return cf.http_request(self.port, "GET", "/healthz", timeout=5)[0]
        except OSError:
            return None

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=cf.WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=cf.WAIT)


def collector_load(ports, clients=4, limit=150):
    """Clients posting fresh checksums round the collectors' ports (cf.Load)."""
    return cf.Load(lambda i: http.client.HTTPConnection("127.0.0.1", ports[i % len(ports)],
                                                        timeout=cf.WAIT),
                   clients, limit)


class CommitProbe:
    """Commits a row of its own on the cluster's read-write host again and
    again from a thread; `first_after(t)` is when the first commit that began
    after `t` came back: when the database could take commits again."""

    def __init__(self, uri):
        self.uri = uri
        self.done = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=cf.WAIT * 2)

    def _run(self):
        limit = time.monotonic() + 150
        env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
        env["PGCONNECT_TIMEOUT"] = "2"
        sql = ("CREATE TABLE IF NOT EXISTS probe (at timestamptz);"
               " INSERT INTO probe VALUES (clock_timestamp())")
        while not self._stop.is_set() and time.monotonic() < limit:
            began = time.monotonic()
            try:
                done = subprocess.run([PSQL, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", self.uri,
                                       "-c", sql], capture_output=True, text=True,
                                      timeout=cf.WAIT, env=env)
                # A warning on COMMIT: committed here, perhaps not on the standby.
                if done.returncode == 0 and "WARNING" not in done.stderr:
                    self.done.append((began, time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
            time.sleep(0.05)

    def first_after(self, t):
        ends = [end for began, end in self.done if began >= t]
        return min(ends) if ends else None


class CollectorsOnPatroni(unittest.TestCase):

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cf.require_environment("KELVRA_COLLECTOR")
        missing = patronifixture.available()
        if missing:
            raise RuntimeError(f"missing {missing}: install "
                               "patroni, etcd-server and postgresql-15 (tools/install-deps.sh)")
        cls.dir = tempfile.mkdtemp(prefix="kelvra-patroni-")
        os.chmod(cls.dir, 0o755)  # the cluster's user goes through it
        cls.addClassCleanup(cls.remove_dir)
        cls.collectors = []
        try:
            cls.start_all()
        except BaseException:
            cls.print_logs()
            raise
        cls.pids = [c.proc.pid for c in cls.collectors]

    @classmethod
    def start_all(cls):
        cls.cluster = Cluster(os.path.join(cls.dir, "cluster"))  # started below
        cls.addClassCleanup(cls.cluster.stop)
        cls.credentials = os.path.join(cls.dir, "credentials")
        os.mkdir(cls.credentials, 0o700)
        cls.database_file = os.path.join(cls.credentials, "database")
        with open(cls.database_file, "w") as f:
            f.write(cls.cluster.uri() + "\n")
        # The public log's key, one for both (made by keygen, mode 0600).
        cls.signing_key = os.path.join(cls.credentials, "log.key")
        done = cf.run_collector("keygen", "--signing-key", cls.signing_key, "kelvra-patroni.test/log")
        if done.returncode != 0:
            raise AssertionError(f"keygen failed ({done.returncode}): {done.stderr}")
        if stat.S_IMODE(os.stat(cls.signing_key).st_mode) != 0o600:
            raise AssertionError("keygen made a key others may read")
        cls.verifier = done.stdout.strip()
        # Started before any database exists: serve must wait for it.
        for _ in range(2):
            c = Collector(cls.dir, cls.database_file, "31.12.2099", signing_key=cls.signing_key)
            cls.collectors.append(c)
            cls.addClassCleanup(c.stop)
            c.spawn()
        cls.early_health = [c.health() for c in cls.collectors]
        cls.cluster.start()
        for c in cls.collectors:
            wait_for(lambda c=c: c.health() == 200 or c.proc.poll() is not None,
                     "the collectors to reach the cluster", timeout=CLUSTER_WAIT)

    @classmethod
    def remove_dir(cls):
        if os.environ.get("KELVRA_KEEP_TEST_DIR") == "1":
            print(f"\npatroni: KELVRA_KEEP_TEST_DIR=1: kept {cls.dir}", file=sys.stderr)
        else:
            shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def print_logs(cls, more_collectors=()):
        """The end of every log of the cluster and of the collectors."""
        logs = []
        cluster = getattr(cls, "cluster", None)
        if cluster is not None:
            logs.append(cluster.log_tail())
        logs += [patronifixture.tail(c.log_path, f"collector on port {c.port}")
                 for c in [*cls.collectors, *more_collectors]]
        if logs:
            print("\n" + "\n".join(logs), file=sys.stderr, flush=True)

    def run(self, result=None):
        # A case that fails prints the logs that explain it, while its
        # processes and files are still there.
        result = result or self.defaultTestResult()
        broken = len(result.failures) + len(result.errors)
        self.case_collectors = []
        super().run(result)
        if len(result.failures) + len(result.errors) > broken:
            self.print_logs(self.case_collectors)
        return result

    def setUp(self):
        for c in self.collectors:
            self.assertIsNone(c.proc.poll(), c.log())
        if not self.cluster.settled():
            self.skipTest("an earlier case left the cluster unsettled")

    # -- helpers -------------------------------------------------------------

    def export(self):
        return {r["sha256"]: r for r in cf.export(self.database_file, "--database-file")}

    def check_answers(self, answers, exported):
        """Only 200 with a receipt that export holds, or 503 with
        Retry-After; returns the acknowledged count."""
        for _, _, status, retry_after, text, _ in answers:
            self.assertIn(status, (200, 503), f"{status}: {text}")
            if status == 503:
                self.assertTrue(retry_after and retry_after.isdigit(), text)
        return cf.count_acknowledged(self, answers, exported)

    def under_load(self, disrupt, what):
        """Runs `disrupt` under load and checks what follows; gives (answers,
        disruption time: the time `disrupt` gives, else when it was called,
        the probe, and every checkpoint the collectors served meanwhile)."""
        ports = [c.port for c in self.collectors]
        with CommitProbe(self.cluster.uri()) as probe, CheckpointWatch(ports) as watch:
            with collector_load(ports) as load:
                start = time.monotonic()
                wait_for(lambda: load.count_ok(start) >= 200, "load before the " + what,
                         timeout=cf.WAIT * 2, step=0.05)
                at = time.monotonic()
                at = disrupt() or at
                # Until receipts come again from both collectors, and a little more.
                wait_for(lambda: load.count_ok(at) >= 200 and time.monotonic() - at > 3,
                         f"receipts again after the {what}", timeout=CLUSTER_WAIT, step=0.05)
                load.stop()
            answers = load.snapshot()
        return answers, at, probe, watch.notes()

    def check_log(self, what, exported, earlier):
        """One tree of every stored row on both collectors, and each
        checkpoint served `earlier` of its first entries."""
        ports = [c.port for c in self.collectors]
        _, entries = check_one_tree(self, ports, exported, self.verifier, earlier)
        print(f"patroni: {what}: the public log, {len(entries)} entries, one tree on both "
              f"collectors; {len(earlier)} checkpoints served through it all of it", flush=True)

    def report(self, what, answers, at, until, probe, exported):
        """Checks the answers and prints the figures: the gap from `at` to
        the first receipt for a request sent after the last refusal, the
        longest time without a receipt, the answers that were not 200 among
        those answered from `at` to `until`, and the collectors' share of
        the longest time without a receipt: from the first commit of the
        probe begun in it to the receipt that ended it."""
        acknowledged = self.check_answers(answers, exported)
        last_refused = max((a[0] for a in answers if a[2] != 200), default=at)
        first_ok = min((a[5] for a in answers if a[2] == 200 and a[0] >= max(at, last_refused)),
                       default=None)
        ok_times = sorted(a[5] for a in answers if a[2] == 200 and a[5] >= at)
        ok_times.insert(0, at)
        silent_from, silent_to = max(zip(ok_times, ok_times[1:]), key=lambda p: p[1] - p[0])
        longest = silent_to - silent_from
        ready = probe.first_after(silent_from)
        until = until or first_ok or at
        during = [a for a in answers if at <= a[5] <= until]
        refused = [a for a in during if a[2] != 200]
        waits = [a[5] - a[0] for a in answers]
        gap = first_ok - at if first_ok else float("nan")
        share = (silent_to - ready) if ready else float("nan")
        print(f"\npatroni: {what}: {acknowledged} acknowledged, all exported with their "
              f"receipts; {len(refused)} of {len(during)} answers during it not 200 "
              f"({100.0 * len(refused) / max(1, len(during)):.2f} %), "
              f"{sum(1 for a in answers if a[2] != 200)} in all; gap {gap:.2f} s, longest "
              f"without a receipt {longest:.2f} s, from {silent_from - at:+.2f} s, the database "
              f"took commits again {(ready - silent_from) if ready else float('nan'):.2f} s "
              f"into it; collectors' share "
              f"{share:+.2f} s; longest answer {max(waits):.2f} s", flush=True)
        return gap, share

    # -- tests ---------------------------------------------------------------

    def test_1_started_before_the_database(self):
        # The collectors were started before etcd and Patroni: they answered
        # 503 meanwhile, logged their tries naming the hosts, kept running.
        self.assertEqual(self.early_health, [503, 503])
        for c in self.collectors:
            log = c.log()
            self.assertRegex(log, r"cannot reach the database yet.*127\.0\.0\.1.*127\.0\.0\.1")
            self.assertIn("connected to 127.0.0.1", log)

    def test_2_failover_after_the_primary_dies(self):
        leader = self.cluster.leader()
        self.assertIsNotNone(leader)
        answers, at, probe, notes = self.under_load(lambda: self.cluster.kill_node(leader),
                                                    "failover")
        new_leader = wait_for(self.cluster.leader, "a new leader")
        self.assertNotEqual(new_leader, leader)
        exported = self.export()
        self.report("failover", answers, at, None, probe, exported)
        self.check_log("failover", exported, notes)
        self.assertEqual([c.proc.pid for c in self.collectors], self.pids)
        for c in self.collectors:
            self.assertIsNone(c.proc.poll())

        # A repeat of a checksum acknowledged before the kill gets its receipt.
        before = next(a for a in answers if a[2] == 200 and a[5] < at)
        receipt = ACCEPTED.fullmatch(before[4])[3]
        status, _, body = cf.http_request(self.collectors[1].port, "POST", "/",
                                          body=json.dumps({"sha256": before[1]}).encode(),
                                          headers={"Content-Type": "application/json"})
        m = ACCEPTED_BEFORE.fullmatch(body.decode())
        self.assertEqual(status, 200, body)
        self.assertTrue(m and m[1] == before[1] and m[3] == receipt, body)

        # The killed node comes back as a standby; the next case needs three.
        self.cluster.start_node(leader)
        wait_for(self.cluster.settled, "the old primary back as a standby")

    def test_3_planned_switchover(self):
        leader = self.cluster.leader()
        members = self.cluster.members()
        candidate = next(n for n, (role, _) in members.items() if role == "sync_standby")
        result = {}

        def switch():
            result["done"] = self.cluster.patronictl(
                "switchover", "--leader", leader, "--candidate", candidate, "--force")
            result["until"] = time.monotonic()

        answers, at, probe, notes = self.under_load(switch, "switchover")
        done = result["done"]
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(wait_for(self.cluster.leader, "the candidate to lead"), candidate)
        exported = self.export()
        self.report("switchover", answers, at, result["until"], probe, exported)
        self.check_log("switchover", exported, notes)
        self.assertEqual([c.proc.pid for c in self.collectors], self.pids)
        wait_for(self.cluster.settled, "the old primary back as a standby")

    def test_4_one_clock_for_every_collector(self):
        # A collector whose clock runs past the deadline (tomorrow, UTC) and
        # an hour more: the database's clock says when a checksum arrived,
        # and that it is in time.
        now = datetime.datetime.now(datetime.timezone.utc)
        tomorrow = (now + datetime.timedelta(days=1)).date()
        midnight = datetime.datetime.combine(tomorrow, datetime.time(), datetime.timezone.utc)
        offset = int((midnight - now).total_seconds()) + 3600
        skewed = Collector(self.dir, self.database_file, tomorrow.strftime("%d.%m.%Y"),
                           clock_offset=offset)
        self.addCleanup(skewed.stop)
        self.case_collectors.append(skewed)
        skewed.start()
        sha = secrets.token_hex(32)
        status, _, body = cf.http_request(skewed.port, "POST", "/",
                                          body=json.dumps({"sha256": sha}).encode(),
                                          headers={"Content-Type": "application/json"})
        text = body.decode()
        self.assertEqual(status, 200, text)
        m = ACCEPTED.fullmatch(text)
        self.assertTrue(m, text)
        stamped = datetime.datetime.strptime(m[2], "%Y-%m-%d %H:%M:%S").replace(
            tzinfo=datetime.timezone.utc)
        real = datetime.datetime.now(datetime.timezone.utc)
        self.assertLess(abs((stamped - real).total_seconds()), 10, text)
        row = self.export()[sha]
        self.assertEqual(row["late"], "0", row)
        self.assertIn("warning: PostgreSQL: connected to", skewed.log())
        self.assertRegex(skewed.log(), r"clock is \d+\.\d{3} s ahead of the database's")


if __name__ == "__main__":
    unittest.main()
