"""Once the deadline checkpoint exists, nothing is stored on time again:
not after the clock steps back (libfaketime, its clock read from a file the
test rewrites), not by a second server on the same SQLite file, not after a
restart with another --deadline or another key, and not by a collector
whose connection to a shared PostgreSQL stalled past the deadline (a relay
in the test holds its bytes) while another signed the deadline checkpoint.
The audit passes every time; a contestant whose arrival could not be stored
on time was answered 503 and, trying again, told it is late."""

import json
import os
import secrets
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_common  # noqa: E402
import pgfixture  # noqa: E402
import serve_fixture as sf  # noqa: E402

WAIT = 60.0
ORIGIN = "log.kelvra.test/etap"
# 01.01.2030 00:00:00 UTC: a deadline the tests' clocks are moved around.
DEADLINE = "01.01.2030"
DEADLINE_S = 1893456000
LATER = "01.01.2031"
PAST = "01.01.2020"
FUTURE = "01.01.2200"


def run(args, timeout=WAIT, extra_env=None):
    return sf.run_command(args, timeout, extra_env)


def keygen(path, name=ORIGIN):
    return sf.keygen(path, name)


def post(port, sha, timeout=WAIT):
    """(status, text) of one submission."""
    with sf.Connection(port, timeout=timeout) as c:
        c.send(sf.post(json.dumps({"sha256": sha})))
        r = c.response()
        return r.status, r.text


def log_get(port, path):
    with sf.Connection(port) as c:
        c.send(sf.get("/log/" + path))
        r = c.response()
        return r.status, r.body


def note_size(note):
    return int(note.split(b"\n")[1])


def wait_for(what, probe, timeout=WAIT):
    limit = time.monotonic() + timeout
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > limit:
            raise AssertionError("no " + what)
        time.sleep(0.1)


def deadline_note(port, timeout=WAIT):
    def probe():
        status, body = log_get(port, "deadline")
        return body if status == 200 else None
    return wait_for("deadline checkpoint", probe, timeout)


def checkpoint_of(port, size):
    def probe():
        status, body = log_get(port, "checkpoint")
        return body if status == 200 and note_size(body) >= size else None
    return wait_for(f"checkpoint of {size} entries", probe)


class FileClock:
    """A libfaketime clock for the processes given its environment: an
    offset from the real clock, read from a file on every call, so that
    the test can step it while they run."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "faketime")
        self.set(0)

    def set(self, seconds_from_deadline):
        """The faked clock now reads the deadline plus `seconds_from_deadline`."""
        offset = DEADLINE_S + seconds_from_deadline - int(time.time())
        with open(self.path + ".new", "w") as f:
            f.write(f"{offset:+d}\n")
        os.replace(self.path + ".new", self.path)

    def env(self):
        # Sanitizer builds refuse an LD_PRELOAD ahead of their runtime unless
        # told.
        return {"LD_PRELOAD": e2e_common.faketime_library(),
                "FAKETIME_TIMESTAMP_FILE": self.path, "FAKETIME_NO_CACHE": "1",
                "FAKETIME_DONT_FAKE_MONOTONIC": "1", "TZ": "UTC",
                "ASAN_OPTIONS": "verify_asan_link_order=0:"
                                + os.environ.get("ASAN_OPTIONS", "detect_leaks=1")}


class DeadlineCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelvra-deadline-e2e-")
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def serve(self, database, *args, extra_env=None):
        server = sf.Collector(database, *args, extra_env=extra_env)
        self.servers.append(server)
        return server

    def assertRefused(self, database, args, fragment, extra_env=None):
        """`serve` on `database` with `args` ends at once with status 1 and
        one line that says `fragment`."""
        status, out, err = run([sf.BINARY, "serve", "--database", database,
                                "--listen", "127.0.0.1:0", *args], extra_env=extra_env)
        self.assertEqual(status, 1, err)
        self.assertEqual(out, "")
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn(fragment, err)
        return err

    def audit(self, port, vkey, *args, extra_env=None):
        return run([sf.BINARY, "audit", "--log", f"http://127.0.0.1:{port}/log/",
                    "--verifier-key", vkey, "--state", self.path("audit-state"), *args],
                   timeout=300, extra_env=extra_env)


class SqliteDeadline(DeadlineCase):
    def test_one_server_per_file(self):
        database = self.path("one.db")
        first = self.serve(database, "--deadline", FUTURE)
        self.assertRefused(database, ["--deadline", FUTURE],
                           "another kelvra-collector serves this database already")
        self.assertEqual(post(first.port, secrets.token_hex(32))[0], 200)
        self.assertEqual(first.terminate(), 0)
        # Once it stopped, the next one serves it.
        second = self.serve(database, "--deadline", FUTURE)
        self.assertEqual(second.terminate(), 0)

    def test_clock_stepped_back_and_restarts_after_the_deadline_checkpoint(self):
        key = self.path("key")
        vkey = keygen(key)
        clock = FileClock(self.dir)
        clock.set(-3)
        database = self.path("a.db")
        args = ["--deadline", DEADLINE, "--signing-key", key]
        a = self.serve(database, *args, extra_env=clock.env())
        on_time = [secrets.token_hex(32) for _ in range(2)]
        for sha in on_time:
            status, text = post(a.port, sha)
            self.assertEqual(status, 200, text)
        # The deadline's second and the commit budget later.
        deadline = deadline_note(a.port)
        self.assertEqual(note_size(deadline), 2)

        # The clock goes back a minute before the deadline: a new checksum
        # is late all the same, and its stamp says so.
        clock.set(-60)
        late = secrets.token_hex(32)
        status, text = post(a.port, late)
        self.assertEqual(status, 403, text)
        self.assertIn("Po terminie", text)
        self.assertIn(f"termin minął {DEADLINE}", text)
        checkpoint_of(a.port, 3)
        status, out, err = self.audit(a.port, vkey, "--deadline", DEADLINE,
                                      extra_env=clock.env())
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("deadline checkpoint: 2 entries, 2 on time, 0 late; 1 late after it", out)
        self.assertEqual(a.terminate(), 0)

        # The database keeps the deadline and key of its deadline
        # checkpoint: another one of either is refused with one line.
        other_key = self.path("other-key")
        keygen(other_key, "other.kelvra.test/etap")
        self.assertRefused(database, ["--deadline", LATER, "--signing-key", key],
                           f"judged against the deadline {DEADLINE} (its deadline checkpoint "
                           f"is signed for it), not --deadline {LATER}: serve it with "
                           f"--deadline {DEADLINE}, or start a new stage on a new database",
                           extra_env=clock.env())
        self.assertRefused(database, ["--deadline", DEADLINE, "--signing-key", other_key],
                           "signed with the key " + ORIGIN + "+" + vkey.split("+")[1] +
                           ", not other.kelvra.test/etap+", extra_env=clock.env())
        # Restarted as it was, the clock still before the deadline: nothing
        # on time, and the late one's repeat names its deadline.
        a = self.serve(database, *args, extra_env=clock.env())
        status, text = post(a.port, secrets.token_hex(32))
        self.assertEqual(status, 403, text)
        status, text = post(a.port, late)
        self.assertEqual(status, 403, text)
        self.assertIn(f"termin minął {DEADLINE} 00:00:00 UTC", text)
        self.assertEqual(log_get(a.port, "deadline"), (200, deadline))
        checkpoint_of(a.port, 4)
        status, out, err = self.audit(a.port, vkey, "--deadline", DEADLINE,
                                      extra_env=clock.env())
        self.assertEqual((status, err), (0, ""), out)

    def test_a_late_checksum_binds_the_deadline_it_was_judged_against(self):
        # No public log: the first late row records its deadline; a later
        # --deadline would make it (and its repeat's answer) say otherwise.
        database = self.path("b.db")
        b = self.serve(database, "--deadline", PAST)
        late = secrets.token_hex(32)
        status, text = post(b.port, late)
        self.assertEqual(status, 403, text)
        self.assertIn(f"termin minął {PAST} 00:00:00 UTC", text)
        self.assertEqual(b.terminate(), 0)
        self.assertRefused(database, ["--deadline", FUTURE],
                           f"judged against the deadline {PAST}, not --deadline {FUTURE}")
        b = self.serve(database, "--deadline", PAST)
        status, text = post(b.port, late)
        self.assertEqual((status, f"termin minął {PAST}" in text), (403, True), text)


class StallingRelay(pgfixture.LoopbackRelay):
    """A TCP relay from a loopback port to PostgreSQL's that stops passing
    bytes, both ways, while stalled: a connection that hangs as a cut
    network or a frozen router leaves it."""

    def __init__(self, server_port):
        self._flowing = threading.Event()
        self._flowing.set()
        super().__init__(server_port)

    def stall(self):
        self._flowing.clear()

    def release(self):
        self._flowing.set()

    def close(self):
        self._flowing.set()
        super().close()

    def _relay(self, client):
        try:
            server = socket.create_connection(("127.0.0.1", self.server_port), timeout=10)
        except OSError:
            client.close()
            return
        limit = time.monotonic() + 600
        with client, server:
            while not self._stop.is_set() and time.monotonic() < limit:
                if not self._flowing.wait(0.2):
                    continue
                ready, _, _ = select.select([client, server], [], [], 0.2)
                for sock in ready:
                    if not self._flowing.is_set():
                        break
                    try:
                        data = sock.recv(65536)
                    except OSError:
                        return
                    if not data:
                        return
                    (server if sock is client else client).sendall(data)


@unittest.skipUnless(pgfixture.available(), "PostgreSQL server binaries not installed")
class PostgresDeadline(DeadlineCase):
    def test_a_stalled_collector_stores_nothing_on_time_after_the_deadline_checkpoint(self):
        # One clock for the database and both collectors, near the deadline.
        clock = FileClock(self.dir)
        os.chmod(self.dir, 0o755)
        os.chmod(clock.path, 0o644)
        clock.set(-8)
        with pgfixture.PostgresServer(tcp=True, server_env=clock.env()) as pg:
            relay = StallingRelay(pg.port)
            self.addCleanup(relay.close)
            key = self.path("key")
            vkey = keygen(key)
            direct = f"postgresql://{pgfixture.ROLE}:{pg.password}@127.0.0.1:{pg.port}/" \
                f"{pgfixture.DATABASE}"
            relayed = f"postgresql://{pgfixture.ROLE}:{pg.password}@127.0.0.1:{relay.port}/" \
                f"{pgfixture.DATABASE}"
            args = ["--deadline", DEADLINE, "--signing-key", key]
            a = self.serve(direct, *args, extra_env=clock.env())
            b = self.serve(relayed, *args, extra_env=clock.env())
            clock.set(-4)  # the start took its time: the clock put back, for all three
            sent = [secrets.token_hex(32) for _ in range(3)]
            for port, sha in zip((a.port, b.port, a.port), sent):
                status, text = post(port, sha)
                self.assertEqual(status, 200, text)

            # Half a second before the deadline B's connection stalls, with
            # a checksum on its way in.
            limit = time.monotonic() + WAIT
            wait_until = self._real_instant_of(clock, -0.5)
            time.sleep(max(0.0, wait_until - time.time()))
            relay.stall()
            stalled = secrets.token_hex(32)
            answer = {}
            contestant = threading.Thread(
                target=lambda: answer.update(first=post(b.port, stalled)), daemon=True)
            contestant.start()

            # A signs the deadline checkpoint meanwhile; then B goes on.
            deadline = deadline_note(a.port, timeout=WAIT)
            self.assertLess(time.monotonic(), limit)
            relay.release()
            contestant.join(WAIT)
            status, text = answer["first"]
            if status == 200:
                # Stored on time: then it is in the deadline tree.
                self.assertIn(stalled, text)
                checkpoint_of(a.port, len(sent) + 1)
                found = json.loads(log_get(a.port, "lookup/" + stalled)[1])
                self.assertIsNotNone(found["deadlineCheckpoint"], found)
            else:
                # Not stored on time: the contestant was told to try again,
                # and, trying again, that it is late.
                self.assertEqual(status, 503, text)
                retry = wait_for("an answer to the retry", lambda: (
                    lambda r: r if r[0] != 503 else None)(post(b.port, stalled)))
                self.assertEqual(retry[0], 403, retry[1])
                self.assertIn("Po terminie", retry[1])
            size = len(sent) + 1
            checkpoint_of(a.port, size)
            status, out, err = self.audit(a.port, vkey, "--deadline", DEADLINE,
                                          extra_env=clock.env())
            self.assertEqual((status, err), (0, ""), out)
            self.assertEqual(b.terminate(), 0)
            self.assertEqual(a.terminate(), 0)

    @staticmethod
    def _real_instant_of(clock, seconds_from_deadline):
        """The real time.time() at which the faked clock reads the deadline
        plus `seconds_from_deadline`."""
        with open(clock.path) as f:
            offset = int(f.read())
        return DEADLINE_S + seconds_from_deadline - offset


if __name__ == "__main__":
    unittest.main()
