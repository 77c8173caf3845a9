"""Real parts around the collection server for the end-to-end tests.

- `private_network()` (from netns): runs the calling test file again inside
  new network and mount namespaces, so that the fixed ports of the shipped
  configuration (nginx on 443, the collector on 8731) belong to this test
  alone, with an /etc/hosts of its own that names the test host.
- `Collector`: `kelvra-collector serve` started with the command line of the
  shipped systemd unit, only the binary, the state directory and the socket's
  directory (`runtime_directory()`) moved; a deadline goes through the
  shipped options file, edited as an organiser edits it (`unit_options`).
- `Nginx` (from nginx_fixture): nginx with the shipped example site.
- `verify()`, `export()`: the offline subcommands.
- `Load`: clients posting fresh checksums without pause, every answer kept.

Every wait is bounded; every process is ended by its PID.
"""

import csv
import datetime
import grp
import http.client
import io
import json
import os
import re
import secrets
import shlex
import socket
import subprocess
import tempfile
import threading
import time

from netns import ipv6_loopback, private_network  # noqa: F401 (the tests use cf.*)
from nginx_fixture import Nginx  # noqa: F401

COLLECTOR = os.environ.get("KELVRA_COLLECTOR", "")
UNIT = os.environ.get("KELVRA_COLLECTOR_UNIT", "")
# The unit's options file (/etc/kelvra-collector/serve.conf in the package).
SERVE_CONF = os.environ.get("KELVRA_COLLECTOR_SERVE_CONF", "")
NGINX_SITE = os.environ.get("KELVRA_NGINX_SITE", "")

# The state directory of the unit (StateDirectory=kelvra-collector).
STATE_DIRECTORY = "/var/lib/kelvra-collector"
# The directory of the unit's socket (RuntimeDirectory=kelvra-collector).
RUNTIME_DIRECTORY = "/run/kelvra-collector"
# The group of nginx's workers here (nginx as root, its compiled-in user
# nobody and group nogroup); the unit gives its socket to www-data's.
NGINX_GROUP = "nogroup"
# A process of these tests that waits longer than this has hung.
WAIT = 30.0
# Exit status that CTest counts as a skipped test (SKIP_RETURN_CODE).
SKIPPED = 77

EXPORT_HEADER = ["sha256", "received_at", "receipt", "late", "remote_addr"]
# The receipt the collector gives: 40 bits as Crockford's base32, 4 + 4.
RECEIPT = r"[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}"
TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
# The answers that carry a receipt, as the contestants' program prints them.
ACCEPTED = re.compile(rf"Przyjęto: ([0-9a-f]{{64}}), ({TIME}) UTC, potwierdzenie ({RECEIPT})")
ACCEPTED_BEFORE = re.compile(
    rf"Przyjęto wcześniej: ([0-9a-f]{{64}}), ({TIME}) UTC, potwierdzenie ({RECEIPT})")


# --------------------------------------------------------------------------
# Small helpers


def require_environment(*names):
    """Fails at once, naming the variable, when a test runs outside ctest."""
    for name in names:
        if not os.environ.get(name):
            raise RuntimeError(f"{name} must be set (run through ctest)")


def free_port():
    """A loopback port that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def deadline_text(day):
    """A date as the collector's --deadline takes it."""
    return day.strftime("%d.%m.%Y")


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def utc_seconds(text):
    """"YYYY-MM-DD HH:MM:SS" (UTC) as a datetime."""
    return datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S").replace(
        tzinfo=datetime.timezone.utc)


class UnixHTTPConnection(http.client.HTTPConnection):
    """http.client over the Unix socket at `path`."""

    def __init__(self, path, timeout=WAIT):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def runtime_directory(group=NGINX_GROUP):
    """A directory in the unit's socket directory's place, made as the unit
    makes it: set-group-ID, entered by its owner and `group` alone. The
    caller removes it (shutil.rmtree)."""
    path = tempfile.mkdtemp(prefix="kelvra-run-")
    os.chown(path, -1, grp.getgrnam(group).gr_gid)
    os.chmod(path, 0o2750)
    return path


def established_unix(path):
    """The number of connections accepted on the Unix socket at `path` and
    open now, from /proc/net/unix of this network namespace."""
    count = 0
    with open("/proc/net/unix") as f:
        next(f)
        for line in f:
            fields = line.split()
            # Num RefCount Protocol Flags Type St Inode Path
            if len(fields) >= 8 and fields[7] == path and fields[5] == "03":  # connected
                count += 1
    return count


def http_request(port, method, path, body=None, headers=None, timeout=WAIT):
    """One plain HTTP/1.1 request to 127.0.0.1:port, or to the Unix socket
    at `port` when it is a path; (status, headers, body)."""
    conn = (UnixHTTPConnection(port, timeout=timeout) if isinstance(port, str)
            else http.client.HTTPConnection("127.0.0.1", port, timeout=timeout))
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def expand_command(line, environment):
    """An ExecStart= command split into words as systemd does it for the
    forms the shipped units use: a word that is exactly $NAME is replaced by
    the variable's value split at blanks (nothing when it is unset)."""
    argv = []
    for word in shlex.split(line):
        m = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if m:
            argv += environment.get(m.group(1), "").split()
        elif "$" in word:
            raise AssertionError(f"a variable inside a word is not expanded here: {word}")
        else:
            argv.append(word)
    return argv


def environment_file(text):
    """The variables of a systemd EnvironmentFile= for the forms it may
    hold: blank lines, comments (# or ;), NAME=value with the value taken
    whole, blanks around it dropped, optionally in one pair of quotes."""
    variables = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        m = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.*)", line)
        if not m:
            raise AssertionError(f"not an assignment in an environment file: {line!r}")
        value = m[2]
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
            value = value[1:-1]
        variables[m[1]] = value
    return variables


def unit_options(deadline=None):
    """The environment that the shipped options file gives the unit: as
    shipped when `deadline` is None, else with its deadline line uncommented
    and the date written in, as the file tells the organisers to do."""
    with open(SERVE_CONF, encoding="utf-8") as f:
        text = f.read()
    if deadline is not None:
        text, n = re.subn(r"(?m)^#(KELVRA_COLLECTOR_OPTIONS=--deadline) DD\.MM\.YYYY$",
                          rf"\1 {deadline}", text)
        if n != 1:
            raise AssertionError(f"{SERVE_CONF} has {n} deadline lines ready to edit, not one")
    return environment_file(text)


def unit_command(environment=None):
    """The ExecStart= command line of the shipped unit, split into words,
    with `environment` standing for its EnvironmentFile=."""
    with open(UNIT, encoding="utf-8") as f:
        lines = [line for line in f.read().splitlines() if line.startswith("ExecStart=")]
    if len(lines) != 1:
        raise AssertionError(f"{UNIT} holds {len(lines)} ExecStart= lines, not one")
    return expand_command(lines[0][len("ExecStart="):], environment or {})


def make_signing_key(path, name="kelvra-collector.test/log"):
    """Makes the public log's secret key at `path` with the built collector
    unless one is there (its directory made mode 0700); gives the verifier
    key, which it keeps beside the key as `path`.pub (nothing for a key made
    elsewhere)."""
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    if not os.path.exists(path):
        done = subprocess.run([COLLECTOR, "keygen", "--signing-key", path, name],
                              capture_output=True, text=True, timeout=WAIT, check=False)
        if done.returncode != 0:
            raise AssertionError(f"keygen failed: {done.stderr}")
        with open(path + ".pub", "w", encoding="utf-8") as f:
            f.write(done.stdout)
    if not os.path.exists(path + ".pub"):
        return None  # a key the test made itself
    with open(path + ".pub", encoding="utf-8") as f:
        return f.read().strip()


def option_value(argv, name):
    """The value after option `name` in argv (it must be there once)."""
    if argv.count(name) != 1:
        raise AssertionError(f"{name} is not given exactly once in {argv}")
    return argv[argv.index(name) + 1]


# --------------------------------------------------------------------------
# The collector


class Collector:
    """`kelvra-collector serve` as the shipped unit starts it, with its
    binary replaced by the built one, its state directory by `state_dir` and
    its socket's directory by `run_dir` (by default a directory in
    `state_dir`, which nginx cannot reach); `deadline` (DD.MM.YYYY) is given
    through the unit's options file (KELVRA_COLLECTOR_OPTIONS) when given,
    `listen` (HOST:PORT) replaces the unit's socket when given, with nginx
    trusted at 127.0.0.1 (the form of a collector that nginx reaches over
    the network), and `extra` options follow the unit's. `port` is where it
    listens: a port, or its socket's path. Its standard error goes to
    `log_path`."""

    def __init__(self, state_dir, deadline=None, listen=None, extra=(), run_dir=None):
        # The deadline arrives through the unit's options file.
        argv = unit_command(unit_options(deadline))
        if os.path.basename(argv[0]) != "kelvra-collector" or argv[1] != "serve":
            raise AssertionError(f"the unit does not start kelvra-collector serve: {argv}")
        database = option_value(argv, "--database")
        if os.path.dirname(database) != STATE_DIRECTORY:
            raise AssertionError(f"the unit's database {database} lies outside its "
                                 f"state directory {STATE_DIRECTORY}")
        self.database = os.path.join(state_dir, os.path.basename(database))
        argv = [COLLECTOR] + [self.database if a == database else a for a in argv[1:]]
        # The unit's credentials (%d): the public log's key, made once per
        # state directory as the package makes it once per machine.
        self.credentials = os.path.join(state_dir, "credentials")
        argv = [a.replace("%d", self.credentials) for a in argv]
        self.signing_key = option_value(argv, "--signing-key") if "--signing-key" in argv else None
        self.verifier_key = make_signing_key(self.signing_key) if self.signing_key else None
        unit_listen = option_value(argv, "--listen")
        if not unit_listen.startswith("unix:") or \
                os.path.dirname(unit_listen[len("unix:"):]) != RUNTIME_DIRECTORY:
            raise AssertionError(f"the unit's socket {unit_listen} lies outside its runtime "
                                 f"directory {RUNTIME_DIRECTORY}")
        if listen is not None:
            argv[argv.index("--listen") + 1] = listen
            if "--trusted-proxy" not in argv:
                argv += ["--trusted-proxy", "127.0.0.1"]
            # The unit's metrics port is fixed too: tests that choose their
            # own address get a free metrics port beside it.
            if "--metrics-listen" in argv:
                argv[argv.index("--metrics-listen") + 1] = f"127.0.0.1:{free_port()}"
        else:
            if run_dir is None:
                run_dir = os.path.join(state_dir, "run")
                os.makedirs(run_dir, mode=0o750, exist_ok=True)
            argv[argv.index("--listen") + 1] = "unix:" + os.path.join(
                run_dir, os.path.basename(unit_listen))
        self.metrics_listen = (option_value(argv, "--metrics-listen")
                               if "--metrics-listen" in argv else None)
        self.listen = option_value(argv, "--listen")
        if self.listen.startswith("unix:"):
            self.socket_path = self.listen[len("unix:"):]
            self.port = self.socket_path
        else:
            self.socket_path = None
            self.port = int(self.listen.rsplit(":", 1)[1])
        if deadline is not None and option_value(argv, "--deadline") != deadline:
            raise AssertionError(f"the unit does not pass on KELVRA_COLLECTOR_OPTIONS: {argv}")
        if deadline is None and "--deadline" in argv:
            raise AssertionError(f"the shipped options file sets a deadline: {argv}")
        self.argv = argv + list(extra)
        self.log_path = os.path.join(state_dir, "collector.log")
        self.proc = None

    def start(self):
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=log)
        self.wait_healthy()
        return self

    def wait_healthy(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"the collector exited with {self.proc.returncode}: "
                                     f"{self.log()}")
            try:
                status, _, body = http_request(self.port, "GET", "/healthz", timeout=5)
                if status == 200 and body == b"ok":
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError(f"the collector did not become healthy: {self.log()}")

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def log_when(self, done, timeout=WAIT):
        """The log once `done(log)` holds, or as it is after `timeout`: a
        thread of the collector writes it, a moment after the answer."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.log()
            if done(text) or time.monotonic() >= deadline:
                return text
            time.sleep(0.05)

    def stop(self):
        """SIGTERM; returns the exit status (the collector must end in time)."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.terminate()
        try:
            return self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the collector did not end on SIGTERM")

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def run_collector(*args, timeout=WAIT):
    """A subcommand of the collector run to its end; the CompletedProcess
    with text output."""
    return subprocess.run([COLLECTOR] + list(args), capture_output=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, encoding="utf-8")


def export(database, option="--database"):
    """The rows of `export` as dicts; the header is checked. `option` names
    the database: `--database` takes it, `--database-file` a file that holds it."""
    done = run_collector("export", option, database)
    if done.returncode != 0:
        raise AssertionError(f"export failed ({done.returncode}): {done.stderr}")
    rows = list(csv.reader(io.StringIO(done.stdout, newline="")))
    if not rows or rows[0] != EXPORT_HEADER:
        raise AssertionError(f"export header: {rows[:1]}")
    return [dict(zip(EXPORT_HEADER, row)) for row in rows[1:]]


def count_acknowledged(test, answers, exported):
    """Checks that every answer of `answers` (from Load) that gave a receipt
    names a row of `exported` (export's rows by checksum) with that receipt;
    gives how many did."""
    acknowledged = 0
    for _, sha, status, _, text, _ in answers:
        if status != 200:
            continue
        m = ACCEPTED.fullmatch(text)
        test.assertTrue(m and m[1] == sha, text)
        test.assertIn(sha, exported, f"acknowledged but not exported: {text}")
        test.assertEqual(exported[sha]["receipt"], m[3], text)
        acknowledged += 1
    return acknowledged


def established_to(port):
    """The number of established TCP connections (IPv4) whose remote end is
    127.0.0.1:port, from /proc/net/tcp of this network namespace."""
    target = f"0100007F:{port:04X}"
    count = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[2] == target and fields[3] == "01":  # TCP_ESTABLISHED
                count += 1
    return count


# --------------------------------------------------------------------------
# Load


class Load:
    """Client threads posting fresh checksums on kept-alive connections until
    stopped, or for `limit` seconds whatever the servers do; `connect(i)`
    makes client i's connection. Every answer is recorded as (time sent,
    sha256, status, Retry-After, text, time answered); status None when the
    connection failed. A client pauses a moment after anything but a 200, so
    that it never spins against a refusing server."""

    def __init__(self, connect, clients, limit):
        self.answers = []
        self._connect = connect
        self._limit = limit
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, args=(i,), daemon=True)
                         for i in range(clients)]

    def __enter__(self):
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=WAIT * 2)

    def _run(self, i):
        conn = self._connect(i)
        limit = time.monotonic() + self._limit
        while not self._stop.is_set() and time.monotonic() < limit:
            sha = secrets.token_hex(32)
            sent = time.monotonic()
            try:
                conn.request("POST", "/", body=json.dumps({"sha256": sha}),
                             headers={"Content-Type": "application/json"})
                resp = conn.getresponse()
                answer = (sent, sha, resp.status, resp.getheader("Retry-After"),
                          resp.read().decode("utf-8", "replace"), time.monotonic())
            except (OSError, http.client.HTTPException) as e:
                conn.close()
                answer = (sent, sha, None, None, f"{type(e).__name__}: {e}", time.monotonic())
            with self._lock:
                self.answers.append(answer)
            if answer[2] != 200:
                time.sleep(0.05)
        conn.close()

    def since(self, when):
        """The answers to requests sent at `when` or later."""
        with self._lock:
            return [a for a in self.answers if a[0] >= when]

    def count_ok(self, since):
        return sum(1 for a in self.since(since) if a[2] == 200)

    def snapshot(self):
        return self.since(0)

    def wait(self, when, count, what, timeout=60):
        """Waits until `count` answers to requests sent after `when` are in."""
        deadline = time.monotonic() + timeout
        while len(self.since(when)) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}")
            time.sleep(0.05)
