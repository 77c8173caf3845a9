"""`kelvra-collector audit` against logs that try to mislead or wear it out,
each served by a small HTTP server of the test's own on loopback: forged
sizes and repeated bundles, a slow server, a withheld deadline checkpoint,
a deadline checkpoint signed while the audit reads, server text meant to
disguise an error line, oversized headers; and a table of signed notes that
the audit must open exactly as Go's golang.org/x/mod/sumdb/note opens them.
Notes are signed by Go's note.Sign (tlogcheck sign), the trees are written
here from RFC 6962 (log_fixture), so no byte the audit checks comes from
the collector's own code."""

import base64
import datetime
import hashlib
import http.server
import json
import os
import pty
import secrets
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import log_fixture as lf  # noqa: E402
import serve_fixture as sf  # noqa: E402
import tlogcheck_fixture  # noqa: E402

ORIGIN = "hostile.kelvra.test/log"
WAIT = 60.0
# Go's tlogcheck, built once for the module.
from tlogcheck_fixture import setUpModule, tearDownModule  # noqa: E402,F401


def ms_text(ms):
    t = datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{ms % 1000:03d}Z"


def deadline_ms(day):
    d, m, y = (int(x) for x in day.split("."))
    return int(datetime.datetime(y, m, d, tzinfo=datetime.timezone.utc).timestamp()) * 1000


def entry(sha, ms, late):
    return f"{sha} {ms_text(ms)} {'late' if late else 'on-time'}\n".encode()


def bundle(entries):
    return b"".join(len(e).to_bytes(2, "big") + e for e in entries)


def subtree_hashes(leaves, level):
    """The hashes of the complete subtrees of 2^level leaves, in order."""
    nodes = list(leaves)
    for _ in range(level):
        nodes = [hashlib.sha256(b"\x01" + nodes[i] + nodes[i + 1]).digest()
                 for i in range(0, len(nodes) - 1, 2)]
    return nodes


def tiles(entries, size):
    """The entry bundles and hash tiles of the tree of the first `size`
    entries, as C2SP tlog-tiles names them (tile height 8)."""
    files = {}
    leaves = [lf.leaf_hash(e) for e in entries[:size]]
    for first in range(0, size, 256):
        width = min(256, size - first)
        suffix = "" if width == 256 else f".p/{width}"
        files["tile/entries/" + lf.tile_index(first // 256) + suffix] = \
            bundle(entries[first:first + width])
    level = 0
    while size >> (8 * level):
        nodes = subtree_hashes(leaves, 8 * level)
        for first in range(0, len(nodes), 256):
            width = min(256, len(nodes) - first)
            suffix = "" if width == 256 else f".p/{width}"
            files[f"tile/{level}/" + lf.tile_index(first // 256) + suffix] = \
                b"".join(nodes[first:first + width])
        level += 1
    return files


class Signer:
    """A key made by Go's note.GenerateKey; notes signed by note.Sign."""

    def __init__(self, directory, name=ORIGIN):
        self.secret = os.path.join(directory, "secret-" + name.replace("/", "_"))
        proc = subprocess.run([tlogcheck_fixture.program(), "genkey", name, self.secret],
                              capture_output=True, text=True, timeout=WAIT)
        assert proc.returncode == 0, proc.stderr
        self.vkey = proc.stdout.strip()
        self.name = name

    def sign(self, text):
        proc = subprocess.run([tlogcheck_fixture.program(), "sign", self.secret], input=text,
                              capture_output=True, timeout=WAIT)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    def checkpoint(self, entries, size, extra=b""):
        root = lf.tree_root([lf.leaf_hash(e) for e in entries[:size]])
        text = f"{self.name}\n{size}\n{base64.b64encode(root).decode()}\n".encode() + extra
        return self.sign(text)


class HostileServer:
    """An HTTP/1.1 server on 127.0.0.1 whose every answer `respond(path)`
    makes: (status, body) or (status, body, raw header lines), or None for
    404. A context manager; `requests` lists the paths asked for."""

    def __init__(self, respond):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                path = self.path[len("/log/"):] if self.path.startswith("/log/") else self.path
                outer.requests.append(path)
                answer = respond(path)
                if answer is None:
                    answer = (404, b"not found\n")
                status, body = answer[0], answer[1]
                headers = answer[2] if len(answer) > 2 else []
                head = f"HTTP/1.1 {status} X\r\nContent-Length: {len(body)}\r\n".encode()
                for line in headers:
                    head += line + b"\r\n"
                try:
                    self.wfile.write(head + b"\r\n" + body)
                    self.wfile.flush()
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass  # the audit hangs up on what it refuses

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/log/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(WAIT)


class AuditCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelvra-audit-hostile-")
        self.signer = Signer(self.dir)
        self.runs = 0

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def audit(self, log, *args, timeout=WAIT):
        """Runs the audit with a state of its own each time; (status, out, err)."""
        self.runs += 1
        proc = subprocess.run([sf.BINARY, "audit", "--log", log, "--verifier-key",
                               self.signer.vkey, "--state", self.path(f"state-{self.runs}"),
                               *args],
                              capture_output=True, timeout=timeout,
                              env=sf.env({"https_proxy": "", "HTTPS_PROXY": ""}))
        return proc.returncode, proc.stdout.decode("utf-8", "replace"), \
            proc.stderr.decode("utf-8", "replace")

    def assertFails(self, result, fragment):
        return sf.assert_audit_refused(self, result, fragment)


def make_entries(n, first_ms, step_ms, deadline):
    out = []
    for i in range(n):
        ms = first_ms + i * step_ms
        out.append(entry(secrets.token_hex(32), ms, ms // 1000 > deadline // 1000))
    return out


class WornOut(AuditCase):
    """Logs that would keep the audit reading for good."""

    def test_a_signed_size_beyond_any_log(self):
        one = make_entries(256, deadline_ms("01.01.2200") - 10**6, 10, deadline_ms("01.01.2200"))
        files = tiles(one, 256)
        huge = self.signer.sign(f"{ORIGIN}\n{1 << 62}\n{base64.b64encode(bytes(32)).decode()}\n"
                                .encode())
        at_limit = self.signer.sign(f"{ORIGIN}\n10000000\n{base64.b64encode(bytes(32)).decode()}\n"
                                    .encode())
        for name, checkpoint, fragment, most in [
                ("2^62 entries", huge,
                 "the checkpoint's tree has 4611686018427387904 entries, more than the 10000000 "
                 "this audit takes (--max-entries)", 2),
                # Any bundle asked for is the first one again: the second one
                # repeats its checksums.
                ("ten million entries of one bundle", at_limit,
                 f"the checksum {one[0][:64].decode()} is in the log twice: entries 0 and 256", 4)]:
            with self.subTest(name):
                def respond(path, checkpoint=checkpoint):
                    if path == "checkpoint":
                        return 200, checkpoint
                    if path.startswith("tile/entries/"):
                        return 200, files["tile/entries/000"]
                    return None

                with HostileServer(respond) as server:
                    self.assertFails(self.audit(server.url), fragment)
                    self.assertLessEqual(len(server.requests), most, server.requests)

        # A log of its stated size, refused by a smaller --max-entries.
        checkpoint = self.signer.checkpoint(one, 256)
        with HostileServer(lambda p: (200, checkpoint) if p == "checkpoint"
                           else (200, files[p]) if p in files else None) as server:
            self.assertFails(self.audit(server.url, "--max-entries", "255"),
                             "more than the 255 this audit takes")
            status, out, err = self.audit(server.url, "--max-entries", "256")
            self.assertEqual((status, err), (0, ""))
            self.assertIn("256 entries checked", out)

    def test_a_slow_log_ends_at_max_time(self):
        entries = make_entries(600, deadline_ms("01.01.2200") - 10**6, 10,
                               deadline_ms("01.01.2200"))
        files = tiles(entries, 600)
        files["checkpoint"] = self.signer.checkpoint(entries, 600)
        stop = threading.Event()

        def respond(path):
            # Every bundle takes two seconds, or until the test ends.
            if path.startswith("tile/entries/"):
                stop.wait(2)
            return (200, files[path]) if path in files else None

        with HostileServer(respond) as server:
            try:
                err = self.assertFails(self.audit(server.url, "--max-time", "3"),
                                       "the audit took its whole time (--max-time 3 s) with ")
            finally:
                stop.set()
        self.assertRegex(err, r"with (0|256) of the 600 entries read from ")


class Misled(AuditCase):
    """Logs whose answers would make an honest log look bad, or a bad one
    look honest."""

    def test_deadline_checkpoint_signed_while_the_audit_reads(self):
        deadline = "01.03.2025"
        d = deadline_ms(deadline)
        entries = make_entries(300, d - 200 * 1000, 1000, d)  # 201 on time
        before = tiles(entries, 250)
        before["checkpoint"] = self.signer.checkpoint(entries, 250)
        after = dict(before)
        after.update(tiles(entries, 300))
        after["checkpoint"] = self.signer.checkpoint(entries, 300)
        after["deadline"] = self.signer.checkpoint(entries, 260)
        after.update(tiles(entries, 260))
        for moment in ("deadline", "checkpoint"):
            with self.subTest(f"signed right after the first request for the {moment}"):
                state = {"moved": False}

                def respond(path, moment=moment, state=state):
                    files = after if state["moved"] else before
                    if path == moment:
                        state["moved"] = True
                    return (200, files[path]) if path in files else None

                with HostileServer(respond) as server:
                    status, out, err = self.audit(server.url, "--deadline", deadline)
                self.assertEqual((status, err), (0, ""))
                self.assertIn("300 entries checked", out)
                self.assertIn("deadline checkpoint: 260 entries, 201 on time", out)

    def test_withheld_deadline_checkpoint(self):
        # Thirteen months after the deadline, no deadline checkpoint, and
        # five entries "on time" added after it.
        deadline = (datetime.datetime.now(datetime.timezone.utc) -
                    datetime.timedelta(days=396)).strftime("%d.%m.%Y")
        d = deadline_ms(deadline)
        entries = make_entries(40, d - 40 * 1000, 1000, d)[:35] + \
            make_entries(5, d - 5000, 100, d)
        files = tiles(entries, 40)
        files["checkpoint"] = self.signer.checkpoint(entries, 40)
        csv_file = self.path("on-time.csv")
        with HostileServer(lambda p: (200, files[p]) if p in files else None) as server:
            self.assertFails(self.audit(server.url, "--deadline", deadline, "--csv", csv_file),
                             "the log serves no deadline checkpoint, though the deadline "
                             f"{ms_text(d)} passed 396 days ago by this computer's clock")
            self.assertFalse(os.path.exists(csv_file))
            # Without a deadline, nothing says it is due.
            status, out, err = self.audit(server.url)
            self.assertEqual((status, err), (0, ""))
            self.assertIn("no deadline checkpoint yet: 40 entries on time", out)

    def test_error_lines_quote_the_server_safely(self):
        sha = secrets.token_hex(4)
        disguise = ("\u202e" + "deifirev" + "\u202c" + "\ufeff" + "\u2066\u2069\u200f\u061c" +
                    "\x1b[2J").encode()
        bad = [sha.encode() + b" " + disguise + b"\n"]
        files = tiles(bad, 1)
        files["checkpoint"] = self.signer.checkpoint(bad, 1)
        with HostileServer(lambda p: (200, files[p]) if p in files else None) as server:
            err = self.assertFails(self.audit(server.url),
                                   "entry 0 (in tile/entries/000.p/1) is not an entry as the "
                                   "log writes it")
        for c in "\u202e\u202c\ufeff\u2066\u2069\u200f\u061c\x1b":
            self.assertNotIn(c, err)
        self.assertIn("\ufffddeifirev\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd[2J", err)

    def test_oversized_headers_are_named(self):
        cases = [
            ("one line over libcurl's limit", [b"X-Pad: " + b"a" * 200000],
             "GET {url}deadline: the answer's header has a line over 100 KiB, more than "
             "libcurl takes"),
            ("many lines over ours", [b"X-Pad-%d: %s" % (i, b"a" * 1000) for i in range(80)],
             "GET {url}deadline: the answer's header is over 64 KiB, larger than any log's"),
        ]
        for name, headers, fragment in cases:
            with self.subTest(name):
                with HostileServer(lambda p, h=headers: (200, b"x", h)) as server:
                    err = self.assertFails(self.audit(server.url),
                                           fragment.format(url=server.url))
                self.assertNotIn("Out of memory", err)


class Progress(AuditCase):
    def test_progress_only_on_a_terminal(self):
        entries = make_entries(600, deadline_ms("01.01.2200") - 10**6, 10,
                               deadline_ms("01.01.2200"))
        files = tiles(entries, 600)
        files["checkpoint"] = self.signer.checkpoint(entries, 600)
        with HostileServer(lambda p: (200, files[p]) if p in files else None) as server:
            status, out, err = self.audit(server.url)
            self.assertEqual((status, err), (0, ""))
            # Standard error on a terminal, standard output not.
            leader, follower = pty.openpty()
            try:
                proc = subprocess.Popen(
                    [sf.BINARY, "audit", "--log", server.url, "--verifier-key", self.signer.vkey,
                     "--state", self.path("state-tty")],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=follower,
                    env=sf.env())
                os.close(follower)
                follower = None
                shown = b""
                limit = time.monotonic() + WAIT
                while time.monotonic() < limit:
                    ready, _, _ = select.select([leader], [], [], 1)
                    if not ready:
                        if proc.poll() is not None:
                            break
                        continue
                    try:
                        chunk = os.read(leader, 4096)
                    except OSError:  # the terminal's other side closed
                        break
                    if not chunk:
                        break
                    shown += chunk
                out = proc.stdout.read().decode()
                self.assertEqual(proc.wait(WAIT), 0, shown)
                proc.stdout.close()
            finally:
                os.close(leader)
                if follower is not None:
                    os.close(follower)
        self.assertIn("600 entries checked", out)
        self.assertIn(b"\raudit: 600 of 600 entries checked (100 %)", shown)
        # The line is cleared when the audit ends.
        self.assertTrue(shown.endswith(b"\r\x1b[K"), shown)


class NotesAsGoOpensThem(AuditCase):
    """Each note is the checkpoint of an empty log: the audit passes exactly
    when it opens the note. Go's note.Open must agree on every one."""

    def test_table_of_notes(self):
        empty = base64.b64encode(hashlib.sha256(b"").digest()).decode()
        text = f"{ORIGIN}\n0\n{empty}\n".encode()
        good = self.signer.sign(text)
        ours = good[len(text) + 1:]  # "— name base64\n"
        witness = Signer(self.dir, "witness.kelvra.test")
        other = witness.sign(text)[len(text) + 1:]
        sig = base64.b64decode(ours.split(b" ")[2])
        dash = "\u2014 ".encode()
        name = ORIGIN.encode()

        def line(blob, who=name):
            return dash + who + b" " + base64.b64encode(blob) + b"\n"

        # The same signature with the two unused bits of its last base64
        # character set: the same bytes to Go's decoder.
        b64 = ours.split(b" ")[2].rstrip(b"\n")
        alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
        last = b64[-2]
        loose = b64[:-2] + bytes([alphabet[alphabet.index(last) | 3]]) + b"="
        # S + L: the same signature in a form Ed25519 forbids.
        order = 2**252 + 27742317777372353535851937790883648493
        s = int.from_bytes(sig[36:68], "little") + order
        malleated = sig[:36] + s.to_bytes(32, "little") if s < 2**256 else None

        def signed(extra):
            return self.signer.sign(text + extra)

        cases = [
            ("as signed", good, True),
            ("an extension line, signed", signed(b"ext\n"), True),
            ("U+FFFD itself, signed", signed("\ufffd\n".encode()), True),
            ("DEL and U+0085, signed", signed(b"\x7f\xc2\x85\n"), True),
            ("bidirectional controls, signed", signed("\u202e\ufeff\n".encode()), True),
            # Signed as they are: only the rules of the format refuse them.
            ("not UTF-8", signed(b"\xff\n"), False),
            ("a surrogate", signed(b"\xed\xa0\x80\n"), False),
            ("an overlong encoding", signed(b"\xc0\xaf\n"), False),
            ("past U+10FFFF", signed(b"\xf4\x90\x80\x80\n"), False),
            ("cut short", signed(b"\xe2\x80\n"), False),
            ("a tab", signed(b"a\tb\n"), False),
            ("a carriage return", signed(b"a\r\n"), False),
            ("a NUL", signed(b"a\0b\n"), False),
            ("100 signature lines", good + other * 99, True),
            ("101 signature lines", good + other * 100, False),
            ("101 lines, all ours", good + ours * 100, False),
            ("our line again, not verified again", good + line(sig[:4] + bytes(64)), True),
            ("a bad line of ours first", text + b"\n" + line(sig[:4] + bytes(64)) + ours, False),
            ("our name with another key hash", text + b"\n" + line(b"\0\0\0\0" + sig[4:]) + ours,
             True),
            ("another signer's line not base64", good + dash + b"witness AAA*\n", False),
            ("another signer's line unpadded", good + dash + b"witness AAAAAAA\n", False),
            ("another signer's line of four bytes", good + line(b"abcd", b"witness"), False),
            ("another signer's line of five bytes", good + line(b"abcde", b"witness"), True),
            ("a name with U+00A0", good + line(b"abcde", "w\u00a0x".encode()), False),
            ("a name with U+3000", good + line(b"abcde", "w\u3000x".encode()), False),
            ("a name with U+200B (not a space)", good + line(b"abcde", "w\u200bx".encode()), True),
            ("a name with '+'", good + line(b"abcde", b"w+x"), False),
            ("an empty name", good + dash + b" " + base64.b64encode(b"abcde") + b"\n", False),
            ("a line without a signature", good + dash + b"witness\n", False),
            ("a line with two spaces", good + dash + b"witness  " + base64.b64encode(b"abcde") +
             b"\n", False),
            ("a hyphen for the dash", good + b"- witness " + base64.b64encode(b"abcde") + b"\n",
             False),
            ("unused base64 bits set", text + b"\n" + dash + name + b" " + loose + b"\n", True),
            ("no final line feed", good[:-1], False),
            ("no blank line", text + ours, False),
            ("a blank line more", text + b"\n\n" + ours, False),
            ("nothing after the blank line", text + b"\n", False),
            ("only another signer", text + b"\n" + other, False),
        ]
        if malleated:
            cases.append(("S + L", text + b"\n" + line(malleated), False))
        files = []
        for i, (_, note, _) in enumerate(cases):
            files.append(self.path(f"note-{i}"))
            with open(files[-1], "wb") as f:
                f.write(note)
        proc = subprocess.run([tlogcheck_fixture.program(), "open", self.signer.vkey, *files],
                              capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        # Split at line feeds only: a text may hold U+0085 or U+2028.
        go = [json.loads(x) for x in proc.stdout.split("\n") if x]
        self.assertEqual(len(go), len(cases))
        for (name, note, opens), go_says in zip(cases, go):
            with self.subTest(name):
                self.assertEqual(go_says["ok"], opens, f"Go: {go_says}")
                mirror = self.path("mirror-" + name.replace(" ", "-").replace("/", "_"))
                os.makedirs(mirror)
                with open(os.path.join(mirror, "checkpoint"), "wb") as f:
                    f.write(note)
                status, out, err = self.audit(mirror)
                self.assertEqual(status == 0, opens, (out, err))
                if not opens:
                    self.assertIn("kelvra-collector: audit: the checkpoint: ", err)


if __name__ == "__main__":
    unittest.main()
