"""Shared pieces of the collector's end-to-end tests: the built
`kelvra-collector serve` on a free loopback port with a temporary database,
and raw HTTP/1.1 over sockets, so every byte on the wire is the test's own.
"""

import csv
import hashlib
import io
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import tempfile
import time
import unittest

BINARY = os.environ.get("KELVRA_COLLECTOR", "")
TIMEOUT = 10


def env(extra=None):
    """The environment of the server: the test's, without locale settings,
    with `extra` added."""
    e = {k: v for k, v in os.environ.items() if k not in ("LANG", "LANGUAGE", "LC_ALL")}
    e.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    e.update(extra or {})
    return e


def run_command(args, timeout, extra_env=None):
    """(status, standard output, standard error) of a command run in the
    server's environment with no standard input. Decoded by hand: text mode
    would turn a CSV's CRLF into LF."""
    proc = subprocess.run(args, capture_output=True, timeout=timeout, env=env(extra_env),
                          stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def assert_audit_refused(test, result, fragment):
    """`result` (status, out, err) of an audit that failed with status 1 and
    one line on standard error that says `fragment`; gives that line."""
    status, out, err = result
    test.assertEqual(status, 1, (out, err))
    test.assertEqual(out, "")
    test.assertEqual(len(err.splitlines()), 1, err)
    test.assertTrue(err.startswith("kelvra-collector: audit: "), err)
    test.assertIn(fragment, err)
    return err


def keygen(path, name, timeout=60.0):
    """A new signing key at `path` for the log `name`; its verifier key."""
    status, out, err = run_command([BINARY, "keygen", "--signing-key", path, name], timeout)
    assert (status, err) == (0, ""), (status, err)
    return out.strip()


class Collector:
    """`kelvra-collector serve` on 127.0.0.1 and a port the kernel picks, or
    on the Unix socket `socket_path` when given."""

    def __init__(self, database, *args, preexec_fn=None, extra_env=None, socket_path=None):
        self.database = database
        self.lines = []
        self._cond = threading.Condition()
        self.socket_path = socket_path
        listen = "unix:" + socket_path if socket_path else "127.0.0.1:0"
        self.proc = subprocess.Popen(
            [BINARY, "serve", "--database", database, "--listen", listen, *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env(extra_env), preexec_fn=preexec_fn)
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()
        if socket_path:
            self.wait_for_line(r"listening on " + re.escape(listen) + ",")
            self.port = socket_path  # what Connection takes
            return
        line = self.wait_for_line(r"listening on 127\.0\.0\.1:(\d+)")
        self.port = int(re.search(r":(\d+),", line).group(1))

    def _read_log(self):
        with self.proc.stderr:
            for raw in self.proc.stderr:
                with self._cond:
                    self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                    self._cond.notify_all()
        with self._cond:
            self.lines.append(None)  # end of the log
            self._cond.notify_all()

    def wait_for_line(self, pattern, timeout=TIMEOUT):
        """The first log line matching `pattern`; fails after `timeout`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if line is not None and re.search(pattern, line):
                        return line
                if None in self.lines:
                    raise AssertionError("the server ended; log: %r" % self.lines)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no log line %r in %r" % (pattern, self.lines))
                self._cond.wait(left)

    def log(self):
        with self._cond:
            return [line for line in self.lines if line is not None]

    def connect(self):
        return Connection(self.port)

    def request(self, raw):
        """Sends `raw` on a new connection; the one response."""
        with self.connect() as c:
            c.send(raw)
            return c.response()

    def terminate(self, timeout=TIMEOUT):
        """SIGTERM; gives the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        finally:
            self._reader.join(timeout)
            self.proc.stdout.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(TIMEOUT)
        self._reader.join(TIMEOUT)
        self.proc.stdout.close()


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case names
        self.body = body

    @property
    def text(self):
        return self.body.decode("utf-8")

    def __repr__(self):
        return "Response(%d, %r, %r)" % (self.status, self.headers, self.body)


class Connection:
    """One connection that reads HTTP/1.1 responses with Content-Length: TCP
    to 127.0.0.1:`port`, or to the Unix socket at `port` when it is a path."""

    def __init__(self, port, timeout=TIMEOUT):
        if isinstance(port, str):
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.sock.settimeout(timeout)
                self.sock.connect(port)
            except BaseException:
                self.sock.close()
                raise
        else:
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def send(self, raw):
        self.sock.sendall(raw)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("the server closed the connection")
        self.buf += chunk

    def response(self):
        r = self.response_head()
        length = int(r.headers.get("content-length", "0"))
        while len(self.buf) < length:
            self._fill()
        r.body, self.buf = self.buf[:length], self.buf[length:]
        return r

    def response_head(self):
        """The status line and headers of a response that has no body (to HEAD)."""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ", 2)[1])
        headers = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
        return Response(status, headers, b"")

    def closed_by_server(self, timeout=TIMEOUT):
        """True when the server ends the connection within `timeout` s."""
        self.sock.settimeout(timeout)
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def post(body, content_type="application/json", extra=b""):
    """A POST / with `body` (bytes or str), as the contestants' program sends it."""
    if isinstance(body, str):
        body = body.encode()
    return (b"POST / HTTP/1.1\r\nHost: collector.test\r\nUser-Agent: test\r\n"
            b"Content-Type: " + content_type.encode() + b"\r\n" + extra +
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def get(path, extra=b""):
    return b"GET " + path.encode() + b" HTTP/1.1\r\nHost: collector.test\r\n" + extra + b"\r\n"


def checksum_body(checksum):
    return '{"sha256":"%s"}' % checksum


SOLUTION = b"int main() { return 0; }\n"
SUM = hashlib.sha256(SOLUTION).hexdigest()
RECEIPT = r"[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}"
TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
PLAIN = "text/plain; charset=utf-8"


def run_tool(*args):
    proc = subprocess.run([BINARY, *args], capture_output=True, timeout=TIMEOUT, env=env())
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def other_sum(n):
    return hashlib.sha256(b"solution %d" % n).hexdigest()


class CollectorTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelvra-collector-e2e-")
        self.db = os.path.join(self.dir, "collector.db")
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *args, preexec_fn=None, extra_env=None, socket_path=None):
        """A server; unless told otherwise, its deadline lies far ahead, and
        its event loops are as many as KELVRA_COLLECTOR_THREADS says (when
        set: the suites run with one loop as well as with the default)."""
        if "--deadline" not in args:
            args += ("--deadline", "31.12.2099")
        threads = os.environ.get("KELVRA_COLLECTOR_THREADS")
        if threads and "--threads" not in args:
            args += ("--threads", threads)
        server = Collector(self.db, *args, preexec_fn=preexec_fn, extra_env=extra_env,
                           socket_path=socket_path)
        self.servers.append(server)
        return server

    def export(self):
        status, out, err = run_tool("export", "--database", self.db)
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.endswith("\r\n"))
        return list(csv.DictReader(io.StringIO(out, newline="")))

    def solution(self, name, contents):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(contents)
        return path
