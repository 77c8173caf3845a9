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


def _limit(name):
    """A limit of the build, as CTest passes it; None when unset."""
    value = os.environ.get(name)
    return int(value) if value else None


# The build's limits (bytes, seconds, seconds, requests), from the same
# CMake variables that the program's constants come from.
MAX_FILE_SIZE = _limit("KELVRA_MAX_FILE_SIZE")
HTTP_TIMEOUT = _limit("KELVRA_HTTP_TIMEOUT")
HTTP_CONNECT_TIMEOUT = _limit("KELVRA_HTTP_CONNECT_TIMEOUT")
MAX_REQUESTS = _limit("KELVRA_MAX_REQUESTS")

CONTEST_QUESTION = (
    "Ta aplikacja służy do wysyłania rozwiązań rozwiązań na etap szkolny 32. "
    "Kelvra. Czy to poprawny konkurs? [t/N] > ")
SEND_QUESTION = "Czy wysłać przez Internet? [t/N] > "
CLOSING_PROMPT = "Aby zakończyć pracę programu naciśnij enter"

# The build's deadline: 00:00:00 UTC on the configured day.
DEADLINE = datetime.datetime.strptime(CONTEST_DEADLINE, "%d.%m.%Y").replace(
    tzinfo=datetime.timezone.utc)


def clock_at(offset=datetime.timedelta(0), zone=datetime.timezone.utc):
    """The wall clock `offset` after the deadline (before it when negative)
    as libfaketime takes a frozen clock: "YYYY-MM-DD hh:mm:ss[.ffffff]" in
    the local time of `zone`, which the run's TZ must name."""
    local = (DEADLINE + offset).astimezone(zone)
    text = local.strftime("%Y-%m-%d %H:%M:%S")
    if local.microsecond:
        text += ".%06d" % local.microsecond
    return text


# The last second within the deadline and the first after it, in UTC.
BEFORE_DEADLINE = clock_at()
AFTER_DEADLINE = clock_at(datetime.timedelta(seconds=1))

_SCRUBBED = (
    "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
    "all_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR",
    "CURL_CA_BUNDLE", "SSLKEYLOGFILE", "LANG", "LANGUAGE", "LC_ALL",
    "LD_PRELOAD", "FAKETIME", "TZ")


def deadline_passed(now=None):
    """True when the build's deadline lies behind the real clock."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    return int(now.timestamp()) > int(DEADLINE.timestamp())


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

    def __init__(self, args, env=None, cwd=None, when=None, nonblocking_stdin=False):
        """`nonblocking_stdin` hands the binary a pipe already in O_NONBLOCK
        mode, as another program may leave a shared terminal."""
        extra = clock_env(when) if when is not None else {}
        extra.update(env or {})
        stdin, writer = subprocess.PIPE, None
        if nonblocking_stdin:
            stdin, writer = os.pipe()
            os.set_blocking(stdin, False)
        try:
            self.proc = subprocess.Popen(
                [BINARY] + list(args), stdin=stdin, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, env=base_env(extra), cwd=cwd)
        except BaseException:
            if writer is not None:
                os.close(writer)
            raise
        finally:
            if writer is not None:
                os.close(stdin)
        if writer is not None:
            self.proc.stdin = open(writer, "wb", buffering=0)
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
