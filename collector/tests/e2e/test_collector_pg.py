"""Two collectors sharing one PostgreSQL behind nginx, end to end.

All parts are real and on loopback: a PostgreSQL 15 made by initdb in a
temporary directory (pgfixture), two `kelvra-collector serve` processes
started with the command line of the shipped systemd drop-in for PostgreSQL
(the URI reaches them as a credential file, never on the command line),
nginx with the shipped example site whose upstream names both collectors,
and the contestants' program built for the test host. Load comes from client
threads that post fresh checksums through nginx over TLS and record every
answer; the assertions hold what was acknowledged against `export`.

Both collectors keep the public log with one signing key (made by `keygen`,
given through the unit's options file): the log's order is decided in the
database, so both must serve one tree, and the same checkpoint for the same
size (Ed25519 signatures are deterministic).

Like the other collector tests it runs in network and mount namespaces of
its own (netns.private_network): the shipped ports are the
test's alone, and the test host resolves to 127.0.0.1 only here.
"""

import hashlib
import http.client
import json
import os
import re
import secrets
import select
import shutil
import ssl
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
import pgfixture  # noqa: E402
from log_fixture import (CheckpointWatch, check_one_tree, check_signature,  # noqa: E402
                         leaf_hash, log_entries, log_get, parse_checkpoint, tree_root,
                         wait_checkpoints)
from e2e_common import CLOSING_PROMPT, CONTEST_QUESTION, SEND_QUESTION  # noqa: E402
from netfixture import TestPKI, server_endpoint, talk  # noqa: E402

OK = "OK! Odpowiedź serwera: "
IN_TIME = "31.12.2099"
PAST = "01.01.2020"
ACCEPTED = cf.ACCEPTED
ACCEPTED_BEFORE = cf.ACCEPTED_BEFORE
# Where the drop-in's collector listens, and the second one beside it (the
# port the example site names for a second collector).
PORTS = (8731, 8732)
# How long a request waits for its commit before the collector answers 503.
COMMIT_BUDGET = 8.0
# The public log's name (its key's), as an organiser would choose it.
LOG_NAME = "kelvra-collector.test/log"


def dropin_path():
    return os.path.join(os.path.dirname(cf.UNIT), "postgresql.conf")


def dropin_command(credentials_dir, port, environment=None):
    """The drop-in's ExecStart= (the last, non-empty one), with the built
    binary, %d as `credentials_dir`, the port of --listen replaced and
    `environment` standing for the unit's EnvironmentFile=."""
    with open(dropin_path(), encoding="utf-8") as f:
        lines = [line[len("ExecStart="):] for line in f.read().splitlines()
                 if line.startswith("ExecStart=")]
    if len(lines) != 2 or lines[0] != "":
        raise AssertionError(f"the drop-in must reset ExecStart= and give one: {lines}")
    argv = cf.expand_command(lines[1], environment or {})
    if os.path.basename(argv[0]) != "kelvra-collector" or argv[1] != "serve":
        raise AssertionError(f"the drop-in does not start kelvra-collector serve: {argv}")
    if "--database" in argv or cf.option_value(argv, "--database-file") != "%d/database":
        raise AssertionError(f"the drop-in must read the URI from its credential: {argv}")
    argv = [cf.COLLECTOR] + [a.replace("%d", credentials_dir) for a in argv[1:]]
    # Two collectors behind one nginx: each on a loopback port of its own
    # with nginx trusted there, as the drop-in describes for a collector
    # that nginx reaches over the network, in place of the unit's socket.
    if not cf.option_value(argv, "--listen").startswith("unix:"):
        raise AssertionError(f"the drop-in does not listen on the unit's socket: {argv}")
    argv[argv.index("--listen") + 1] = f"127.0.0.1:{port}"
    argv[argv.index("--listen") + 2:argv.index("--listen") + 2] = ["--trusted-proxy", "127.0.0.1"]
    if "--metrics-listen" in argv:  # one metrics port per collector too
        argv[argv.index("--metrics-listen") + 1] = f"127.0.0.1:{port + 1000}"
    if "--signing-key" in argv:  # the credential of the base unit, made once
        cf.make_signing_key(cf.option_value(argv, "--signing-key"))
    return argv


class PgCollector(cf.Collector):
    """A collector as the drop-in starts it, `deadline` given through the
    unit's options file, the public log's key `signing_key` as the unit's
    credential."""

    def __init__(self, state_dir, credentials_dir, port, signing_key, deadline=IN_TIME):
        self.argv = dropin_command(credentials_dir, port, cf.unit_options(deadline))
        if (cf.option_value(self.argv, "--deadline") != deadline
                or cf.option_value(self.argv, "--signing-key") != signing_key):
            raise AssertionError(f"the drop-in does not pass on KELVRA_COLLECTOR_OPTIONS: {self.argv}")
        # The load comes from one address: no limit per address.
        self.argv += ["--max-new-per-address", "0"]
        self.port = port
        self.listen = f"127.0.0.1:{port}"
        os.makedirs(state_dir, exist_ok=True)
        self.log_path = os.path.join(state_dir, f"collector-{port}.log")
        self.proc = None

    def running(self):
        return self.proc is not None and self.proc.poll() is None


class TwoCollectorNginx(cf.Nginx):
    """nginx with the shipped site whose upstream also names the second
    collector, as the site's comment shows. The load here comes from one
    address, as no school's would, so the site's limit of submissions per
    address (tested through the site in test_collector_chain) is left out,
    as is the limit of log reads per address."""

    @staticmethod
    def adapted_site(cert, key, server_name):
        site = cf.Nginx.adapted_site(cert, key, server_name)
        # In the collector's upstream and in the public log's.
        site, n = re.subn(r"(?m)^(\s*)server unix:\S+;$", rf"\1server 127.0.0.1:{PORTS[0]};", site)
        if n != 2:
            raise AssertionError("the shipped site names no collector's socket")
        site, n = re.subn(rf"(?m)^(\s*)# (server 127\.0\.0\.1:{PORTS[1]};)$", r"\1\2", site)
        if n != 1:
            raise AssertionError("the shipped site shows no second collector to enable")
        # The public log's upstream names it as a backup of the first.
        site, n = re.subn(rf"(?m)^(\s*)# (server 127\.0\.0\.1:{PORTS[1]} backup;)$", r"\1\2",
                          site)
        if n != 1:
            raise AssertionError("the shipped site shows no backup for the public log to enable")
        site, n = re.subn(r"\n[ \t]*limit_req zone=kelvra_submissions [^;]*;", "", site)
        if n != 1:
            raise AssertionError("the shipped site has no limit of submissions per address")
        # Nor the limit of log reads per address: five audits of every row
        # the class's tests stored, beside the reads, come from one address.
        site, n = re.subn(r"\n[ \t]*limit_req zone=kelvra_log_readers [^;]*;", "", site)
        if n != 1:
            raise AssertionError("the shipped site has no limit of log reads per address")
        return site


def nginx_load(host, ca, clients=6):
    """Clients posting fresh checksums through nginx over HTTPS (cf.Load)."""
    ctx = ssl.create_default_context(cafile=ca)
    return cf.Load(lambda i: http.client.HTTPSConnection(host, 443, context=ctx, timeout=cf.WAIT),
                   clients, limit=120)


def cf_wait(predicate, what, timeout=cf.WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def health(port):
    try:
        return cf.http_request(port, "GET", "/healthz", timeout=5)[0]
    except OSError:
        return None


class TwoCollectorsOnPostgres(unittest.TestCase):

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cf.require_environment(
            "KELVRA_BINARY", "KELVRA_SERVER_URL", "KELVRA_COLLECTOR",
            "KELVRA_COLLECTOR_UNIT", "KELVRA_NGINX_SITE")
        if not pgfixture.available():
            raise RuntimeError(f"PostgreSQL not found in {pgfixture.PG_BIN} (postgresql-15)")
        cls.host, port, _ = server_endpoint(e2e_common.SERVER_URL)
        cls.dir = tempfile.mkdtemp(prefix="kelvra-pg-e2e-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        cls.pg = pgfixture.PostgresServer()
        cls.addClassCleanup(cls.pg.close)
        cls.pg.__enter__()
        # What LoadCredential= makes: a directory only the service reads,
        # holding the URI (with its password) in the file "database".
        cls.credentials = os.path.join(cls.dir, "credentials")
        os.mkdir(cls.credentials, 0o700)
        cls.database_file = os.path.join(cls.credentials, "database")
        fd = os.open(cls.database_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o400)
        with os.fdopen(fd, "w") as f:
            f.write(cls.pg.uri() + "\n")
        cls.pki = TestPKI(cls.host)
        cls.addClassCleanup(cls.pki.cleanup)
        # The public log's key, one for every collector: made by keygen, a
        # file only its owner (the collectors' user) may read, where the
        # unit's LoadCredential= puts it.
        cls.signing_key = os.path.join(cls.credentials, "signing-key")
        done = cf.run_collector("keygen", "--signing-key", cls.signing_key, LOG_NAME)
        if done.returncode != 0:
            raise AssertionError(f"keygen failed ({done.returncode}): {done.stderr}")
        cls.verifier = done.stdout.strip()
        key = os.stat(cls.signing_key)
        if stat.S_IMODE(key.st_mode) != 0o600 or key.st_uid != os.geteuid():
            raise AssertionError(f"keygen made a key of mode {key.st_mode:o}, owner {key.st_uid}")
        cls.collectors = [PgCollector(cls.dir, cls.credentials, p, cls.signing_key)
                          for p in PORTS]
        for c in cls.collectors:
            cls.addClassCleanup(c.kill)
            c.start()
        cls.nginx = TwoCollectorNginx(cls.pki.leaf.cert, cls.pki.leaf.key, cls.host)
        cls.addClassCleanup(cls.nginx.stop)
        cls.env = {"SSL_CERT_FILE": cls.pki.ca.cert}

    def setUp(self):
        # A test that killed a collector or stopped the database leaves the
        # next one a whole setup.
        if not self.pg.running():
            self.pg.start()
        for c in self.collectors:
            if not c.running():
                c.start()

    # -- helpers -------------------------------------------------------------

    def export(self):
        return {r["sha256"]: r for r in cf.export(self.database_file, "--database-file")}

    def assertAcknowledgedExported(self, answers):
        """Every answer that gave a receipt names a row of export with that
        receipt; returns how many did."""
        return cf.count_acknowledged(self, answers, self.export())

    def solution(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return name, hashlib.sha256(text.encode()).hexdigest()

    def submit(self, name, sha):
        """The contestants' program on `name`, answering yes; the line its
        submission printed."""
        outcome = talk(name, self.env, self.dir)
        self.assertEqual((outcome.status, outcome.err), (0, b""), outcome)
        head = (CONTEST_QUESTION + "\n") if e2e_common.deadline_passed() else ""
        head += f"{name}: {sha}\n{SEND_QUESTION}\n"
        out = outcome.out.decode()
        tail = CLOSING_PROMPT + "\n"
        self.assertTrue(out.startswith(head) and out.endswith(tail), out)
        return out[len(head):-len(tail)].rstrip("\n")

    # -- tests ---------------------------------------------------------------

    def test_program_through_nginx_to_either_collector(self):
        name, sha = self.solution("rozwiązanie.cpp", "int main() { return 7; }\n")
        line = self.submit(name, sha)
        m = re.fullmatch(re.escape(OK) + ACCEPTED.pattern, line)
        self.assertIsNotNone(m, line)
        self.assertEqual(m[1], sha)
        when, code = m[2], m[3]

        path = os.path.join(self.dir, name)
        done = cf.run_collector("verify", "--database-file", self.database_file, path)
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"{path}: {sha} przyjęto {when} UTC, potwierdzenie {code}\n"),
                         done.stderr)
        row = self.export()[sha]
        self.assertEqual((row["receipt"], row["late"], row["remote_addr"]), (code, "0", "127.0.0.1"))
        self.assertTrue(row["received_at"].startswith(when.replace(" ", "T") + "."), row)

        again = f"Przyjęto wcześniej: {sha}, {when} UTC, potwierdzenie {code}"
        self.assertEqual(self.submit(name, sha), OK + again)
        first, second = self.collectors
        logged = lambda: first.log().count(sha[:12]) + second.log().count(sha[:12])  # noqa: E731
        first.log_when(lambda _: logged() >= 2)
        self.assertEqual(logged(), 2)
        # Each collector answers from the one shared database.
        for port in PORTS:
            status, _, body = cf.http_request(port, "POST", "/", body=json.dumps({"sha256": sha}),
                                              headers={"Content-Type": "application/json"})
            self.assertEqual((status, body.decode()), (200, again))

        # Nothing on any command line shows the password.
        for c in self.collectors:
            with open(f"/proc/{c.proc.pid}/cmdline", "rb") as f:
                self.assertNotIn(self.pg.password.encode(), f.read())

    def test_dropin_passes_systemd_analyze(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze not found (Debian package systemd)")
        units = os.path.join(self.dir, "units")
        os.makedirs(os.path.join(units, "kelvra-collector.service.d"))
        # The binary of the package is not installed here: any executable will do.
        for source, target in ((cf.UNIT, "kelvra-collector.service"),
                               (dropin_path(), "kelvra-collector.service.d/postgresql.conf")):
            with open(source, encoding="utf-8") as f:
                text = f.read().replace("/usr/bin/kelvra-collector", "/bin/true")
            with open(os.path.join(units, target), "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([analyze, "verify", os.path.join(units, "kelvra-collector.service")],
                              env=dict(os.environ, SYSTEMD_UNIT_PATH=units + ":"),
                              capture_output=True, text=True, timeout=cf.WAIT)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def test_late_arrival(self):
        # Both collectors again, now for a stage whose deadline has passed,
        # on a database of their own: a database is judged against one
        # deadline, and the class's is judged against IN_TIME. setUp of the
        # next test starts the in-time ones again.
        late = self.collectors_on_a_database_of_their_own("late_stage", deadline=PAST)
        database_file = self.own_database_file

        def export():
            return {r["sha256"]: r for r in cf.export(database_file, "--database-file")}

        name, sha = self.solution("po-terminie.cpp", "// po terminie\n")
        line = self.submit(name, sha)
        m = re.fullmatch(re.escape(f"Błąd! Odpowiedź serwera: Po terminie: {sha}, ")
                         + rf"({cf.TIME}) UTC, potwierdzenie ({cf.RECEIPT})"
                         + re.escape(f"; termin minął {PAST} 00:00:00 UTC"), line)
        self.assertIsNotNone(m, line)
        row = export()[sha]
        self.assertEqual((row["late"], row["receipt"]), ("1", m[2]))
        path = os.path.join(self.dir, name)
        done = cf.run_collector("verify", "--database-file", database_file, path)
        self.assertEqual((done.returncode, done.stdout),
                         (1, f"{path}: {sha} spóźniona {m[1]} UTC, potwierdzenie {m[2]}\n"),
                         done.stderr)
        # The deadline has passed: each signs the deadline checkpoint and
        # stores it, and the one stored first is the one both serve.
        deadline = time.monotonic() + cf.WAIT
        while [log_get(c.port, "deadline")[0] for c in late] != [200, 200]:
            self.assertLess(time.monotonic(), deadline, "no deadline checkpoint from both")
            time.sleep(0.2)
        notes = [log_get(c.port, "deadline")[1] for c in late]
        self.assertEqual(notes[0], notes[1])
        check_signature(self, notes[0], self.verifier)
        origin, size, root, _ = parse_checkpoint(notes[0])
        self.assertEqual(origin, LOG_NAME)
        # It covers the first entries of the one tree both serve.
        rows = len(export())
        latest = wait_checkpoints([c.port for c in late], rows)
        self.assertEqual(latest[0], latest[1])
        self.assertLessEqual(size, rows)
        self.assertEqual(tree_root([leaf_hash(e) for e in log_entries(self, late[1].port, size)]),
                         root)
        self.assertEqual(self.pg.sql("SELECT count(*) FROM log_notes WHERE name = 'deadline'",
                                     database="late_stage").strip(), "1")
        for c in late:
            self.assertEqual(c.stop(), 0)

    def test_same_checksum_to_both_collectors_at_once(self):
        rounds = 100
        shas = [secrets.token_hex(32) for _ in range(rounds)]
        barrier = threading.Barrier(2, timeout=cf.WAIT)
        answers = {port: [] for port in PORTS}

        def send(port):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=cf.WAIT)
            try:
                for sha in shas:
                    barrier.wait()
                    conn.request("POST", "/", body=json.dumps({"sha256": sha}),
                                 headers={"Content-Type": "application/json"})
                    resp = conn.getresponse()
                    answers[port].append((resp.status, resp.read().decode()))
            finally:
                conn.close()

        threads = [threading.Thread(target=send, args=(p,), daemon=True) for p in PORTS]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=cf.WAIT * 4)
        exported = self.export()
        for i, sha in enumerate(shas):
            pair = [answers[p][i] for p in PORTS]
            self.assertEqual([p[0] for p in pair], [200, 200], pair)
            first = [ACCEPTED.fullmatch(text) for _, text in pair]
            again = [ACCEPTED_BEFORE.fullmatch(text) for _, text in pair]
            # One collector stored it, the other found it stored.
            self.assertEqual(sorted([first[0] is None, first[1] is None]), [False, True], pair)
            self.assertEqual(sorted([again[0] is None, again[1] is None]), [False, True], pair)
            m, n = next(x for x in first if x), next(x for x in again if x)
            self.assertEqual(m.groups(), n.groups(), pair)
            self.assertEqual((m[1], exported[sha]["receipt"]), (sha, m[3]))
        listed = ",".join(f"'{s}'" for s in shas)
        self.assertEqual(self.pg.sql(f"SELECT count(*) FROM submissions WHERE sha256 IN ({listed})",
                                     database=pgfixture.DATABASE).strip(), str(rounds))

    def test_one_collector_killed_under_load(self):
        killed, survivor = self.collectors
        with nginx_load(self.host, self.pki.ca.cert) as load:
            load.wait(0, 100, "answers before the kill")
            killed_at = time.monotonic()
            killed.kill()
            load.wait(killed_at + 1.0, 300, "answers after the kill")
        answers = load.since(0)
        # Only requests already handed to the killed collector may fail: the
        # contestant then reads nginx's own text and sends again.
        failed = [a for a in answers if a[2] != 200]
        self.assertLessEqual(len(failed), 12, failed[:5])
        for a in failed:
            self.assertLess(a[0], killed_at + 1.0, a)
            self.assertEqual(a[2], 503, a)  # nginx answers for the dead one
            self.assertEqual(a[3], "10", a)
        after = load.since(killed_at + 1.0)
        self.assertEqual([a for a in after if a[2] != 200], [])
        acknowledged = self.assertAcknowledgedExported(answers)
        self.assertGreater(acknowledged, 350)
        self.assertTrue(survivor.running())
        print(f"\none collector SIGKILLed under load: {acknowledged} acknowledged, all "
              f"exported; {len(failed)} requests in flight to it failed", file=sys.stderr)

    def test_postgresql_stopped_under_load(self):
        pids = [c.proc.pid for c in self.collectors]
        with nginx_load(self.host, self.pki.ca.cert) as load:
            load.wait(0, 100, "answers before the stop")
            self.pg.stop("fast")
            stopped_at = time.monotonic()
            load.wait(stopped_at + 0.5, 50, "answers while the database is away")
            cf_wait(lambda: [health(p) for p in PORTS] == [503, 503], "/healthz to say 503")
            start_called = time.monotonic()
            self.pg.start()
            started_at = time.monotonic()
            cf_wait(lambda: any(a[2] == 200 for a in load.since(started_at)),
                    "a receipt after the restart")
            back_at = time.monotonic()
            load.wait(back_at, 200, "answers after the restart")
        answers = load.since(0)
        self.assertEqual([c.proc.pid for c in self.collectors], pids, "a collector restarted")
        self.assertTrue(all(c.running() for c in self.collectors))
        # Answered while the database was away: none has a receipt.
        away = [a for a in answers if a[0] >= stopped_at + 0.5 and a[5] < start_called]
        self.assertGreaterEqual(len(away), 50)
        for a in away:
            self.assertEqual(a[2], 503, a)
            self.assertTrue(a[3] and a[3].isdigit(), f"503 without Retry-After: {a}")
            self.assertNotIn("potwierdzenie", a[4])
        self.assertEqual([a for a in load.since(back_at) if a[2] != 200], [])
        cf_wait(lambda: [health(p) for p in PORTS] == [200, 200], "/healthz to say 200")
        acknowledged = self.assertAcknowledgedExported(answers)
        self.assertGreater(acknowledged, 250)
        print(f"\nPostgreSQL stopped under load: {len(away)} answers 503 while away, "
              f"receipts again {back_at - start_called:.2f} s after "
              f"the restart began; {acknowledged} acknowledged, all exported", file=sys.stderr)
        # A checksum refused meanwhile is taken when sent again; one whose
        # commit went through unanswered would get its first receipt.
        for sha in [a[1] for a in away][:10]:
            status, _, body = cf.http_request(PORTS[0], "POST", "/",
                                              body=json.dumps({"sha256": sha}),
                                              headers={"Content-Type": "application/json"})
            text = body.decode()
            self.assertEqual(status, 200, text)
            self.assertTrue(ACCEPTED.fullmatch(text) or ACCEPTED_BEFORE.fullmatch(text), text)

    # -- the public log ---------------------------------------------------------

    def test_public_log_is_one_tree_on_both_collectors(self):
        started = f"public log {LOG_NAME} at /log/, verifier key {self.verifier}\n"
        for c in self.collectors:
            self.assertIn(started, c.log_when(lambda text: started in text))
        # Submissions through nginx, which spreads them over both, and
        # straight to each; every checkpoint either serves meanwhile is kept.
        with CheckpointWatch(PORTS) as watch:
            with nginx_load(self.host, self.pki.ca.cert) as load:
                direct = []
                for port in PORTS:
                    for _ in range(20):
                        self.post_timed(port, secrets.token_hex(32), direct)
                load.wait(0, 300, "answers through nginx")
                # Checkpoints signed while entries arrive through both.
                cf_wait(lambda: len(watch.notes()) >= 5, "checkpoints under load")
        answers = load.since(0)
        acknowledged = {a[1] for a in answers if a[2] == 200}
        acknowledged |= {a[0] for a in direct if a[1] == 200}
        self.assertEqual([a for a in direct if a[1] != 200], [])
        self.assertGreater(len(acknowledged), 300)

        # One tree of every row the database holds (from this test and the
        # ones before), each checkpoint served meanwhile one of its prefixes.
        exported = self.export()
        self.assertTrue(acknowledged <= exported.keys())
        earlier = watch.notes()
        note, entries = check_one_tree(self, PORTS, exported, self.verifier, earlier)
        _, size, _, _ = parse_checkpoint(note)
        self.assertEqual(size, len(exported))
        # nginx passes the log on as it is.
        ctx = ssl.create_default_context(cafile=self.pki.ca.cert)
        conn = http.client.HTTPSConnection(self.host, 443, context=ctx, timeout=cf.WAIT)
        try:
            conn.request("GET", "/log/checkpoint")
            resp = conn.getresponse()
            self.assertEqual((resp.status, resp.read()), (200, note), "through nginx")
        finally:
            conn.close()
        print(f"\npublic log: {size} entries, one tree on both collectors, {len(earlier)} "
              f"checkpoints served meanwhile all of it, {len(acknowledged)} acknowledged in "
              "this test", file=sys.stderr)

    def https_log_get(self, conn, path):
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.getheader("Retry-After"), resp.read()

    def collectors_on_a_database_of_their_own(self, database, deadline=IN_TIME):
        """The class's collectors stopped (the next test's setUp starts them
        again), and two in their place with the same ports and key on a new
        database `database`, with no deadline checkpoint of another test's,
        serving the stage of `deadline`; the file naming the database is
        own_database_file."""
        for c in self.collectors:
            c.stop()
        self.pg.sql(f"CREATE DATABASE {database} OWNER {pgfixture.ROLE}")
        self.addCleanup(self.pg.sql, f"DROP DATABASE IF EXISTS {database} WITH (FORCE)")
        credentials = os.path.join(self.dir, f"credentials-{database}")
        os.mkdir(credentials, 0o700)
        self.addCleanup(shutil.rmtree, credentials, True)
        with open(os.path.join(credentials, "database"), "w", encoding="utf-8") as f:
            f.write(self.pg.uri(database=database) + "\n")
        key = os.path.join(credentials, "signing-key")
        shutil.copyfile(self.signing_key, key)
        os.chmod(key, 0o600)
        self.own_database_file = os.path.join(credentials, "database")
        collectors = [PgCollector(self.dir, credentials, p, key, deadline=deadline) for p in PORTS]
        for c in collectors:
            self.addCleanup(c.kill)
            c.start()
        return collectors

    def audit(self, state):
        return subprocess.run(
            [cf.COLLECTOR, "audit", "--log", f"https://{self.host}/log/",
             "--verifier-key", self.verifier, "--state", state, "--deadline", IN_TIME],
            capture_output=True, text=True, timeout=cf.WAIT * 2, check=False,
            env={**os.environ, "SSL_CERT_FILE": self.pki.ca.cert})

    def test_public_log_through_nginx_is_one_view(self):
        """Readers through the site see one log, whichever collector nginx
        asks: checkpoints never go back, and the tiles a checkpoint names
        are there, while entries arrive through both collectors and when
        the first one is killed and started again."""
        ctx = ssl.create_default_context(cafile=self.pki.ca.cert)
        conn = http.client.HTTPSConnection(self.host, 443, context=ctx, timeout=cf.WAIT)
        self.addCleanup(conn.close)
        state = os.path.join(self.dir, "audit-one-view")
        self.addCleanup(shutil.rmtree, state, True)
        sizes, audits = [], []
        collectors = self.collectors_on_a_database_of_their_own("kelvra_one_view")

        def read(count, audit_every=None):
            for i in range(count):
                status, retry, body = self.https_log_get(conn, "/log/checkpoint")
                if status == 200:
                    _, size, _, _ = parse_checkpoint(body)
                    check_signature(self, body, self.verifier)
                    sizes.append(size)
                else:  # nothing served anywhere for a moment: said so
                    self.assertEqual((status, retry is not None), (503, True), body)
                if audit_every and i % audit_every == audit_every // 2:
                    done = self.audit(state)
                    audits.append((done.returncode, done.stderr[-2000:]))
                # Spread over seconds, in which new checkpoints are signed.
                time.sleep(0.03)

        with nginx_load(self.host, self.pki.ca.cert, clients=4) as load:
            load.wait(0, 50, "answers through nginx")
            read(150, audit_every=30)
        # Both collectors serve every row once the load has stopped; then
        # the first is killed, and the second takes over.
        cf_wait(lambda: all(log_get(p, "checkpoint")[0] == 200 for p in PORTS), "checkpoints")
        rows = self.pg.sql("SELECT count(*) FROM submissions", database="kelvra_one_view")
        wait_checkpoints(PORTS, int(rows.strip()))
        first = collectors[0]
        first.kill()
        read(25)
        # Back, it serves nothing until it has read as much as was signed;
        # nginx asks it again once its failure is 10 s old.
        first.start()
        time.sleep(11)
        read(25)
        self.assertGreaterEqual(len(sizes), 190, "checkpoints served through the site")
        back = [(i, a, b) for i, (a, b) in enumerate(zip(sizes, sizes[1:])) if b < a]
        self.assertEqual(back, [], "a checkpoint smaller than the one before")
        self.assertGreater(sizes[-1], sizes[0])
        self.assertEqual(len(audits), 5)
        self.assertEqual([a for a in audits if a[0] != 0], [], "audits through the site")
        print(f"\none view: {len(sizes)} checkpoints through the site, {sizes[0]} to "
              f"{sizes[-1]} entries, never smaller; {len(audits)} audits passed",
              file=sys.stderr)

    # -- a held row lock, a read-only primary ----------------------------------

    def hold_rows(self, shas):
        """A psql session of the superuser that holds uncommitted rows for
        `shas` (as a collector that died mid-commit would) until its stdin
        closes; returns the process."""
        holder = subprocess.Popen(
            [os.path.join(pgfixture.PG_BIN, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1",
             "-h", self.pg.base, "-p", str(self.pg.port), "-U", pgfixture.SUPERUSER,
             "-d", pgfixture.DATABASE],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=pgfixture._clean_env(), text=True)

        def release():
            if holder.poll() is None:
                holder.stdin.close()
                try:
                    holder.wait(timeout=cf.WAIT)
                except subprocess.TimeoutExpired:
                    holder.kill()
                    holder.wait()
        self.addCleanup(release)
        values = ", ".join(f"('{sha}', 0, 'ZZZZ-ZZ{i:02d}', false, 'held')"
                           for i, sha in enumerate(shas))
        holder.stdin.write("BEGIN; INSERT INTO submissions (sha256, received_at_ms, receipt, "
                           f"late, remote_addr) VALUES {values};\n\\echo held\n")
        holder.stdin.flush()
        ready = select.select([holder.stdout], [], [], cf.WAIT)[0]
        self.assertTrue(ready and holder.stdout.readline().strip() == "held", "no row held")
        return release

    def stop_while_posting(self, collector, port, sha):
        """SIGTERM to `collector` while a POST of `sha` to `port` waits for
        its commit; gives that POST's answer (as post_timed has it) and how
        long the stop took. The collector must exit 0."""
        pending = []
        waiter = threading.Thread(target=self.post_timed, args=(port, sha, pending))
        waiter.start()
        time.sleep(0.5)
        started = time.monotonic()
        self.assertEqual(collector.stop(), 0, collector.log())
        stopped = time.monotonic() - started
        waiter.join(cf.WAIT)
        return pending[0], stopped

    def post_timed(self, port, sha, into):
        """POST `sha` straight to a collector; appends (sha, status,
        Retry-After, text, seconds) to `into`."""
        started = time.monotonic()
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=cf.WAIT)
            conn.request("POST", "/", body=json.dumps({"sha256": sha}),
                         headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            into.append((sha, resp.status, resp.getheader("Retry-After"),
                         resp.read().decode(), time.monotonic() - started))
            conn.close()
        except (OSError, http.client.HTTPException) as e:
            into.append((sha, None, None, repr(e), time.monotonic() - started))

    def test_row_held_by_another_session(self):
        collector = self.collectors[0]
        # W keeps the writer busy while X and Y queue up behind it: X and Y
        # then share one batch, which fails for X's row and is tried again
        # checksum by checksum.
        held_w, held_x, y = (secrets.token_hex(32) for _ in range(3))
        release = self.hold_rows([held_w, held_x])
        answers = []
        threads = [threading.Thread(target=self.post_timed, args=(collector.port, sha, answers))
                   for sha in (held_w, held_x, y)]
        threads[0].start()
        time.sleep(0.3)  # W's commit has begun (no assertion rests on it)
        for t in threads[1:]:
            t.start()
        for t in threads:
            t.join(cf.WAIT + 5)
        by_sha = {a[0]: a for a in answers}
        # The unrelated checksum is stored and answered within the budget.
        _, status, _, text, seconds = by_sha[y]
        self.assertEqual(status, 200, by_sha[y])
        self.assertTrue(ACCEPTED.fullmatch(text), text)
        self.assertLess(seconds, COMMIT_BUDGET + 2, by_sha[y])
        # The held ones get 503 with Retry-After within it, never a receipt.
        for sha in (held_w, held_x):
            _, status, retry, text, seconds = by_sha[sha]
            self.assertEqual((status, retry), (503, "5"), by_sha[sha])
            self.assertNotIn("potwierdzenie", text)
            self.assertLess(seconds, COMMIT_BUDGET + 2, by_sha[sha])
        print(f"\nrow held elsewhere: X answered 503 in {by_sha[held_x][4]:.2f} s, "
              f"Y answered 200 in {by_sha[y][4]:.2f} s", file=sys.stderr)

        # SIGTERM while a commit waits for the held row: the process ends in time.
        answer, stopped = self.stop_while_posting(collector, collector.port, held_x)
        self.assertLess(stopped, 5.0, "exit took longer than 5 s after SIGTERM")
        self.assertNotEqual(answer[1], 200, answer)
        print(f"SIGTERM with a commit waiting for the held row: exit in {stopped:.2f} s",
              file=sys.stderr)

        # Released, the checksum is stored as a first arrival.
        release()
        collector.start()
        status, _, body = cf.http_request(collector.port, "POST", "/",
                                          body=json.dumps({"sha256": held_x}),
                                          headers={"Content-Type": "application/json"})
        self.assertEqual(status, 200, body)
        self.assertTrue(ACCEPTED.fullmatch(body.decode()), body)

    def test_commit_slower_than_the_budget(self):
        # Each statement of X's commit stays within the statement limit, the
        # whole commit does not: its waiter gets 503, and the commit's late
        # success is never sent on that connection.
        x, y, z = (secrets.token_hex(32) for _ in range(3))
        db = pgfixture.DATABASE
        self.pg.sql("CREATE FUNCTION kelvra_slow() RETURNS trigger LANGUAGE plpgsql AS"
                    " $$BEGIN PERFORM pg_sleep(4.5); RETURN NULL; END$$", database=db)
        self.addCleanup(self.pg.sql, "DROP FUNCTION kelvra_slow() CASCADE", database=db)
        for when in ("", "DEFERRABLE INITIALLY DEFERRED"):
            name = "slow_commit" if when else "slow_insert"
            self.pg.sql(f"CREATE CONSTRAINT TRIGGER {name} AFTER INSERT ON submissions {when}"
                        f" FOR EACH ROW WHEN (NEW.sha256 IN ('{x}', '{z}'))"
                        " EXECUTE FUNCTION kelvra_slow()",
                        database=db)
        port = self.collectors[0].port
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=cf.WAIT)
        self.addCleanup(conn.close)

        def post(sha):
            started = time.monotonic()
            conn.request("POST", "/", body=json.dumps({"sha256": sha}),
                         headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            return resp.status, resp.getheader("Retry-After"), resp.read().decode(), \
                time.monotonic() - started

        status, retry, text, seconds = post(x)
        self.assertEqual((status, retry), (503, "5"), text)
        self.assertLess(seconds, COMMIT_BUDGET + 2)
        # The same connection, while X's commit still runs: the answer is Y's.
        status, _, text, _ = post(y)
        self.assertEqual(status, 200, text)
        m = ACCEPTED.fullmatch(text)
        self.assertTrue(m and m[1] == y, text)
        # X did commit after all: a repeat gets its receipt.
        status, _, text, _ = post(x)
        self.assertEqual(status, 200, text)
        self.assertTrue(ACCEPTED_BEFORE.fullmatch(text), text)

        # SIGTERM while such a commit runs: its request is answered 503, not
        # dropped, and the process ends in time, the commit cancelled.
        answer, stopped = self.stop_while_posting(self.collectors[0], port, z)
        self.assertEqual(answer[1:3], (503, "5"), answer)
        self.assertLess(stopped, 5.0, "exit took longer than 5 s after SIGTERM")
        print(f"\nSIGTERM with a commit of 9 s under way: exit in {stopped:.2f} s",
              file=sys.stderr)

    def test_primary_that_turns_read_only(self):
        def post(port):
            return cf.http_request(port, "POST", "/",
                                   body=json.dumps({"sha256": secrets.token_hex(32)}),
                                   headers={"Content-Type": "application/json"})

        def set_read_only(on):
            self.pg.sql("ALTER SYSTEM SET default_transaction_read_only = on" if on
                        else "ALTER SYSTEM RESET default_transaction_read_only")
            self.pg.sql("SELECT pg_reload_conf()")

        self.addCleanup(set_read_only, False)
        set_read_only(True)
        # Health says so without a commit, and a commit is refused without a receipt.
        cf_wait(lambda: [health(p) for p in PORTS] == [503, 503], "/healthz to say 503")
        for port in PORTS:
            status, headers, body = post(port)
            self.assertEqual((status, headers.get("Retry-After")), (503, "5"), body)
            self.assertNotIn("potwierdzenie", body.decode())
        self.assertEqual([health(p) for p in PORTS], [503, 503])

        set_read_only(False)
        # Writes again: receipts, and health once a commit went through.
        for port in PORTS:
            cf_wait(lambda: post(port)[0] == 200, "a receipt after the database took writes again")
        cf_wait(lambda: [health(p) for p in PORTS] == [200, 200], "/healthz to say 200")


if __name__ == "__main__":
    cf.private_network([server_endpoint(e2e_common.SERVER_URL)[0]])
    unittest.main()
