"""Shared pieces of the end-to-end tests: how to start the built binary.

The binary is run as a contestant runs it: its real clock (moved, where a
test needs it, by libfaketime from outside the process), its real stdin
and stdout, and an environment scrubbed of anything the developer's shell
may carry (proxies, CA settings, locale).
"""

import datetime
import glob
import os
import select
import subprocess
import time

BINARY = os.environ.get("KELVRA_BINARY", "")
SERVER_URL = os.environ.get("KELVRA_SERVER_URL", "")
CONTEST_DEADLINE = os.environ.get("KELVRA_CONTEST_DEADLINE", "21.11.2025")

CONTEST_QUESTION = (
    "Ta aplikacja służy do wysyłania rozwiązań rozwiązań na etap szkolny 32. "
    "Kelvra. Czy to poprawny konkurs? [t/N] > ")
SEND_QUESTION = "Czy wysłać przez Internet? [t/N] > "
CLOSING_PROMPT = "Aby zakończyć pracę programu naciśnij enter"

# libfaketime takes "YYYY-MM-DD hh:mm:ss" as a frozen clock in local time
# (UTC unless a test sets TZ); these are the last second within the deadline and the first after.
BEFORE_DEADLINE = "2025-11-21 00:00:00"
AFTER_DEADLINE = "2025-11-21 00:00:01"

_SCRUBBED = (
    "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
    "all_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR",
    "CURL_CA_BUNDLE", "SSLKEYLOGFILE", "LANG", "LANGUAGE", "LC_ALL",
    "LD_PRELOAD", "FAKETIME", "TZ")


def deadline_passed(now=None):
    """True when the build's deadline lies behind the real clock."""
    day = datetime.datetime.strptime(CONTEST_DEADLINE, "%d.%m.%Y").replace(
        tzinfo=datetime.timezone.utc)
    now = now or datetime.datetime.now(datetime.timezone.utc)
    return int(now.timestamp()) > int(day.timestamp())


def faketime_library():
    found = glob.glob("/usr/lib/*/faketime/libfaketime.so.1")
    if not found:
        raise RuntimeError("libfaketime not found: install the faketime package")
    return found[0]


def base_env(extra=None):
    env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED}
    # Sanitizer builds refuse an LD_PRELOAD ahead of their runtime unless told.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:" + env.get("ASAN_OPTIONS", "")
    env.update(extra or {})
    return env


def clock_env(when):
    """Environment that shows the process a frozen UTC wall clock at `when`;
    monotonic clocks stay real so time limits keep working."""
    return {
        "LD_PRELOAD": faketime_library(),
        "FAKETIME": when,
        "TZ": "UTC",
        "FAKETIME_DONT_FAKE_MONOTONIC": "1",
        "FAKETIME_DONT_RESET": "1",
    }


def run(args, stdin=b"", when=None, env=None, cwd=None, argv0=None, timeout=60,
        preexec_fn=None):
    """Runs the binary to its end with all of `stdin` written at once (then
    end of input). `when` moves the wall clock; None keeps the real one.
    Returns the CompletedProcess with bytes in stdout and stderr."""
    # A TZ given in `env` wins: libfaketime then reads `when` in that zone.
    extra = clock_env(when) if when is not None else {}
    extra.update(env or {})
    argv = [argv0 or BINARY] + list(args)
    return subprocess.run(argv, executable=BINARY, input=stdin, capture_output=True,
                          env=base_env(extra), cwd=cwd, timeout=timeout,
                          preexec_fn=preexec_fn)


class Conversation:
    """The binary under a live dialogue: each answer is written only after
    its question stands on stdout, as a person at a terminal would."""

    def __init__(self, args, env=None, cwd=None, when=None):
        extra = clock_env(when) if when is not None else {}
        extra.update(env or {})
        self.proc = subprocess.Popen(
            [BINARY] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=base_env(extra), cwd=cwd)
        self.out = b""

    def expect(self, text, timeout=60):
        """Waits until stdout ends with `text`; returns all stdout so far."""
        self.expect_bytes(text.encode() if isinstance(text, str) else text, timeout)
        return self.out.decode()

    def expect_bytes(self, want, timeout=60):
        """Waits until stdout ends with the bytes `want`, without decoding
        (a server's reply may hold any bytes)."""
        deadline = time.monotonic() + timeout
        while not self.out.endswith(want):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {want!r}; got {self.out!r}")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError(f"stdout closed before {want!r}; got {self.out!r}")
                self.out += chunk

    def answer(self, text):
        self.proc.stdin.write(text.encode() if isinstance(text, str) else text)
        self.proc.stdin.flush()

    def finish(self, timeout=60):
        """Closes stdin and waits; returns (stdout, stderr, exit status)."""
        # communicate() closes stdin itself; closing it first makes its
        # flush of stdin fail on Python before 3.12.
        rest, err = self.proc.communicate(timeout=timeout)
        self.out += rest
        return self.out.decode(), err.decode(), self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
