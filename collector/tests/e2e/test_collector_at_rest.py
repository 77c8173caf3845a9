"""The built collector's database at rest and its offline tools, end to end:

- a stopped server leaves one file, and a copy of that file alone exports
  every acknowledged row with its receipt;
- another program's SQLite database, devices, directories and FIFOs are
  refused with one line, at once, and left exactly as they were;
- serve refuses a database it cannot write, and stops storing (503, health
  503) once its file is removed or replaced while it runs;
- verify and export print hostile file names cleaned, and report output they
  could not write (a full disk, a closed output) with one line and status 1.
"""

import csv
import io
import os
import re
import shutil
import sqlite3
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import (BINARY, RECEIPT, TIMEOUT, Collector, CollectorTest,  # noqa: E402
                           checksum_body, env, get, other_sum, post)

# Control characters and the replacement character U+FFFD, as bytes.
CONTROL = re.compile(rb"[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")
REPLACEMENT = "\ufffd"


def tool(*args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL):
    """Runs an offline command, bounded in time: (status, stdout bytes, stderr text)."""
    proc = subprocess.run([BINARY, *args], stdout=stdout, stderr=subprocess.PIPE, stdin=stdin,
                          timeout=TIMEOUT, env=env())
    return proc.returncode, proc.stdout or b"", proc.stderr.decode("utf-8", "replace")


def files_in(directory):
    return sorted(os.listdir(directory))


class AtRest(CollectorTest):
    def submit_many(self, server, count):
        """Submits `count` new checksums over a few keep-alive connections;
        gives {checksum: receipt} of every acknowledged one."""
        receipts = {}
        with server.connect() as conn:
            for n in range(count):
                checksum = other_sum(n)
                conn.send(post(checksum_body(checksum)))
                r = conn.response()
                self.assertEqual(r.status, 200, r)
                receipts[checksum] = re.search(RECEIPT, r.text).group(0)
        return receipts

    def test_stopped_server_leaves_one_file_that_holds_every_receipt(self):
        server = self.start()
        receipts = self.submit_many(server, 600)
        self.assertEqual(server.terminate(), 0, server.log())
        self.assertEqual(files_in(self.dir), ["collector.db"])

        copy_dir = os.path.join(self.dir, "copy")
        os.mkdir(copy_dir)
        copy = os.path.join(copy_dir, "collector.db")
        shutil.copyfile(self.db, copy)
        status, out, err = tool("export", "--database", copy)
        self.assertEqual((status, err), (0, ""))
        rows = list(csv.DictReader(io.StringIO(out.decode(), newline="")))
        self.assertEqual({r["sha256"]: r["receipt"] for r in rows}, receipts)

    def test_files_it_must_not_touch_are_refused_at_once_and_left_alone(self):
        foreign = os.path.join(self.dir, "foreign.db")
        db = sqlite3.connect(foreign)
        db.executescript("CREATE TABLE t(x); INSERT INTO t VALUES (1); PRAGMA user_version=1;")
        db.close()
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        before = {}
        for name in files_in(self.dir):
            path = os.path.join(self.dir, name)
            if stat.S_ISREG(os.stat(path).st_mode):
                with open(path, "rb") as f:
                    before[name] = f.read()
        journal_before = os.path.exists("/dev/null-journal")

        cases = [
            (("--database", foreign), "another program"),
            (("--database", "/dev/null"), "a character device, not a database file"),
            (("--database", self.dir), "a directory, not a database file"),
            (("--database", fifo), "a FIFO, not a database file"),
            (("--database-file", fifo), "not a regular file"),
            (("--database-file", "/dev/zero"), "not a regular file"),
        ]
        for where, says in cases:
            for command in (["serve", *where, "--listen", "127.0.0.1:0"], ["export", *where]):
                with self.subTest(command=command):
                    status, out, err = tool(*command)
                    self.assertEqual(status, 1, err)
                    self.assertEqual(out, b"")
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn(says, err)
                    self.assertLess(len(err), 1200)
                    self.assertNotIn("\0", err)

        self.assertEqual(files_in(self.dir), sorted([*before, "fifo"]))
        for name, contents in before.items():
            with open(os.path.join(self.dir, name), "rb") as f:
                self.assertEqual(f.read(), contents, name)
        self.assertEqual(os.path.exists("/dev/null-journal"), journal_before)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the server as nobody")
    def test_serve_refuses_a_database_it_cannot_write(self):
        # A directory nobody can enter and read, holding a database only its
        # owner may write: the server, run as nobody, may read but not write.
        shared = tempfile.mkdtemp(prefix="kelvra-collector-ro-")
        self.addCleanup(shutil.rmtree, shared, True)
        os.chmod(shared, 0o755)
        binary = os.path.join(shared, "kelvra-collector")
        shutil.copy(BINARY, binary)
        path = os.path.join(shared, "c.db")
        server = Collector(path)
        server.request(post(checksum_body(other_sum(1))))
        self.assertEqual(server.terminate(), 0)
        os.chmod(path, 0o444)
        with open(path, "rb") as f:
            contents = f.read()

        def as_nobody():
            os.setgid(65534)
            os.setgroups([])
            os.setuid(65534)

        for where in (path, os.path.join(shared, "new.db")):
            with self.subTest(where):
                proc = subprocess.run([binary, "serve", "--database", where, "--listen",
                                       "127.0.0.1:0"], capture_output=True, timeout=TIMEOUT,
                                      env=env(), preexec_fn=as_nobody)
                err = proc.stderr.decode()
                self.assertEqual(proc.returncode, 1, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertRegex(err, "cannot write")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), contents)
        self.assertEqual(files_in(shared), ["c.db", "kelvra-collector"])

    def test_removed_or_replaced_database_stores_nothing_more(self):
        later = [other_sum(n) for n in range(2, 5)]
        for how in ("removed", "replaced"):
            with self.subTest(how):
                for name in files_in(self.dir):
                    os.unlink(os.path.join(self.dir, name))
                server = self.start()
                first = server.request(post(checksum_body(other_sum(1))))
                self.assertEqual(first.status, 200)
                self.assertEqual(server.request(get("/healthz")).status, 200)
                moved = self.db + ".moved"
                os.rename(self.db, moved)
                if how == "replaced":
                    shutil.copyfile(moved, self.db)
                for checksum in later:
                    r = server.request(post(checksum_body(checksum)))
                    self.assertEqual(r.status, 503, r)
                self.assertEqual(server.request(get("/healthz")).status, 503)
                # The log is written by a thread of its own: wait for the line.
                server.wait_for_line("removed or replaced")
                self.assertEqual(server.terminate(), 0)
                # None of the refused submissions reached a file.
                for path in (moved, self.db) if how == "replaced" else (moved,):
                    db = sqlite3.connect(path)
                    stored = {row[0] for row in db.execute("SELECT sha256 FROM submissions")}
                    db.close()
                    self.assertFalse(stored & set(later), path)
                if how == "removed":
                    self.assertFalse(os.path.exists(self.db))


    def test_repeat_is_answered_while_another_process_holds_the_write_lock(self):
        server = self.start()
        first = server.request(post(checksum_body(other_sum(1))))
        self.assertEqual(first.status, 200, first)
        receipt = re.search(RECEIPT, first.text).group(0)
        other = sqlite3.connect(self.db, isolation_level=None)
        other.execute("BEGIN IMMEDIATE")
        try:
            # Answered from the stored row: the writer, blocked by the lock,
            # would give 503 once its busy time-out (seconds) runs out.
            repeat = server.request(post(checksum_body(other_sum(1))))
            self.assertEqual(repeat.status, 200, repeat)
            self.assertIn(receipt, repeat.text)
        finally:
            other.execute("ROLLBACK")
            other.close()
        self.assertEqual(server.terminate(), 0)

    def test_a_database_of_the_earlier_layout_is_migrated_and_stays_plain_sqlite(self):
        # Two unique indexes and receipts drawn at random, as the first
        # layout wrote them; sent from loopback, as this test's repeat is, so
        # that the repeat names the receipt kept.
        db = sqlite3.connect(self.db)
        db.executescript(
            "CREATE TABLE submissions ("
            " id INTEGER PRIMARY KEY,"
            " sha256 TEXT NOT NULL UNIQUE CHECK (length(sha256) = 64),"
            " received_at_ms INTEGER NOT NULL,"
            " receipt TEXT NOT NULL UNIQUE CHECK (length(receipt) = 9),"
            " late INTEGER NOT NULL CHECK (late IN (0, 1)),"
            " remote_addr TEXT NOT NULL);"
            "PRAGMA user_version = 1;")
        old = {other_sum(1): "7K3M-Q0ZD", other_sum(2): "AAAA-0001"}
        for n, (checksum, receipt) in enumerate(old.items(), start=1):
            db.execute("INSERT INTO submissions (sha256, received_at_ms, receipt, late, remote_addr)"
                       " VALUES (?, ?, ?, 0, '127.0.0.1')", (checksum, 1763681467000 + n, receipt))
        db.commit()
        db.close()

        server = self.start()
        repeat = server.request(post(checksum_body(other_sum(1))))
        self.assertEqual(repeat.status, 200, repeat)
        self.assertIn(old[other_sum(1)], repeat.text)
        new = self.submit_many(server, 3)  # other_sum(0..2): two of them known
        self.assertEqual(new[other_sum(2)], old[other_sum(2)])
        self.assertEqual(server.terminate(), 0, server.log())
        self.assertEqual(files_in(self.dir), ["collector.db"])

        # Any SQLite reads it: no function, collation or module of ours.
        db = sqlite3.connect(f"file:{self.db}?mode=ro", uri=True)
        self.assertEqual(db.execute("PRAGMA integrity_check").fetchone(), ("ok",))
        self.assertEqual(db.execute("PRAGMA user_version").fetchone(), (5,))
        self.assertEqual(db.execute("SELECT count(*) FROM sqlite_schema WHERE type = 'index'")
                         .fetchone(), (0,))
        rows = db.execute("SELECT id, sha256, receipt FROM submissions ORDER BY id").fetchall()
        db.close()
        self.assertEqual([r[1] for r in rows], [other_sum(1), other_sum(2), other_sum(0)])
        self.assertEqual({r[1]: r[2] for r in rows[:2]}, old)
        self.assertEqual(len({r[2] for r in rows}), 3)
        self.assertEqual(rows[2][2], new[other_sum(0)])


class OfflineTools(CollectorTest):
    def setUp(self):
        super().setUp()
        server = self.start()
        self.assertEqual(server.request(post(checksum_body(other_sum(0)))).status, 200)
        self.assertEqual(server.terminate(), 0)

    def test_hostile_names_are_printed_cleaned(self):
        names = ["kowalski.cpp\x1b[1A\x1b[2K\rkowalski.cpp", "clear\x1b[2J.cpp", "two\nlines.cpp",
                 "bell\x07\x9b.cpp", os.fsdecode(b"latin1-\xb3\xf3d\xbc.cpp")]
        paths = [self.solution(n, b"x") for n in names]
        status, out, err = tool("verify", "--database", self.db, *paths)
        self.assertEqual((status, err), (1, ""))
        self.assertIsNone(CONTROL.search(out), out)
        lines = out.decode("utf-8").splitlines()
        self.assertEqual(len(lines), len(names), lines)
        for line in lines:
            self.assertIn(REPLACEMENT, line)
            self.assertTrue(line.endswith(" nie przyjęto"), line)

    def test_output_that_cannot_be_written_is_an_error(self):
        solution = self.solution("a.cpp", b"x")
        for command in (["export", "--database", self.db],
                        ["verify", "--database", self.db, solution]):
            with self.subTest(command=command[0], to="/dev/full"):
                with open("/dev/full", "wb") as full:
                    status, _, err = tool(*command, stdout=full)
                self.assertEqual(status, 1, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("writing the output failed", err)
            with self.subTest(command=command[0], to="closed"):
                proc = subprocess.run(
                    [BINARY, *command], stderr=subprocess.PIPE, timeout=TIMEOUT, env=env(),
                    preexec_fn=lambda: os.close(1))
                err = proc.stderr.decode()
                self.assertEqual(proc.returncode, 1, err)
                self.assertIn("writing the output failed", err)

    def test_odd_solution_paths_are_refused_at_once(self):
        fifo = os.path.join(self.dir, "fifo.cpp")
        os.mkfifo(fifo)
        status, out, err = tool("verify", "--database", self.db, fifo, "/dev/zero", self.dir)
        self.assertEqual((status, err), (1, ""))
        lines = out.decode().splitlines()
        self.assertEqual(len(lines), 3, lines)
        for line in lines:
            self.assertTrue(line.endswith(": Błąd odczytu pliku: to nie jest zwykły plik"), line)


if __name__ == "__main__":
    unittest.main()
