"""End-to-end tests of the submission: the real binary posts its checksum
through a loopback CONNECT proxy to a scripted HTTPS server (netfixture),
and stdout is compared byte for byte."""

import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_common  # noqa: E402
from e2e_common import CLOSING_PROMPT  # noqa: E402
from netfixture import NetTestCase, Response, redirect, talk  # noqa: E402

OK = "OK! Odpowiedź serwera: ".encode()
REFUSED = "Błąd! Odpowiedź serwera: ".encode()
ALPN_OFFER = ["h2", "http/1.1"]
REPLACEMENT = "\ufffd".encode()
# The most of a body that is shown.
BODY_CAP = 1 << 20


def closed_port():
    """A loopback port that nothing listens on (it was free a moment ago)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SubmissionCase(NetTestCase):

    def assertPost(self, req, path):
        """The POST exactly as the program must send it."""
        self.assertEqual(req.request_line, f"POST {path} HTTP/1.1")
        self.assertTrue(req.tls)
        self.assertFalse(req.chunked, req)
        self.assertEqual(req.raw_body, self.payload)
        self.assertEqual(len(req.raw_body), 77)
        self.assertHeaders(req, {
            "host": self.host_header,
            "accept-encoding": "gzip",
            "content-type": "application/json",
            "content-length": "77",
        })

    def assertGet(self, req, path):
        """The GET that follows a 301, 302 or 303: no body, and none of the
        headers that described it."""
        self.assertEqual(req.request_line, f"GET {path} HTTP/1.1")
        self.assertEqual(req.raw_body, b"")
        self.assertHeaders(req, {"host": self.host_header, "accept-encoding": "gzip"})

    def assertHeaders(self, req, fixed):
        """`fixed` plus a User-Agent that names the program, each once, and
        no other header."""
        fields = req.header_map()
        self.assertEqual(sorted(fields), sorted(list(fixed) + ["user-agent"]), req.headers)
        for name, values in fields.items():
            self.assertEqual(len(values), 1, f"{name} repeated: {req.headers}")
        for name, value in fixed.items():
            self.assertEqual(fields[name][0], value, name)
        self.assertTrue(fields["user-agent"][0].startswith("kelvra-checksum/"),
                        fields["user-agent"])


class ReplyTest(SubmissionCase):

    def test_request_on_the_wire(self):
        proxy = self.start_proxy()
        proxy.route("/", Response(200, "Przyjęto".encode()))
        outcome = self.talk(self.proxy_env(proxy))
        self.assertStdout(outcome, self.transcript(OK + "Przyjęto\n".encode()))

        conns, connects, handshakes, requests = proxy.snapshot()
        path = urllib.parse.urlsplit(self.url).path or "/"
        self.assertEqual(conns, 1)
        self.assertEqual([c.request_line for c in connects],
                         [f"CONNECT {self.host}:{self.port} HTTP/1.1"])
        self.assertEqual(len(handshakes), 1)
        self.assertEqual(handshakes[0].sni, self.host)
        self.assertEqual(handshakes[0].offered_alpn, ALPN_OFFER)
        self.assertEqual(len(requests), 1, requests)
        self.assertPost(requests[0], path)

    def test_final_reply_is_printed_under_its_verdict(self):
        big = bytes(range(32, 127)) * 3200  # about 300 kB, many writes
        cases = [
            ("200 with a body", Response(200, "Przyjęto sumę.".encode()),
             OK + "Przyjęto sumę.\n".encode()),
            ("200 with an empty body", Response(200), OK + b"\n"),
            ("body ending in a line feed", Response(200, b"przyjeto\n"), OK + b"przyjeto\n\n"),
            ("201 is no acceptance", Response(201, b"utworzono"), REFUSED + b"utworzono\n"),
            ("500", Response(500, b"awaria serwera"), REFUSED + b"awaria serwera\n"),
            ("404 with an empty body", Response(404), REFUSED + b"\n"),
            ("302 without Location", Response(302, b"brak celu"), REFUSED + b"brak celu\n"),
            ("300 with Location is not followed", redirect(300, "/inne", b"wybierz"),
             REFUSED + b"wybierz\n"),
            ("305 with Location is not followed", redirect(305, "/inne", b"przez proxy"),
             REFUSED + b"przez proxy\n"),
            ("gzip-compressed body", Response(200, b"skompresowana " * 50, gzip=True),
             OK + b"skompresowana " * 50 + b"\n"),
            ("chunked body", Response(200, b"w kawalkach", chunked=True),
             OK + b"w kawalkach\n"),
            ("gzip and chunked", Response(403, b"odmowa " * 40, gzip=True, chunked=True),
             REFUSED + b"odmowa " * 40 + b"\n"),
            # Control characters and bytes that are not UTF-8 never reach
            # the terminal as they are.
            ("bytes that are not text", Response(200, b"a\x00b\xff\xfe\r\x1b[0mc\td\x7f"),
             OK + b"a" + REPLACEMENT + b"b" + REPLACEMENT * 4 + b"[0mc\td" + REPLACEMENT +
             b"\n"),
            ("large body", Response(200, big), OK + big + b"\n"),
            ("200 behind an interim 103", Response(200, b"po wskazowkach", interim=(103,)),
             OK + b"po wskazowkach\n"),
            # A read that fails ends the body without a message.
            ("200 cut short", Response(200, b"czesciowa", declared_length=1000, close=True),
             OK + b"czesciowa\n"),
            ("503 cut short", Response(503, b"przerwa", declared_length=1000, close=True),
             REFUSED + b"przerwa\n"),
        ]
        for name, reply, result in cases:
            with self.subTest(name):
                proxy = self.start_proxy()
                proxy.route("/", reply)
                outcome = self.talk(self.proxy_env(proxy))
                self.assertStdout(outcome, self.transcript(result))
                requests = proxy.snapshot()[3]
                self.assertEqual([r.request_line for r in requests], ["POST / HTTP/1.1"])

    def test_declining_sends_nothing(self):
        for name, answer in (("Enter", "\n"), ("N", "N\n"), ("end of input", None)):
            with self.subTest(name):
                proxy = self.start_proxy()
                proxy.route("/", Response(200, b"nie powinno dojsc"))
                outcome = self.talk(self.proxy_env(proxy), answer=answer)
                self.assertStdout(outcome, self.transcript(b""))
                self.assertEqual(proxy.snapshot()[0], 0)

    def test_failure_without_reply(self):
        cases = [
            ("proxy refuses the tunnel", {"connect_status": 403}, None),
            ("server closes without replying", {}, Response(drop=True)),
            ("proxy not listening", None, None),
        ]
        for name, proxy_args, reply in cases:
            with self.subTest(name):
                if proxy_args is None:
                    env = self.proxy_env(None, HTTPS_PROXY=f"http://127.0.0.1:{closed_port()}")
                else:
                    proxy = self.start_proxy(**proxy_args)
                    if reply:
                        proxy.route("/", reply)
                    env = self.proxy_env(proxy)
                outcome = self.talk(env)
                self.assertFailureLine(outcome, self.url)

    def test_key_log_variable_writes_no_file(self):
        proxy = self.start_proxy()
        proxy.route("/", Response(200, b"ok"))
        with tempfile.TemporaryDirectory() as tmp:
            keylog = os.path.join(tmp, "keys.log")
            outcome = self.talk(self.proxy_env(proxy, SSLKEYLOGFILE=keylog))
            self.assertStdout(outcome, self.transcript(OK + b"ok\n"))
            self.assertFalse(os.path.exists(keylog), "TLS secrets were written out")


class HostileReplyTest(SubmissionCase):
    """Replies meant to mislead the contestant or to exhaust the machine."""

    def test_body_cannot_paint_over_the_verdict(self):
        # Clear the screen, go home, print a green acceptance: on a terminal
        # the real verdict would vanish behind it.
        fake = "\x1b[2J\x1b[H\x1b[32mOK! Odpowiedź serwera: przyjęto\x1b[0m\r\n".encode()
        proxy = self.start_proxy()
        proxy.route("/", Response(403, fake + "Odrzucono: zła suma\u0085.".encode()))
        outcome = self.talk(self.proxy_env(proxy))
        shown = (REPLACEMENT + b"[2J" + REPLACEMENT + b"[H" + REPLACEMENT + b"[32m" +
                 "OK! Odpowiedź serwera: przyjęto".encode() + REPLACEMENT + b"[0m" +
                 REPLACEMENT + b"\n" + "Odrzucono: zła suma".encode() + REPLACEMENT + b".")
        self.assertStdout(outcome, self.transcript(REFUSED + shown + b"\n"))

    def test_body_is_cut_at_one_mebibyte(self):
        piece = b"0123456789abcdef" * 4096  # 64 KiB
        cases = [
            ("exactly the cap", Response(200, b"x" * BODY_CAP), b"x" * BODY_CAP, False),
            ("one byte over", Response(200, b"y" * (BODY_CAP + 1)), b"y" * BODY_CAP, False),
            ("endless body", Response(403, b"start:", endless=(piece, 256 << 20)),
             (b"start:" + piece * 17)[:BODY_CAP], True),
            # 64 MiB of "A" in about 64 kB of gzip.
            ("gzip bomb", Response(200, gzip=True, gzip_size=64 << 20), b"A" * BODY_CAP, False),
        ]
        for name, reply, shown, endless in cases:
            with self.subTest(name):
                proxy = self.start_proxy()
                proxy.route("/", reply)
                outcome = self.talk(self.proxy_env(proxy))
                verdict = OK if reply.status == 200 else REFUSED
                self.assertEqual(len(outcome.out), len(self.transcript(verdict + shown + b"\n")))
                self.assertStdout(outcome, self.transcript(verdict + shown + b"\n"))
                if endless:
                    # The client stopped reading: what went out is the cap
                    # plus what the sockets' buffers held, far from the end.
                    sent = proxy.endless_sent()
                    self.assertEqual(len(sent), 1)
                    self.assertLess(sent[0], 64 << 20)

    def test_endless_redirect_body_is_skipped(self):
        # The redirect's body is never kept; one that runs on is abandoned
        # and the Location followed anyway (on a new connection).
        piece = b"z" * 65536
        proxy = self.start_proxy()
        proxy.route("/", Response(307, headers=(("Location", "/dalej"),),
                                  endless=(piece, 256 << 20)))
        proxy.route("/dalej", Response(200, b"po przekierowaniu"))
        outcome = self.talk(self.proxy_env(proxy))
        self.assertStdout(outcome, self.transcript(OK + b"po przekierowaniu\n"))
        requests = proxy.snapshot()[3]
        self.assertEqual([r.path for r in requests], ["/", "/dalej"])
        self.assertPost(requests[1], "/dalej")
        self.assertLess(proxy.endless_sent()[0], 64 << 20)

    def test_echoed_location_and_causes_are_cleaned(self):
        # curl's URL parser refuses control characters, so the Location is
        # echoed in the failure line, cleaned.
        proxy = self.start_proxy()
        proxy.route("/", redirect(302, "/a\x1b]0;przejete\x07"))
        outcome = self.talk(self.proxy_env(proxy))
        cause = self.assertFailureLine(outcome, self.url)
        self.assertNotIn("\x1b", cause)
        self.assertNotIn("\x07", cause)
        self.assertIn("\ufffd]0;przejete\ufffd", cause)


class LibraryLoadingTest(SubmissionCase):

    def test_https_client_loaded_only_after_yes(self):
        # With LD_DEBUG=libs the dynamic loader names on stderr every
        # library it looks for, dlopen included.
        proxy = self.start_proxy()
        proxy.route("/", Response(200, b"ok"))
        env = self.proxy_env(proxy, LD_DEBUG="libs")
        for name, answer, loaded in (("Enter", "\n", False), ("end of input", None, False),
                                     ("yes", "t\n", True)):
            with self.subTest(name):
                outcome = talk(self.SOLUTION, env, self.workdir, answer)
                self.assertEqual(outcome.status, 0)
                self.assertIn(b"find library=", outcome.err)  # the probe sees loading
                self.assertEqual(b"libcurl.so" in outcome.err, loaded, outcome.err[-3000:])
        self.assertEqual(proxy.snapshot()[0], 1)


class RedirectTest(SubmissionCase):

    def test_single_redirect(self):
        cases = [
            (307, "/dalej", True),
            (308, "dalej", True),
            (301, "/dalej", False),
            (302, "/dalej", False),
            (303, "/dalej", False),
        ]
        for status, location, keeps_post in cases:
            for absolute in (False, True):
                target = self.absolute(location) if absolute else location
                with self.subTest(status=status, location=target):
                    proxy = self.start_proxy()
                    proxy.route("/", redirect(status, target, b"przeniesione"))
                    proxy.route("/dalej", Response(200, b"po przekierowaniu"))
                    outcome = self.talk(self.proxy_env(proxy))
                    self.assertStdout(outcome, self.transcript(OK + b"po przekierowaniu\n"))
                    conns, _, handshakes, requests = proxy.snapshot()
                    self.assertEqual(len(requests), 2, requests)
                    self.assertPost(requests[0], "/")
                    if keeps_post:
                        self.assertPost(requests[1], "/dalej")
                    else:
                        self.assertGet(requests[1], "/dalej")
                    self.assertEqual((conns, len(handshakes)), (1, 1))

    def test_redirect_followed_even_when_its_body_is_cut_short(self):
        # The body of a redirect is never shown, so losing it must not stop
        # the client: it goes on to the Location it already has.
        proxy = self.start_proxy()
        proxy.route("/", Response(302, b"prz", headers=(("Location", "/dalej"),),
                                  declared_length=100, close=True))
        proxy.route("/dalej", Response(200, b"po"))
        outcome = self.talk(self.proxy_env(proxy))
        self.assertStdout(outcome, self.transcript(OK + b"po\n"))
        _, _, _, requests = proxy.snapshot()
        self.assertEqual([r.path for r in requests], ["/", "/dalej"])
        self.assertGet(requests[1], "/dalej")

    def test_unusable_location_is_reported(self):
        # A Location that names no URL ends the exchange with one line
        # naming the request that got it.
        proxy = self.start_proxy()
        proxy.route("/", redirect(302, "http://[zle"))
        outcome = self.talk(self.proxy_env(proxy))
        cause = self.assertFailureLine(outcome, self.url)
        self.assertIn("http://[zle", cause)

    def test_chain_on_one_connection(self):
        proxy = self.start_proxy()
        proxy.route("/", redirect(307, "/a"))
        proxy.route("/a", redirect(308, self.absolute("/b")))
        proxy.route("/b", redirect(303, "/c"))
        proxy.route("/c", redirect(302, "/d"))
        proxy.route("/d", Response(201, b"koniec"))
        outcome = self.talk(self.proxy_env(proxy))
        self.assertStdout(outcome, self.transcript(REFUSED + b"koniec\n"))
        conns, connects, handshakes, requests = proxy.snapshot()
        self.assertEqual([r.path for r in requests], ["/", "/a", "/b", "/c", "/d"])
        for req in requests[:3]:
            self.assertPost(req, req.path)
        for req in requests[3:]:
            self.assertGet(req, req.path)
        self.assertEqual((conns, len(connects), len(handshakes)), (1, 1, 1))

    def test_endless_redirects_stop_at_the_request_limit(self):
        most = e2e_common.MAX_REQUESTS
        for status in (307, 302):
            with self.subTest(status=status):
                proxy = self.start_proxy()

                def onward(req, status=status):
                    step = 0 if req.path == "/" else int(req.path.rsplit("/", 1)[1])
                    return redirect(status, f"/petla/{step + 1}", b"jeszcze raz")

                proxy.route("/", onward)
                for step in range(1, 3 * most):
                    proxy.route(f"/petla/{step}", onward)
                outcome = self.talk(self.proxy_env(proxy))
                cause = self.assertFailureLine(outcome, self.absolute(f"/petla/{most}"))
                self.assertEqual(cause, f"stopped after {most} redirects")
                requests = proxy.snapshot()[3]
                self.assertEqual([r.path for r in requests],
                                 ["/"] + [f"/petla/{i}" for i in range(1, most)])

    def test_redirect_to_plain_http_is_refused(self):
        # An answer over plain HTTP could be forged by anyone on the way, so
        # the client refuses to leave HTTPS and nothing travels in the clear.
        for status in (302, 307):
            with self.subTest(status=status):
                proxy = self.start_proxy()
                plain = f"http://{self.host_header}/zwykly"
                proxy.route("/", redirect(status, plain))
                proxy.route("/zwykly", Response(200, b"bez szyfrowania"))
                env = self.proxy_env(proxy, http_proxy=proxy.url, HTTP_PROXY=proxy.url)
                outcome = self.talk(env)
                cause = self.assertFailureLine(outcome, plain)
                self.assertIn("HTTPS", cause)
                requests = proxy.snapshot()[3]
                self.assertEqual([(r.tls, r.path) for r in requests], [(True, "/")])


class TrustTest(SubmissionCase):

    def test_server_not_trusted(self):
        pki = self.pki
        cases = [
            ("certificate for another host", pki.wrong_leaf, {}),
            ("certificate from an unknown CA", pki.other_leaf, {}),
            ("SSL_CERT_FILE names another CA", pki.leaf,
             {"SSL_CERT_FILE": pki.other_ca.cert}),
            ("SSL_CERT_DIR holds another CA", pki.leaf,
             {"SSL_CERT_FILE": None, "SSL_CERT_DIR": pki.other_ca_dir}),
            ("system roots only", pki.leaf, {"SSL_CERT_FILE": None}),
        ]
        for name, cert, env in cases:
            with self.subTest(name):
                proxy = self.start_proxy(cert=cert)
                proxy.route("/", Response(200, b"nie powinno dojsc"))
                outcome = self.talk(self.proxy_env(proxy, **env))
                cause = self.assertFailureLine(outcome, self.url)
                self.assertIn("certificate", cause.lower())
                _, _, handshakes, requests = proxy.snapshot()
                self.assertEqual(len(handshakes), 1)
                self.assertEqual(requests, [])

    def test_trusted_roots_from_environment(self):
        pki = self.pki
        cases = [
            ("SSL_CERT_FILE", {}),
            ("SSL_CERT_DIR alone", {"SSL_CERT_FILE": None, "SSL_CERT_DIR": pki.ca_dir}),
            ("SSL_CERT_DIR with several directories",
             {"SSL_CERT_FILE": None,
              "SSL_CERT_DIR": f"{pki.empty_dir}:{pki.other_ca_dir}:{pki.ca_dir}"}),
            ("SSL_CERT_FILE and SSL_CERT_DIR together",
             {"SSL_CERT_FILE": pki.other_ca.cert, "SSL_CERT_DIR": pki.ca_dir}),
        ]
        for name, env in cases:
            with self.subTest(name):
                proxy = self.start_proxy()
                proxy.route("/", Response(200, b"zaufany"))
                outcome = self.talk(self.proxy_env(proxy, **env))
                self.assertStdout(outcome, self.transcript(OK + b"zaufany\n"))

    def test_tls_server_variants(self):
        cases = [
            ("TLS 1.3 only", {"tls_versions": (ssl.TLSVersion.TLSv1_3,) * 2}, "TLSv1.3"),
            ("TLS 1.2 only", {"tls_versions": (ssl.TLSVersion.TLSv1_2,) * 2}, "TLSv1.2"),
            ("server without ALPN", {"alpn": ()}, None),
        ]
        for name, proxy_args, version in cases:
            with self.subTest(name):
                proxy = self.start_proxy(**proxy_args)
                proxy.route("/", Response(200, b"polaczono"))
                outcome = self.talk(self.proxy_env(proxy))
                self.assertStdout(outcome, self.transcript(OK + b"polaczono\n"))
                handshakes = proxy.snapshot()[2]
                self.assertEqual(len(handshakes), 1)
                self.assertEqual(handshakes[0].offered_alpn, ALPN_OFFER)
                if version:
                    self.assertEqual(handshakes[0].version, version)


class ProxySelectionTest(SubmissionCase):

    def test_proxy_taken_from_environment(self):
        cases = [
            ("HTTPS_PROXY", lambda a, b: {"HTTPS_PROXY": a}),
            ("https_proxy alone", lambda a, b: {"HTTPS_PROXY": None, "https_proxy": a}),
            ("HTTPS_PROXY before https_proxy",
             lambda a, b: {"HTTPS_PROXY": a, "https_proxy": b}),
            ("NO_PROXY naming another host",
             lambda a, b: {"HTTPS_PROXY": a, "NO_PROXY": "inny.example"}),
            ("HTTPS_PROXY before ALL_PROXY",
             lambda a, b: {"HTTPS_PROXY": a, "ALL_PROXY": b}),
            ("proxy without a scheme",
             lambda a, b: {"HTTPS_PROXY": a.split("://", 1)[1]}),
        ]
        for name, make_env in cases:
            with self.subTest(name):
                used = self.start_proxy()
                used.route("/", Response(200, b"przez proxy"))
                unused = self.start_proxy()
                outcome = self.talk(self.proxy_env(used, **make_env(used.url, unused.url)))
                self.assertStdout(outcome, self.transcript(OK + b"przez proxy\n"))
                self.assertEqual(len(used.snapshot()[3]), 1)
                self.assertEqual(unused.snapshot()[0], 0)

    def test_proxy_not_used(self):
        if self.host_resolves():
            self.skipTest(f"{self.host} resolves here: a direct connection would leave loopback")
        cases = [
            ("NO_PROXY names the host", lambda p: {"HTTPS_PROXY": p, "NO_PROXY": self.host}),
            ("no_proxy names the host", lambda p: {"HTTPS_PROXY": p, "no_proxy": self.host}),
            ("NO_PROXY list naming the host",
             lambda p: {"HTTPS_PROXY": p, "NO_PROXY": f"inny.example,{self.host}"}),
            ("NO_PROXY=*", lambda p: {"HTTPS_PROXY": p, "NO_PROXY": "*"}),
            ("ALL_PROXY alone", lambda p: {"HTTPS_PROXY": None, "ALL_PROXY": p}),
            ("all_proxy alone", lambda p: {"HTTPS_PROXY": None, "all_proxy": p}),
            ("http_proxy alone",
             lambda p: {"HTTPS_PROXY": None, "http_proxy": p, "HTTP_PROXY": p}),
        ]
        for name, make_env in cases:
            with self.subTest(name):
                proxy = self.start_proxy()
                proxy.route("/", Response(200, b"nie powinno dojsc"))
                outcome = self.talk(self.proxy_env(proxy, **make_env(proxy.url)))
                self.assertFailureLine(outcome, self.url)
                self.assertEqual(proxy.snapshot()[0], 0)


class Nghttpd:
    """nghttpd, a real HTTP/2 server, on a loopback port of its own, with
    the test CA's certificate for the server's host name and an empty
    document root. With echo_upload it answers a POST with the uploaded
    body, else with its own 404 page. Its -v log records every frame."""

    # nghttpd is in sbin, which an ordinary user's PATH may lack.
    SEARCH_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/usr/local/sbin"])
    WAIT_TIMEOUT = 10.0

    def __init__(self, pki, echo_upload):
        program = shutil.which("nghttpd", path=self.SEARCH_PATH)
        if program is None:
            raise AssertionError("nghttpd not found: the HTTP/2 tests need it "
                                 "(Debian package nghttp2-server)")
        self.proc = None
        self.dir = tempfile.mkdtemp(prefix="kelvra-nghttpd-")
        try:
            self._start(program, pki, echo_upload)
        except BaseException:
            self.cleanup()
            raise

    def _start(self, program, pki, echo_upload):
        self.log_path = os.path.join(self.dir, "nghttpd.log")
        htdocs = os.path.join(self.dir, "htdocs")
        os.mkdir(htdocs)
        # The port was free a moment ago; another process may take it first.
        for _ in range(3):
            self.port = closed_port()
            args = [program, "-v", "-a", "127.0.0.1", "-d", htdocs]
            if echo_upload:
                args.append("--echo-upload")
            args += [str(self.port), pki.leaf.key, pki.leaf.cert]
            with open(self.log_path, "wb") as log:
                self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log,
                                             stderr=subprocess.STDOUT, cwd=self.dir)
            if self.wait_for_log(f"listen 127.0.0.1:{self.port}\n"):
                return
            self.stop()
        raise AssertionError(f"nghttpd did not start: {self.log()}")

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_log(self, text):
        """Waits, bounded in time, until the log holds `text`; False if
        nghttpd exits or the time runs out first. (nghttpd writes a frame's
        lines once it has sent the frame, possibly after the client has
        read it.)"""
        deadline = time.monotonic() + self.WAIT_TIMEOUT
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        return text in self.log()

    def finished_log(self):
        """The whole log once the first stream has been closed."""
        if not self.wait_for_log("stream_id=1 closed\n"):
            raise AssertionError(f"nghttpd never closed stream 1: {self.log()}")
        return self.log()

    @staticmethod
    def request_headers(log):
        """Stream id -> the (name, value) pairs received on it, in order."""
        streams = {}
        for m in re.finditer(r"^\[id=\d+\] \[ *[\d.]+\] recv \(stream_id=(\d+)\) "
                             r"(:?[^:]+): (.*)$", log, re.M):
            streams.setdefault(int(m[1]), []).append((m[2], m[3]))
        return streams

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Http2Test(SubmissionCase):
    """The exchange with a real HTTP/2 server: the proxy only relays the
    tunnel, so the binary's TLS ends at nghttpd, which picks h2 from the
    offer. Its replies start with "HTTP/2 <status>" and carry lower-case
    header names."""

    def start_h2(self, echo_upload=True):
        server = Nghttpd(self.pki, echo_upload)
        self.addCleanup(server.cleanup)
        proxy = self.start_proxy(tunnel_to=("127.0.0.1", server.port))
        return server, proxy

    def assertH2Post(self, log):
        """nghttpd negotiated h2 and got one POST, as the program must send it."""
        self.assertIn("The negotiated protocol: h2\n", log)
        streams = Nghttpd.request_headers(log)
        self.assertEqual(list(streams), [1], log)
        path = urllib.parse.urlsplit(self.url).path or "/"
        fields = dict(streams[1])
        self.assertEqual(len(fields), len(streams[1]), f"repeated header: {streams[1]}")
        self.assertTrue(fields.pop("user-agent", "").startswith("kelvra-checksum/"),
                        streams[1])
        self.assertEqual(fields, {
            ":method": "POST",
            ":path": path,
            ":scheme": "https",
            ":authority": self.host_header,
            "accept-encoding": "gzip",
            "content-type": "application/json",
            "content-length": "77",
        })
        self.assertRegex(log, r"recv DATA frame <length=77, flags=0x01, stream_id=1>\n"
                              r" +; END_STREAM\n")

    def assertTunnelOnly(self, proxy):
        """One connection, one CONNECT, a ClientHello offering h2 first, and
        nothing that the proxy itself answered."""
        conns, connects, handshakes, requests = proxy.snapshot()
        self.assertEqual(conns, 1)
        self.assertEqual([c.request_line for c in connects],
                         [f"CONNECT {self.host}:{self.port} HTTP/1.1"])
        self.assertEqual([(h.sni, h.offered_alpn) for h in handshakes],
                         [(self.host, ALPN_OFFER)])
        self.assertEqual(requests, [])
        self.assertEqual(proxy.errors, [])

    def test_reply_over_http2(self):
        server, proxy = self.start_h2()
        outcome = self.talk(self.proxy_env(proxy))
        # nghttpd sends the JSON back as the body of a 200.
        self.assertStdout(outcome, self.transcript(OK + self.payload + b"\n"))
        log = server.finished_log()
        self.assertH2Post(log)
        self.assertRegex(log, r"\n +:status: 200\n")
        self.assertTunnelOnly(proxy)

    def test_refusal_over_http2(self):
        # Without --echo-upload, nghttpd looks for index.html in an empty
        # document root and answers 404 with its own HTML page.
        server, proxy = self.start_h2(echo_upload=False)
        outcome = self.talk(self.proxy_env(proxy))
        log = server.finished_log()
        self.assertRegex(log, r"\n +:status: 404\n")
        length = int(re.search(r"\n +content-length: (\d+)\n", log)[1])
        prefix, tail = self.head() + REFUSED, ("\n" + CLOSING_PROMPT + "\n").encode()
        out = outcome.out
        self.assertTrue(out.startswith(prefix) and out.endswith(tail),
                        f"expected {prefix!r} <404 page> {tail!r}\n got {out!r}")
        page = out[len(prefix):-len(tail)]
        self.assertEqual(len(page), length, page)
        self.assertIn(b"<title>404 Not Found</title>", page)
        self.assertH2Post(log)
        self.assertTunnelOnly(proxy)


if __name__ == "__main__":
    unittest.main()
