"""Real parts around the collection server for the end-to-end tests.

- `private_network()`: runs the calling test file again inside new network
  and mount namespaces (unshare): a loopback of its own, so that the fixed
  ports of the shipped configuration (nginx on 443, the collector on 8731)
  belong to this test alone and nothing can leave the machine; and an
  /etc/hosts of its own, bind-mounted, that names the test host.
- `Collector`: `kelvra-collector serve` started with the command line of the
  shipped systemd unit, only the binary and the state directory moved.
- `Nginx`: nginx started with the shipped example site, only the certificate,
  the key and the server name replaced.
- `verify()`, `export()`: the offline subcommands.

Every wait is bounded; every process is ended by its PID.
"""

import csv
import datetime
import fcntl
import http.client
import io
import os
import re
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

COLLECTOR = os.environ.get("KELVRA_COLLECTOR", "")
UNIT = os.environ.get("KELVRA_COLLECTOR_UNIT", "")
NGINX_SITE = os.environ.get("KELVRA_NGINX_SITE", "")

# The state directory of the unit (StateDirectory=kelvra-collector).
STATE_DIRECTORY = "/var/lib/kelvra-collector"
# A process of these tests that waits longer than this has hung.
WAIT = 30.0
# Exit status that CTest counts as a skipped test (SKIP_RETURN_CODE).
SKIPPED = 77

EXPORT_HEADER = ["sha256", "received_at", "receipt", "late", "remote_addr"]
# The receipt the collector gives: 40 bits as Crockford's base32, 4 + 4.
RECEIPT = r"[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}"
TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"


# --------------------------------------------------------------------------
# A network and /etc/hosts of the test's own

_INSIDE = "KELVRA_PRIVATE_NETWORK"


def private_network(hosts):
    """Call first in a test file's main. Outside the namespaces it runs the
    same command again inside new network and mount namespaces and exits
    with its status (SKIPPED when namespaces cannot be made here). Inside it
    brings the loopback interface up and bind-mounts a hosts file that maps
    each name of `hosts` to 127.0.0.1, and an empty resolv.conf, so that no
    name is ever looked up anywhere else."""
    if os.environ.get(_INSIDE) != "1":
        unshare = shutil.which("unshare")
        if unshare is None:
            print("unshare (util-linux) not found: skipped", file=sys.stderr)
            sys.exit(SKIPPED)
        args = [unshare, "--net", "--mount"]
        if os.geteuid() != 0:
            args[1:1] = ["--user", "--map-root-user"]
        probe = subprocess.run(args + ["true"], capture_output=True)
        if probe.returncode != 0:
            print("cannot make network and mount namespaces here: skipped: "
                  + probe.stderr.decode(errors="replace"), file=sys.stderr)
            sys.exit(SKIPPED)
        env = dict(os.environ, **{_INSIDE: "1"})
        # The whole original command line, a runner such as run_suite.py
        # included.
        done = subprocess.run(args + ["--", sys.executable] + sys.orig_argv[1:], env=env)
        sys.exit(done.returncode)

    _loopback_up()
    etc = tempfile.mkdtemp(prefix="kelvra-etc-")
    with open(os.path.join(etc, "hosts"), "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost\n")
        for name in hosts:
            f.write(f"127.0.0.1 {name}\n")
    open(os.path.join(etc, "resolv.conf"), "w").close()
    for name in ("hosts", "resolv.conf"):
        subprocess.run(["mount", "--bind", os.path.join(etc, name), "/etc/" + name],
                       check=True, timeout=WAIT)
    for name in hosts:
        if socket.gethostbyname(name) != "127.0.0.1":
            raise RuntimeError(f"the private /etc/hosts does not take effect for {name}")


def _loopback_up():
    """ip link set lo up, through the ioctls."""
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH", b"lo", 0)
        flags = struct.unpack("16sH", fcntl.ioctl(s.fileno(), siocgifflags, req + b"\0" * 14)[:18])[1]
        fcntl.ioctl(s.fileno(), siocsifflags, struct.pack("16sH", b"lo", flags | iff_up) + b"\0" * 14)


def ipv6_loopback():
    """True when ::1 can be bound here."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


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


def http_request(port, method, path, body=None, headers=None, timeout=WAIT):
    """One plain HTTP/1.1 request to 127.0.0.1:port; (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def unit_command():
    """The ExecStart= command line of the shipped unit, split into words."""
    with open(UNIT, encoding="utf-8") as f:
        lines = [line for line in f.read().splitlines() if line.startswith("ExecStart=")]
    if len(lines) != 1:
        raise AssertionError(f"{UNIT} holds {len(lines)} ExecStart= lines, not one")
    return shlex.split(lines[0][len("ExecStart="):])


def option_value(argv, name):
    """The value after option `name` in argv (it must be there once)."""
    if argv.count(name) != 1:
        raise AssertionError(f"{name} is not given exactly once in {argv}")
    return argv[argv.index(name) + 1]


# --------------------------------------------------------------------------
# The collector


class Collector:
    """`kelvra-collector serve` as the shipped unit starts it, with its
    binary replaced by the built one and its state directory by `state_dir`;
    `deadline` (DD.MM.YYYY) is appended as --deadline when given, `listen`
    replaces the unit's address when given. Its standard error goes to
    `log_path`."""

    def __init__(self, state_dir, deadline=None, listen=None):
        argv = unit_command()
        if os.path.basename(argv[0]) != "kelvra-collector" or argv[1] != "serve":
            raise AssertionError(f"the unit does not start kelvra-collector serve: {argv}")
        database = option_value(argv, "--database")
        if os.path.dirname(database) != STATE_DIRECTORY:
            raise AssertionError(f"the unit's database {database} lies outside its "
                                 f"state directory {STATE_DIRECTORY}")
        self.database = os.path.join(state_dir, os.path.basename(database))
        argv = [COLLECTOR] + [self.database if a == database else a for a in argv[1:]]
        if listen is not None:
            argv[argv.index("--listen") + 1] = listen
        self.listen = option_value(argv, "--listen")
        self.port = int(self.listen.rsplit(":", 1)[1])
        if deadline is not None:
            argv += ["--deadline", deadline]
        self.argv = argv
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


def export(database):
    """The rows of `export` as dicts; the header is checked."""
    done = run_collector("export", "--database", database)
    if done.returncode != 0:
        raise AssertionError(f"export failed ({done.returncode}): {done.stderr}")
    rows = list(csv.reader(io.StringIO(done.stdout, newline="")))
    if not rows or rows[0] != EXPORT_HEADER:
        raise AssertionError(f"export header: {rows[:1]}")
    return [dict(zip(EXPORT_HEADER, row)) for row in rows[1:]]


# --------------------------------------------------------------------------
# nginx with the shipped site


class Nginx:
    """nginx as root with a temporary prefix, its http block holding the
    shipped example site in which only the certificate, the key and the
    server name are replaced (and the IPv6 listener dropped where the
    namespace has no IPv6). Its access log records the protocol of each
    request."""

    SEARCH_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/usr/local/sbin"])
    ACCESS_FORMAT = "$remote_addr $server_protocol $request_method $request_uri $status"

    def __init__(self, cert, key, server_name):
        program = shutil.which("nginx", path=self.SEARCH_PATH)
        if program is None:
            raise AssertionError("nginx not found (Debian package nginx-light)")
        self.dir = tempfile.mkdtemp(prefix="kelvra-nginx-")
        os.chmod(self.dir, 0o755)  # the workers run as nobody
        self.proc = None
        try:
            self._configure(cert, key, server_name)
            self._start(program)
        except BaseException:
            self.stop()
            raise

    @staticmethod
    def adapted_site(cert, key, server_name):
        """The shipped site with test paths; each replaced line must be
        there exactly once, so that a change of the shipped file shows."""
        with open(NGINX_SITE, encoding="utf-8") as f:
            site = f.read()
        replacements = [
            (r"^(\s*ssl_certificate) \S+;$", rf"\1 {cert};"),
            (r"^(\s*ssl_certificate_key) \S+;$", rf"\1 {key};"),
            (r"^(\s*server_name) \S+;$", rf"\1 {server_name};"),
        ]
        if not ipv6_loopback():
            replacements.append((r"^\s*listen \[::\]:443 .*$", ""))
        for pattern, replacement in replacements:
            site, n = re.subn(pattern, replacement, site, flags=re.M)
            if n != 1:
                raise AssertionError(f"the shipped nginx site matches {pattern!r} {n} times")
        return site

    def _configure(self, cert, key, server_name):
        site = os.path.join(self.dir, "site.conf")
        with open(site, "w", encoding="utf-8") as f:
            f.write(self.adapted_site(cert, key, server_name))
        self.access_log = os.path.join(self.dir, "access.log")
        self.error_log = os.path.join(self.dir, "error.log")
        temp = "".join(f"    {kind}_temp_path {self.dir}/{kind}_temp;\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(f"""\
daemon off;
worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.error_log} info;
events {{
    worker_connections 256;
}}
http {{
    default_type application/octet-stream;
    log_format kelvra '{self.ACCESS_FORMAT}';
    access_log {self.access_log} kelvra;
{temp}    include {site};
}}
""")

    def _start(self, program):
        test = subprocess.run([program, "-t", "-p", self.dir, "-c", self.conf, "-e", self.error_log],
                              capture_output=True, timeout=WAIT)
        if test.returncode != 0:
            raise AssertionError(f"nginx -t refuses the adapted site: {test.stderr.decode()}")
        self.proc = subprocess.Popen([program, "-p", self.dir, "-c", self.conf, "-e", self.error_log],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"nginx exited with {self.proc.returncode}: {self.errors()}")
            try:
                socket.create_connection(("127.0.0.1", 443), timeout=5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"nginx does not listen on 443: {self.errors()}")

    def errors(self):
        try:
            with open(self.error_log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def access(self):
        """The access log's lines, split into the fields of ACCESS_FORMAT."""
        with open(self.access_log, encoding="utf-8", errors="replace") as f:
            return [line.split() for line in f.read().splitlines()]

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()  # fast shutdown
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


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
