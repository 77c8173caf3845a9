"""The public log of `kelvra-collector serve --signing-key`, checked by code
we did not write: a small Go program (tlogcheck/main.go), built here against
Debian's golang.org/x/mod, opens every checkpoint with sumdb/note and checks
the tiles, every entry's inclusion and every two checkpoints' consistency
with sumdb/tlog. A key made by note.GenerateKey serves as well. Also: the
signing key's refusals, keygen's, bad tile paths beside working
submissions, a SIGKILL under load, and `kelvra-collector audit` against the
running server and against tampered copies of its files."""

import functools
import http.client
import http.server
import json
import os
import re
import secrets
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

import serve_fixture as sf  # noqa: E402
import tlogcheck_fixture  # noqa: E402

WAIT = 30.0
ORIGIN = "log.kelvra.test/etap"
FUTURE = "01.01.2200"
PAST = "01.01.2020"

# Go's tlogcheck, built once for the module.
from tlogcheck_fixture import setUpModule, tearDownModule  # noqa: E402,F401


def run(args, timeout=WAIT, extra_env=None):
    return sf.run_command(args, timeout, extra_env)


def keygen(path, name=ORIGIN):
    return sf.keygen(path, name)


def fetch(port, path, timeout=WAIT):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", "/log/" + path)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def submit(port, checksums):
    """POSTs each checksum over one keep-alive connection; all must be taken."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        for sha in checksums:
            conn.request("POST", "/", body=json.dumps({"sha256": sha}),
                         headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            body = resp.read()
            assert resp.status in (200, 403), (resp.status, body)
    finally:
        conn.close()


def fresh(n):
    return [secrets.token_hex(32) for _ in range(n)]


def note_size(note):
    return int(note.split(b"\n")[1])


def wait_for_size(port, size):
    """The first checkpoint of at least `size` entries."""
    deadline = time.monotonic() + WAIT
    while True:
        status, body = fetch(port, "checkpoint")
        if status == 200 and note_size(body) >= size:
            return body
        if time.monotonic() > deadline:
            raise AssertionError(f"no checkpoint of {size} entries: {status} {body!r}")
        time.sleep(0.1)


def wait_for_deadline(port):
    deadline = time.monotonic() + WAIT
    while True:
        status, body = fetch(port, "deadline")
        if status == 200:
            return body
        if time.monotonic() > deadline:
            raise AssertionError(f"no deadline checkpoint: {status} {body!r}")
        time.sleep(0.1)


def tile_path(kind, index, width=256):
    """Our path of a tile: kind is a level (0, 1, ...) or "entries"."""
    text = "%03d" % (index % 1000)
    index //= 1000
    while index > 0:
        text = "x%03d/%s" % (index % 1000, text)
        index //= 1000
    return f"tile/{kind}/{text}" + ("" if width == 256 else f".p/{width}")


def tiles_of(size):
    """Every tile path of a tree of `size` entries."""
    paths = []
    for kind, count in [("entries", size)] + [(level, size >> (8 * level))
                                              for level in range(8) if size >> (8 * level)]:
        paths += [tile_path(kind, i) for i in range(count // 256)]
        if count % 256:
            paths.append(tile_path(kind, count // 256, count % 256))
    return paths


def mirror(port, dest):
    """Copies the log's files into `dest` as they are served."""
    status, note = fetch(port, "checkpoint")
    assert status == 200
    files = {"checkpoint": note}
    status, body = fetch(port, "deadline")
    if status == 200:
        files["deadline"] = body
    for path in tiles_of(note_size(note)):
        status, body = fetch(port, path)
        assert status == 200, (path, status)
        files[path] = body
    for path, body in files.items():
        os.makedirs(os.path.dirname(os.path.join(dest, path)), exist_ok=True)
        with open(os.path.join(dest, path), "wb") as f:
            f.write(body)
    return files


def bundle_entries(data):
    out = []
    while data:
        n = data[0] << 8 | data[1]
        out.append(data[2:2 + n])
        data = data[2 + n:]
    return out


def make_bundle(entries):
    return b"".join(bytes([len(e) >> 8, len(e) & 255]) + e for e in entries)


class LogCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelvra-log-e2e-")
        self.servers = []
        self.count = 0

    def tearDown(self):
        for s in self.servers:
            s.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def serve(self, database, *args):
        """A server on `database`; unless told otherwise, its deadline lies
        far ahead."""
        if "--deadline" not in args:
            args += ("--deadline", FUTURE)
        server = sf.Collector(self.path(database), *args)
        self.servers.append(server)
        return server

    def tlogcheck(self, vkey, root, notes):
        """Runs the Go check over `notes`; its JSON summary."""
        files = []
        for note in notes:
            self.count += 1
            name = self.path(f"note-{self.count}")
            with open(name, "wb") as f:
                f.write(note)
            files.append(name)
        status, out, err = run([tlogcheck_fixture.program(), "check", vkey, root, *files], timeout=300)
        self.assertEqual((status, err), (0, ""), out)
        return json.loads(out)

    def audit(self, *args, extra_env=None):
        return run([sf.BINARY, "audit", *args], timeout=300, extra_env=extra_env)

    def assertOneLine(self, result, fragment):
        sf.assert_audit_refused(self, result, fragment)


class ReferenceLibraries(LogCase):
    def test_log_with_on_time_and_late_entries(self):
        key = self.path("key")
        vkey = keygen(key)
        self.assertRegex(vkey, r"^log\.kelvra\.test/etap\+[0-9a-f]{8}\+[A-Za-z0-9+/=]{44}$")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)

        # On time: three rounds, a checkpoint kept after each.
        a = self.serve("a.db", "--deadline", FUTURE, "--signing-key", key)
        notes = [wait_for_size(a.port, 0)]
        sent = []
        for _ in range(3):
            batch = fresh(100)
            submit(a.port, batch)
            sent += batch
            notes.append(wait_for_size(a.port, len(sent)))
        self.assertEqual(fetch(a.port, "deadline")[0], 404)
        summary = self.tlogcheck(vkey, f"http://127.0.0.1:{a.port}/log/", notes)
        self.assertEqual(summary, {"size": 300, "ontime": 300, "late": 0, "checkpoints": 4})
        state = self.path("state")
        status, out, err = self.audit("--log", f"http://127.0.0.1:{a.port}/log/",
                                      "--verifier-key", vkey, "--state", state)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("300 entries checked", out)
        self.assertIn("no deadline checkpoint yet: 300 entries on time", out)
        self.assertEqual(a.terminate(), 0)

        # The same database once the deadline has passed: the deadline
        # checkpoint covers what came before; what comes now is late.
        a = self.serve("a.db", "--deadline", PAST, "--signing-key", key)
        deadline = wait_for_deadline(a.port)
        self.assertEqual(note_size(deadline), 300)
        late = fresh(100)
        submit(a.port, late)
        notes.append(wait_for_size(a.port, 400))
        summary = self.tlogcheck(vkey, f"http://127.0.0.1:{a.port}/log/", notes + [deadline])
        self.assertEqual(summary, {"size": 400, "ontime": 300, "late": 100, "checkpoints": 6})

        # The audit: the tree extends the one it saw, the split holds.
        csv_file = self.path("on-time.csv")
        status, out, err = self.audit("--log", f"http://127.0.0.1:{a.port}/log",
                                      "--verifier-key", vkey, "--state", state,
                                      "--csv", csv_file, "--prove", sent[7].upper())
        self.assertEqual((status, err), (0, ""))
        self.assertIn("400 entries checked", out)
        self.assertIn("extends the 300 entries checked last time", out)
        self.assertIn("deadline checkpoint: 300 entries, 300 on time, 0 late; 100 late after it",
                      out)
        self.assertRegex(out, r"entry 7: " + sent[7] + r" \S+Z on-time\n")
        self.assertIn("in the deadline tree and on time", out)
        self.assertIn("the checkpoint extends the deadline checkpoint (300 entries, root ", out)
        with open(csv_file, newline="") as f:
            rows = f.read().split("\r\n")
        self.assertEqual(rows[0], "sha256,received_at,entry")
        self.assertEqual([r.split(",")[0] for r in rows[1:-1]], sent)
        self.assertEqual(rows[-1], "")
        status, out, err = self.audit("--log", f"http://127.0.0.1:{a.port}/log/",
                                      "--verifier-key", vkey, "--state", state,
                                      "--prove", late[0])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("not in the deadline tree", out)
        status, out, err = self.audit("--log", f"http://127.0.0.1:{a.port}/log/",
                                      "--verifier-key", vkey, "--state", state,
                                      "--prove", "ab" * 32)
        self.assertEqual(status, 3)
        self.assertIn("is not in the log", err)
        # These marks were made against two deadlines; the audit, told the
        # later one, refuses them.
        self.assertOneLine(self.audit("--log", f"http://127.0.0.1:{a.port}/log/",
                                      "--verifier-key", vkey, "--state", state,
                                      "--deadline", PAST),
                           "is marked on-time, but the deadline 2020-01-01T00:00:00.000Z")

        # A second log, late from its start, with its own key.
        key_b = self.path("key-b")
        vkey_b = keygen(key_b, "other.kelvra.test/etap")
        b = self.serve("b.db", "--deadline", PAST, "--signing-key", key_b)
        deadline_b = wait_for_deadline(b.port)
        self.assertEqual(note_size(deadline_b), 0)
        submit(b.port, fresh(40))
        note_b = wait_for_size(b.port, 40)
        summary = self.tlogcheck(vkey_b, f"http://127.0.0.1:{b.port}/log/", [note_b])
        self.assertEqual(summary, {"size": 40, "ontime": 0, "late": 40, "checkpoints": 1})
        status, out, err = self.audit("--log", f"http://127.0.0.1:{b.port}/log/",
                                      "--verifier-key", vkey_b, "--state", self.path("state-b"),
                                      "--deadline", PAST, "--csv", "-")
        self.assertEqual((status, out), (0, "sha256,received_at,entry\r\n"), err)
        self.assertIn("deadline checkpoint: 0 entries, 0 on time", err)
        # One log's checkpoints are no other's (the deadline checkpoint is
        # read first).
        self.assertOneLine(self.audit("--log", f"http://127.0.0.1:{b.port}/log/",
                                      "--verifier-key", vkey, "--state", self.path("state-c")),
                           "the deadline checkpoint: the note carries no signature by " + ORIGIN)

    def test_key_made_by_go_signs_for_go(self):
        key = self.path("go-key")
        status, out, err = run([tlogcheck_fixture.program(), "genkey", ORIGIN, key])
        self.assertEqual((status, err), (0, ""))
        vkey = out.strip()
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        server = self.serve("go.db", "--signing-key", key)
        submit(server.port, fresh(30))
        note = wait_for_size(server.port, 30)
        self.assertTrue(note.startswith(ORIGIN.encode() + b"\n30\n"), note)
        summary = self.tlogcheck(vkey, f"http://127.0.0.1:{server.port}/log/", [note])
        self.assertEqual(summary["size"], 30)
        with open(self.path("vkey"), "w") as f:
            f.write(vkey + "\n")
        status, out, err = self.audit("--log", f"http://127.0.0.1:{server.port}/log/",
                                      "--verifier-key", self.path("vkey"),
                                      "--state", self.path("state"))
        self.assertEqual((status, err), (0, ""))


class Refusals(LogCase):
    def test_serve_refuses_a_bad_signing_key(self):
        good = self.path("good")
        vkey = keygen(good)
        with open(good) as f:
            secret = f.read()

        def write(name, text, mode=0o600):
            path = self.path(name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, mode)
            return path

        os.mkdir(self.path("dir"))
        parts = secret.strip().split("+")
        parts[3] = ("0" if parts[3][0] != "0" else "1") + parts[3][1:]
        damaged = "+".join(parts) + "\n"
        cases = [
            ("missing", self.path("absent"), "cannot read --signing-key"),
            ("a directory", self.path("dir"), "not a regular file"),
            ("below a file", self.path("good", "key"), "cannot read --signing-key"),
            ("malformed", write("junk", "PRIVATE+KEY+x\n"), "not a secret key"),
            ("a verifier key", write("vkey", vkey + "\n"), "not a secret key"),
            ("damaged", write("damaged", damaged), "a damaged secret key"),
            ("world-readable", write("open", secret, 0o604), "is open to other users (mode 604)"),
            ("world-readable and writable", write("open2", secret, 0o666),
             "is open to other users (mode 666)"),
        ]
        for name, path, fragment in cases:
            with self.subTest(name):
                database = self.path(f"{name}.db")
                status, out, err = run([sf.BINARY, "serve", "--database", database, "--listen",
                                        "127.0.0.1:0", "--signing-key", path])
                self.assertEqual(status, 1, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(fragment, err)
                self.assertNotIn(secret.strip(), err)
                self.assertFalse(os.path.exists(database))

    def test_keygen_never_overwrites(self):
        key = self.path("key")
        keygen(key)
        with open(key, "rb") as f:
            before = f.read()
        status, out, err = run([sf.BINARY, "keygen", "--signing-key", key, ORIGIN])
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("exists already; a signing key is never overwritten", err)
        with open(key, "rb") as f:
            self.assertEqual(f.read(), before)
        status, out, err = run([sf.BINARY, "keygen", "--signing-key", self.path("k2"), "a b"])
        self.assertEqual(status, 1)
        self.assertFalse(os.path.exists(self.path("k2")))

    def test_bad_tile_paths_while_submissions_go_on(self):
        key = self.path("key")
        keygen(key)
        server = self.serve("t.db", "--signing-key", key)
        submit(server.port, fresh(10))
        wait_for_size(server.port, 10)
        cases = [
            # Beyond the tree, however many of the POSTs below it holds.
            ("tile/0/001", 404),
            ("tile/0/000.p/200", 404),
            ("tile/entries/000.p/200", 404),
            ("tile/1/000.p/1", 404),                 # no level-1 hash yet
            ("tile/0/abc", 400),                     # a malformed number
            ("tile/0/1", 400),
            ("tile/0/x000/000", 400),                # a leading group of zeros
            ("tile/0/x012/x345/x678/x901/x234/x567/890", 400),  # 20 digits
            ("tile/entries/x012/x345/x678/x901/x234/x567/890.p/5", 400),
            ("tile/0/000.p/0", 400),                 # partial widths 0 and 256
            ("tile/0/000.p/256", 400),
            ("tile/9/000", 404),
            ("tile/entries/000.p/10", 200),
            ("tile/0/000.p/10", 200),
        ]
        for path, expected in cases:
            with self.subTest(path):
                status, body = fetch(server.port, path)
                self.assertEqual(status, expected, body)
                sha = secrets.token_hex(32)
                conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
                conn.request("POST", "/", body=json.dumps({"sha256": sha}),
                             headers={"Content-Type": "application/json"})
                resp = conn.getresponse()
                self.assertEqual(resp.status, 200)
                self.assertIn(sha, resp.read().decode())
                conn.close()


class Client(threading.Thread):
    """Submits fresh checksums over one connection until told to stop, the
    server goes away or its bounds are reached."""

    def __init__(self, port, stop):
        super().__init__(daemon=True)
        self.port, self.stop = port, stop

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        limit = time.monotonic() + 20
        try:
            for _ in range(3000):
                if self.stop.is_set() or time.monotonic() > limit:
                    return
                conn.request("POST", "/", body=json.dumps({"sha256": secrets.token_hex(32)}),
                             headers={"Content-Type": "application/json"})
                conn.getresponse().read()
        except (OSError, http.client.HTTPException):
            return
        finally:
            conn.close()


class Kill(LogCase):
    def test_sigkill_under_load_keeps_every_checkpoint(self):
        key = self.path("key")
        vkey = keygen(key)
        server = self.serve("k.db", "--signing-key", key)
        stop = threading.Event()
        clients = [Client(server.port, stop) for _ in range(4)]
        for c in clients:
            c.start()
        seen = []
        state = self.path("state")
        audited = False
        until = time.monotonic() + 2.5
        while time.monotonic() < until:
            status, body = fetch(server.port, "checkpoint")
            if status == 200 and (not seen or body != seen[-1]):
                seen.append(body)
            if not audited and status == 200 and note_size(body) > 0:
                status, out, err = self.audit("--log", f"http://127.0.0.1:{server.port}/log/",
                                              "--verifier-key", vkey, "--state", state)
                self.assertEqual((status, err), (0, ""))
                audited = True
            time.sleep(0.05)
        server.kill()
        stop.set()
        for c in clients:
            c.join(WAIT)
        self.assertTrue(audited)
        largest = max(note_size(n) for n in seen)
        self.assertGreater(largest, 0)

        server = self.serve("k.db", "--signing-key", key)
        after = wait_for_size(server.port, largest)
        summary = self.tlogcheck(vkey, f"http://127.0.0.1:{server.port}/log/", seen + [after])
        self.assertEqual(summary["size"], note_size(after))
        status, out, err = self.audit("--log", f"http://127.0.0.1:{server.port}/log/",
                                      "--verifier-key", vkey, "--state", state)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("extends the", out)


class Restart(LogCase):
    def test_a_start_on_many_rows_serves_no_smaller_tree(self):
        """A start on 70,000 stored rows (written straight into the file, as
        the benchmarks make large stages): from the moment the server listens,
        every /log/checkpoint is 503 with Retry-After or names every row, and
        Go checks the tree it serves then."""
        rows = 70000
        key = self.path("key")
        vkey = keygen(key)
        server = self.serve("big.db", "--signing-key", key)
        server.terminate()
        fill = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                            "bench", "collector", "fill_rows.py")
        now_ms = int(time.time() * 1000)
        status, out, err = run([sys.executable, fill, self.path("big.db"), str(rows),
                                str(now_ms - rows), "1", str(now_ms + 86400000)], timeout=300)
        self.assertEqual((status, err), (0, ""), out)
        server = self.serve("big.db", "--signing-key", key)
        early = 0
        deadline = time.monotonic() + 120
        while True:
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
            try:
                conn.request("GET", "/log/checkpoint")
                resp = conn.getresponse()
                body = resp.read()
            finally:
                conn.close()
            if resp.status == 200:
                self.assertEqual(note_size(body), rows, body)
                break
            self.assertEqual(resp.status, 503, body)
            self.assertIsNotNone(resp.getheader("Retry-After"))
            early += 1
            self.assertLess(time.monotonic(), deadline, "no checkpoint of every row")
        print(f"{early} answers of 503 before the checkpoint of {rows} rows", file=sys.stderr)
        summary = self.tlogcheck(vkey, f"http://127.0.0.1:{server.port}/log/", [body])
        self.assertEqual(summary["size"], rows)


class TamperedMirror(LogCase):
    def test_audit_of_a_copy_and_of_tampered_copies(self):
        key = self.path("key")
        vkey = keygen(key)
        a = self.serve("a.db", "--signing-key", key)
        submit(a.port, fresh(200))
        wait_for_size(a.port, 200)
        earlier = mirror(a.port, self.path("earlier"))
        submit(a.port, fresh(100))
        wait_for_size(a.port, 300)
        good = mirror(a.port, self.path("good"))
        # A second server with the same key on another database: a fork of
        # the same size.
        b = self.serve("b.db", "--signing-key", key)
        submit(b.port, fresh(300))
        wait_for_size(b.port, 300)
        forked = mirror(b.port, self.path("forked"))

        state = self.path("state")
        status, out, err = self.audit("--log", self.path("good"), "--verifier-key", vkey,
                                      "--state", state)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("300 entries checked", out)

        def changed(files):
            entries = bundle_entries(files["tile/entries/000"])
            digit = entries[17][:1]
            entries[17] = (b"0" if digit != b"0" else b"1") + entries[17][1:]
            files["tile/entries/000"] = make_bundle(entries)

        def removed(files):
            entries = bundle_entries(files["tile/entries/001.p/44"])
            del entries[3]
            files["tile/entries/001.p/44"] = make_bundle(entries)

        def bad_signature(files):
            note = files["checkpoint"]
            at = len(note) - 12
            files["checkpoint"] = note[:at] + (b"A" if note[at:at + 1] != b"A" else b"B") + \
                note[at + 1:]

        def forked_checkpoint(files):
            files["checkpoint"] = forked["checkpoint"]

        def forked_log(files):
            files.clear()
            files.update(forked)

        def rolled_back(files):
            files.clear()
            files.update(earlier)

        def hash_tile_changed(files):
            tile = bytearray(files["tile/0/001.p/44"])
            tile[40] ^= 1
            files["tile/0/001.p/44"] = bytes(tile)

        cases = [
            ("one entry changed", changed, "entries do not hash to its checkpoint's root"),
            ("one entry removed", removed, "tile/entries/001.p/44 holds 43 entries, not the 44"),
            ("a bad signature", bad_signature, "the checkpoint: "),
            ("the checkpoint of a fork", forked_checkpoint,
             "entries do not hash to its checkpoint's root"),
            ("a forked log", forked_log, "the log forked: its first 300 entries"),
            ("an earlier log", rolled_back,
             "the log was rolled back: its checkpoint has 200 entries, fewer than the 300"),
            ("a hash tile changed", hash_tile_changed, "tile/0/001.p/44: hash 1 "),
        ]
        for name, tamper, fragment in cases:
            with self.subTest(name):
                files = dict(good)
                tamper(files)
                dest = self.path("tampered-" + name.replace(" ", "-"))
                for path, body in files.items():
                    os.makedirs(os.path.dirname(os.path.join(dest, path)), exist_ok=True)
                    with open(os.path.join(dest, path), "wb") as f:
                        f.write(body)
                copy = self.path("state-" + name.replace(" ", "-"))
                shutil.copytree(state, copy)
                self.assertOneLine(self.audit("--log", dest, "--verifier-key", vkey,
                                              "--state", copy), fragment)
                # What failed was not kept.
                with open(os.path.join(copy, "checkpoint"), "rb") as f:
                    self.assertEqual(f.read(), good["checkpoint"])

        # The copy over HTTPS, with a certificate of a root of the test's
        # own that only SSL_CERT_FILE makes trusted.
        cert, key_file = self.path("cert.pem"), self.path("cert-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key_file, "-out", cert],
                       check=True, capture_output=True, timeout=WAIT)
        handler = functools.partial(QuietFiles, directory=self.path("good"))
        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key_file)
        httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
        thread = threading.Thread(target=httpd.serve_forever, daemon=True)
        thread.start()
        try:
            url = f"https://127.0.0.1:{httpd.server_address[1]}/"
            no_proxy = {name: "" for name in ("https_proxy", "HTTPS_PROXY", "all_proxy",
                                              "ALL_PROXY")}
            status, out, err = self.audit("--log", url, "--verifier-key", vkey,
                                          "--state", self.path("state-https"),
                                          extra_env=dict(no_proxy, SSL_CERT_FILE=cert))
            self.assertEqual((status, err), (0, ""))
            self.assertIn("300 entries checked", out)
            self.assertOneLine(self.audit("--log", url, "--verifier-key", vkey,
                                          "--state", self.path("state-https"),
                                          extra_env=no_proxy),
                               "SSL certificate problem")
        finally:
            httpd.shutdown()
            httpd.server_close()
            thread.join(WAIT)
        # Plain HTTP only to a loopback address; other schemes not at all.
        for url in ("http://kelvra.invalid/log/", "ftp://127.0.0.1/log/"):
            with self.subTest(url):
                self.assertOneLine(self.audit("--log", url, "--verifier-key", vkey,
                                              "--state", self.path("state-refused")),
                                   "only https://")


class QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


if __name__ == "__main__":
    unittest.main()
