"""Shared pieces of the tests of the collector's metrics listener: its port
from the start-up line, a scrape read into numbers, the kernel's view of
the clock, a real Prometheus server on loopback, and headless Chromium.
"""

import ctypes
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

WAIT = 60
METRICS_LINE = r"metrics and status page on http://127\.0\.0\.1:(\d+)/"
SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})? (\S+)$")
COLLECTOR_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
RULES = os.path.join(COLLECTOR_DIR, "deploy", "prometheus", "kelvra-collector.rules.yml")
DASHBOARD = os.path.join(COLLECTOR_DIR, "deploy", "grafana", "kelvra-collector.dashboard.json")


def metrics_port(server):
    """The metrics listener's port, from the server's start-up line."""
    return int(re.search(METRICS_LINE, server.wait_for_line(METRICS_LINE)).group(1))


def http_get(port, path, timeout=10):
    """(status, headers with lower-case names, body bytes) of GET path on loopback.
    No proxy: the environment's proxy settings must not reach loopback."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open("http://127.0.0.1:%d%s" % (port, path), timeout=timeout) as r:
            return r.status, {k.lower(): v for k, v in r.headers.items()}, r.read()
    except urllib.error.HTTPError as e:
        return e.code, {k.lower(): v for k, v in e.headers.items()}, e.read()


def parse_exposition(text):
    """{'name{labels}': value} of every sample line."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        if not m:
            raise AssertionError("not a sample line: %r" % line)
        samples[m.group(1) + (m.group(2) or "")] = float(m.group(3))
    return samples


def scrape(port):
    status, headers, body = http_get(port, "/metrics")
    if status != 200:
        raise AssertionError("GET /metrics: %d %r" % (status, body[:200]))
    return headers, body.decode("utf-8")


def wait_for(what, probe, timeout=WAIT, interval=0.1):
    """Calls probe() until it gives something true; gives that, or fails
    after `timeout` seconds naming `what` and the last value seen."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %d s (last: %r)" % (what, timeout, last))
        time.sleep(interval)


def kernel_clock_synchronized():
    """What adjtimex(2) says, as the collector reads it: True, False."""
    class Timex(ctypes.Structure):
        # struct timex is 208 bytes on 64-bit Linux; only the status field
        # (an int after modes, and five longs) matters here.
        _fields_ = [("modes", ctypes.c_uint), ("offset", ctypes.c_long),
                    ("freq", ctypes.c_long), ("maxerror", ctypes.c_long),
                    ("esterror", ctypes.c_long), ("status", ctypes.c_int),
                    ("rest", ctypes.c_char * 256)]
    libc = ctypes.CDLL(None, use_errno=True)
    t = Timex()
    rc = libc.adjtimex(ctypes.byref(t))
    if rc < 0:
        raise OSError(ctypes.get_errno(), "adjtimex")
    TIME_ERROR, STA_UNSYNC = 5, 0x0040
    return rc != TIME_ERROR and not (t.status & STA_UNSYNC)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Prometheus:
    """A Prometheus server on 127.0.0.1 with a temporary configuration that
    scrapes `targets` every second and loads `rule_files`."""

    def __init__(self, workdir, targets, rule_files=()):
        binary = shutil.which("prometheus")
        if binary is None:
            raise AssertionError("prometheus not found (Debian package prometheus)")
        self.dir = tempfile.mkdtemp(prefix="prometheus-", dir=workdir)
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n")
            if rule_files:
                f.write("rule_files:\n")
                for path in rule_files:
                    f.write("  - %s\n" % json.dumps(os.path.abspath(path)))
            f.write("scrape_configs:\n  - job_name: kelvra-collector\n    static_configs:\n"
                    "      - targets: [%s]\n" % ", ".join(json.dumps(t) for t in targets))
        self.port = free_port()
        self.log_path = os.path.join(self.dir, "prometheus.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [binary, "--config.file=" + config, "--storage.tsdb.path=" + self.dir + "/data",
                 "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_for("Prometheus ready", self._ready)
        except AssertionError:
            self.stop()
            raise AssertionError("Prometheus did not start: " + self.log())

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError("Prometheus ended: " + self.log())
        try:
            return http_get(self.port, "/-/ready", timeout=2)[0] == 200
        except OSError:
            return False

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def api(self, path, **params):
        """The `data` of a successful answer of the HTTP API."""
        query = ("?" + urllib.parse.urlencode(params)) if params else ""
        status, _, body = http_get(self.port, "/api/v1/" + path + query)
        answer = json.loads(body)
        if status != 200 or answer.get("status") != "success":
            raise AssertionError("%s: %d %r" % (path, status, answer))
        return answer["data"]

    def query(self, expr):
        """{labels as a sorted tuple: value} of an instant query."""
        data = self.api("query", query=expr)
        return {tuple(sorted(r["metric"].items())): float(r["value"][1]) for r in data["result"]}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(WAIT)


CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync"]


def chromium(workdir, url, *extra, timeout=WAIT):
    """Runs headless Chromium once on `url` with a fresh profile; its
    standard output (the DOM with --dump-dom)."""
    binary = shutil.which("chromium")
    if binary is None:
        raise AssertionError("chromium not found (Debian package chromium)")
    profile = tempfile.mkdtemp(prefix="chromium-profile-", dir=workdir)
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    done = subprocess.run([binary, *CHROMIUM_FLAGS, "--user-data-dir=" + profile,
                           "--no-proxy-server", *extra, url],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, env=env)
    if done.returncode != 0:
        raise AssertionError("chromium: exit %d: %s" % (done.returncode, done.stderr[-2000:]))
    return done.stdout.decode("utf-8", "replace")
