"""The shipped unit's sandbox against what the collector really does.

systemd is not needed to run the unit's hardening here: the collector runs
under strace as an unprivileged user (as under DynamicUser=yes) through
serve (good, repeated, bad and refused requests, /healthz, SIGTERM), verify
and export, and every system call it made must be allowed by the unit's
SystemCallFilter= lines (expanded by systemd-analyze), every socket must be
of a family in RestrictAddressFamilies=, and no mapping may be writable and
executable at once (MemoryDenyWriteExecute=yes). A call outside the filter
would fail with EPERM in production only."""

import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import unit_fixture as cf  # noqa: E402

SYSCALL = re.compile(r"^\d+\s+([a-z_0-9]+)\(", re.M)


def unit_settings(name):
    """The values of every `name=` line of the shipped unit, in order."""
    with open(cf.UNIT, encoding="utf-8") as f:
        return [line.split("=", 1)[1] for line in f.read().splitlines()
                if line.startswith(name + "=")]


def expand(item, seen=None):
    """The system calls of a systemd syscall group (or a single name)."""
    if not item.startswith("@"):
        return {item}
    done = subprocess.run(["systemd-analyze", "syscall-filter", item],
                          capture_output=True, text=True, timeout=cf.WAIT)
    if done.returncode != 0:
        raise AssertionError(f"systemd-analyze syscall-filter {item}: {done.stderr}")
    names = set()
    for line in done.stdout.splitlines()[1:]:
        word = line.strip()
        if word and not word.startswith("#"):
            names |= expand(word)
    return names


def allowed_syscalls():
    """What the unit's SystemCallFilter= lines leave allowed, read in order
    as systemd reads them: the first line is an allow list, a later plain
    line adds to it and a later ~ line takes away."""
    allowed = None
    for value in unit_settings("SystemCallFilter"):
        deny = value.startswith("~")
        names = set()
        for item in value.lstrip("~").split():
            names |= expand(item)
        if allowed is None:
            if deny:
                raise AssertionError("the unit's first SystemCallFilter= is no allow list")
            allowed = names
        elif deny:
            allowed -= names
        else:
            allowed |= names
    if not allowed:
        raise AssertionError("the unit sets no allow list in SystemCallFilter=")
    return allowed


class SyscallFilterTest(unittest.TestCase):

    maxDiff = None

    def setUp(self):
        if os.environ.get("KELVRA_SANITIZE") == "1":
            self.skipTest("the sanitizers' runtime makes system calls of its own")
        for tool in ("strace", "systemd-analyze"):
            if shutil.which(tool) is None:
                raise AssertionError(f"{tool} not found (Debian packages strace, systemd)")
        if os.geteuid() != 0:
            self.skipTest("runs the collector as another user: needs root")
        probe = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "true"],
                               capture_output=True, text=True, timeout=cf.WAIT)
        if probe.returncode != 0:
            self.skipTest(f"strace cannot trace here: {probe.stderr.strip()}")
        self.dir = tempfile.mkdtemp(prefix="kelvra-syscalls-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # The state directory as systemd makes it: the service's user owns it.
        self.user = pwd.getpwnam("nobody")
        os.chmod(self.dir, 0o755)
        self.state = os.path.join(self.dir, "state")
        os.mkdir(self.state, 0o700)
        os.chown(self.state, self.user.pw_uid, self.user.pw_gid)
        # nobody must be able to reach the binary it runs: the build tree may
        # lie where it cannot (a clone under /root, mode 0700).
        self.binary = os.path.join(self.dir, "kelvra-collector")
        shutil.copy2(cf.COLLECTOR, self.binary)

    def traced(self, argv, name):
        """strace, as root, running argv as nobody; the trace file."""
        trace = os.path.join(self.dir, name + ".trace")
        return trace, ["strace", "-f", "-qq", "-u", "nobody", "-o", trace] + argv

    def test_the_collector_stays_inside_the_units_sandbox(self):
        # The socket's directory as systemd makes it (RuntimeDirectory=): the
        # collector listens on its Unix socket there, as the unit says.
        run_dir = os.path.join(self.dir, "run")
        os.mkdir(run_dir, 0o750)
        os.chown(run_dir, self.user.pw_uid, self.user.pw_gid)
        collector = cf.Collector(self.state, deadline="01.01.2000", run_dir=run_dir)
        self.assertIsNotNone(collector.socket_path, collector.argv)
        # The unit's metrics port is fixed: a free one here, outside a
        # network namespace of the test's own.
        collector.metrics_listen = f"127.0.0.1:{cf.free_port()}"
        collector.argv[collector.argv.index("--metrics-listen") + 1] = collector.metrics_listen
        serve_trace, argv = self.traced([self.binary] + collector.argv[1:], "serve")
        collector.argv = argv
        os.chown(self.state, self.user.pw_uid, self.user.pw_gid)
        # The public log's key as LoadCredential= hands it over: readable by
        # the service's user alone.
        for path in (collector.credentials, collector.signing_key):
            os.chown(path, self.user.pw_uid, self.user.pw_gid)
        self.addCleanup(collector.kill)
        collector.start()

        sha = "ab" * 32
        json_type = {"Content-Type": "application/json"}
        for method, body, headers in [
                ("POST", json.dumps({"sha256": sha}), json_type),   # stored, late
                ("POST", json.dumps({"sha256": sha}), json_type),   # seen before
                ("POST", "{", json_type),                           # not JSON
                ("POST", "x" * 2000, json_type),                    # too large
                ("POST", "{}", {"Content-Type": "text/plain"}),     # wrong type
                ("GET", None, {})]:                                 # wrong method
            status, _, _ = cf.http_request(collector.port, method, "/", body=body,
                                           headers=headers)
            self.assertLess(status, 500, (method, body))
        # The metrics listener: a scrape reads /proc, the page its figures.
        metrics_port = int(collector.metrics_listen.rsplit(":", 1)[1])
        for path in ("/metrics", "/", "/status.json"):
            status, _, _ = cf.http_request(metrics_port, "GET", path)
            self.assertEqual(status, 200, path)
        # SIGTERM to the collector itself, strace's child; strace then ends
        # with the collector's exit status.
        with open(f"/proc/{collector.proc.pid}/task/{collector.proc.pid}/children") as f:
            [child] = f.read().split()
        os.kill(int(child), signal.SIGTERM)
        self.assertEqual(collector.proc.wait(timeout=cf.WAIT), 0, collector.log())
        self.assertFalse(os.path.lexists(collector.socket_path), "the socket outlived the server")

        solution = os.path.join(self.dir, "rozwiazanie.cpp")
        with open(solution, "w") as f:
            f.write("int main() {}\n")
        traces = [serve_trace]
        for sub in (["verify", "--database", collector.database, solution],
                    ["export", "--database", collector.database]):
            trace, argv = self.traced([self.binary] + sub, sub[0])
            subprocess.run(argv, capture_output=True, timeout=cf.WAIT)
            traces.append(trace)

        text = ""
        for trace in traces:
            with open(trace, encoding="utf-8", errors="replace") as f:
                text += f.read()
        # The exec of the collector itself happens before the filter applies.
        used = set(SYSCALL.findall(text)) - {"execve"}
        self.assertGreater(len(used), 20, "the trace holds hardly any system call")
        self.assertEqual(sorted(used - allowed_syscalls()), [],
                         "system calls outside the unit's SystemCallFilter=")

        families = set(re.findall(r"\bsocket\((AF_[A-Z0-9]+)", text))
        allowed_families = set(" ".join(unit_settings("RestrictAddressFamilies")).split())
        self.assertTrue(families, "the trace holds no socket()")
        self.assertLessEqual(families, allowed_families)
        self.assertEqual(re.findall(r"^\d+\s+(?:mmap|mprotect)\(.*PROT_WRITE\|PROT_EXEC.*$",
                                    text, re.M), [])
        print(f"\n{len(used)} distinct system calls, all within the unit's filter; "
              f"socket families {sorted(families)}", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
