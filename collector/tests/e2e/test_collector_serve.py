#!/usr/bin/env python3
"""End-to-end tests of `kelvra-collector`: the built binary serving on a
loopback port against a temporary SQLite database, spoken to in raw HTTP
over sockets; then its verify and export on the same database.
"""

import hashlib
import os
import re
import resource
import select
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import (BINARY, PLAIN, RECEIPT, SOLUTION, SUM, TIME, TIMEOUT,  # noqa: E402
                           CollectorTest, checksum_body, env, get, other_sum, post,
                           run_tool)

class ServeTest(CollectorTest):
    def test_receipt_repeat_verify_and_export(self):
        server = self.start("--deadline", "31.12.2099")
        first = server.request(post(checksum_body(SUM.upper())))
        self.assertEqual(first.status, 200, first)
        self.assertEqual(first.headers["content-type"], PLAIN)
        m = re.fullmatch(r"Przyjęto: %s, (%s) UTC, potwierdzenie (%s)" % (SUM, TIME, RECEIPT),
                         first.text)
        self.assertTrue(m, first.text)
        when, code = m.groups()

        again = server.request(post(checksum_body(SUM), "application/json; charset=utf-8"))
        self.assertEqual((again.status, again.text),
                         (200, "Przyjęto wcześniej: %s, %s UTC, potwierdzenie %s" % (SUM, when, code)))
        log = server.wait_for_line(r"^POST / 200 [0-9.]+ms %s$" % SUM[:12])
        self.assertEqual(server.terminate(), 0)
        # The log names the first 12 digits only, and nothing of the peer.
        self.assertNotIn(SUM, "\n".join(server.log()))
        self.assertNotIn("127.0.0.1:", "\n".join(server.log()[1:]), log)

        accepted = self.solution("ok.cpp", SOLUTION)
        missing = self.solution("other.cpp", b"something else\n")
        status, out, err = run_tool("verify", "--database", self.db, accepted)
        self.assertEqual((status, out, err),
                         (0, "%s: %s przyjęto %s UTC, potwierdzenie %s\n" % (accepted, SUM, when, code),
                          ""))
        status, out, err = run_tool("verify", "--database", self.db, accepted, missing)
        self.assertEqual(status, 1)
        self.assertEqual(out.splitlines()[1], "%s: %s nie przyjęto"
                         % (missing, hashlib.sha256(b"something else\n").hexdigest()))

        rows = self.export()
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0]["sha256"], SUM)
        self.assertEqual(rows[0]["receipt"], code)
        self.assertEqual(rows[0]["late"], "0")
        self.assertEqual(rows[0]["remote_addr"], "127.0.0.1")
        self.assertRegex(rows[0]["received_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(rows[0]["received_at"][:19].replace("T", " "), when)

    def test_late_arrival_is_kept_and_refused(self):
        server = self.start("--deadline", "01.01.2020")
        server.wait_for_line(r"deadline 01\.01\.2020 00:00:00 UTC \(passed: new checksums are "
                             r"stored as late\)")
        late = server.request(post(checksum_body(SUM)))
        self.assertEqual(late.status, 403, late)
        m = re.fullmatch(r"Po terminie: %s, (%s) UTC, potwierdzenie (%s); "
                         r"termin minął 01\.01\.2020 00:00:00 UTC" % (SUM, TIME, RECEIPT), late.text)
        self.assertTrue(m, late.text)
        self.assertEqual(server.request(post(checksum_body(SUM))).text, late.text)
        self.assertEqual(server.terminate(), 0)
        self.assertEqual([(r["sha256"], r["late"]) for r in self.export()], [(SUM, "1")])
        path = self.solution("late.cpp", SOLUTION)
        status, out, _ = run_tool("verify", "--database", self.db, path)
        self.assertEqual((status, out), (1, "%s: %s spóźniona %s UTC, potwierdzenie %s\n"
                                         % ((path, SUM) + m.groups())))

    def test_bad_requests_get_their_status_and_store_nothing(self):
        server = self.start()
        too_long = checksum_body(SUM) + " " * 1000
        chunked = (b"POST / HTTP/1.1\r\nHost: c\r\nContent-Type: application/json\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n" + b"".join(
                       b"100\r\n" + b" " * 256 + b"\r\n" for _ in range(5)) + b"0\r\n\r\n")
        cases = [
            (post("not json"), 400, "Treść zapytania nie jest poprawnym dokumentem JSON"),
            (post('["%s"]' % SUM), 400, "Treść zapytania nie jest obiektem JSON"),
            (post('{"checksum":"%s"}' % SUM), 400, 'Brak pola "sha256" w treści zapytania'),
            (post('{"sha256":"%s"}' % SUM[:-1]), 400,
             'Pole "sha256" musi być napisem z 64 cyfr szesnastkowych'),
            (post('{"sha256":"%sz"}' % SUM[:-1]), 400,
             'Pole "sha256" musi być napisem z 64 cyfr szesnastkowych'),
            (post('{"sha256":"%s","sha256":"%s"}' % (SUM, other_sum(1))), 400,
             'Pole "sha256" występuje w treści zapytania więcej niż raz'),
            (b"HELLO\r\n\r\n", 400, "Niepoprawne zapytanie HTTP"),
            (b"POST / HTTP/1.1\r\nHost: c\r\nContent-Length: x\r\n\r\n", 400,
             "Niepoprawne zapytanie HTTP"),
            (b"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400, "Niepoprawne zapytanie HTTP"),
            (get("/", b"X-Big: " + b"a" * 9000 + b"\r\n"), 431, "Nagłówek zapytania jest za duży"),
            (post(too_long), 413, "Treść zapytania przekracza 1024 bajty"),
            (chunked, 413, "Treść zapytania przekracza 1024 bajty"),
            (post(checksum_body(SUM), "text/plain"), 415,
             "Treść zapytania musi mieć typ application/json"),
            (post(checksum_body(SUM), "application/x-www-form-urlencoded"), 415,
             "Treść zapytania musi mieć typ application/json"),
            (get("/"), 405, "Pod tym adresem dozwolona jest tylko metoda POST"),
            (b"PUT / HTTP/1.1\r\nHost: c\r\nContent-Length: 0\r\n\r\n", 405,
             "Pod tym adresem dozwolona jest tylko metoda POST"),
            (get("/index.html"), 404, "Nie ma takiego adresu; sumy kontrolne przyjmuje adres /"),
            (post(checksum_body(SUM)).replace(b"POST / ", b"POST /submit "), 404,
             "Nie ma takiego adresu; sumy kontrolne przyjmuje adres /"),
            # The lookup page needs a public log; this server keeps none.
            (get("/sprawdz?sha256=" + SUM), 404,
             "Nie ma takiego adresu; sumy kontrolne przyjmuje adres /"),
        ]
        for raw, status, text in cases:
            with self.subTest(raw=raw[:60]):
                r = server.request(raw)
                self.assertEqual((r.status, r.text), (status, text))
                self.assertEqual(r.headers["content-type"], PLAIN)
                if status == 405:
                    self.assertEqual(r.headers["allow"], "POST")
        self.assertEqual(server.terminate(), 0)
        self.assertEqual(self.export(), [])

    def test_huge_declared_body_is_refused_before_it_is_sent(self):
        server = self.start()
        with server.connect() as c:
            c.send(b"POST / HTTP/1.1\r\nHost: c\r\nContent-Type: application/json\r\n"
                   b"Content-Length: 1000000000\r\n\r\n")
            started = time.monotonic()
            r = c.response()
            self.assertLess(time.monotonic() - started, 2)
            self.assertEqual((r.status, r.text), (413, "Treść zapytania przekracza 1024 bajty"))
            self.assertEqual(r.headers.get("connection"), "close")
            self.assertTrue(c.closed_by_server())

    def test_keep_alive_serves_many_requests_on_one_connection(self):
        server = self.start()
        with server.connect() as c:
            exchanges = [
                (get("/healthz"), 200, "ok"),
                (post(checksum_body(SUM)), 200, "Przyjęto: "),
                (post(checksum_body(SUM)), 200, "Przyjęto wcześniej: "),
                (get("/nothing"), 404, "Nie ma takiego adresu"),
                (post("[]"), 400, "Treść zapytania nie jest obiektem JSON"),
                (post(checksum_body(other_sum(1))), 200, "Przyjęto: "),
            ]
            for raw, status, start in exchanges:
                c.send(raw)
                r = c.response()
                self.assertEqual(r.status, status, r)
                self.assertTrue(r.text.startswith(start), r.text)
                self.assertNotEqual(r.headers.get("connection"), "close")
            # HEAD: the head of the reply, no body, and the connection goes on.
            c.send(b"HEAD /healthz HTTP/1.1\r\nHost: c\r\n\r\n")
            head = c.response_head()
            self.assertEqual((head.status, head.headers["content-length"]), (200, "2"))
            c.send(b"HEAD / HTTP/1.1\r\nHost: c\r\n\r\n")
            head = c.response_head()
            self.assertEqual((head.status, head.headers["allow"]), (405, "POST"))
            # HTTP/1.0 without keep-alive: answered, then closed.
            c.send(b"GET /healthz HTTP/1.0\r\n\r\n")
            self.assertEqual(c.response().text, "ok")
            self.assertTrue(c.closed_by_server())
        self.assertEqual(server.terminate(), 0)
        # One log line per request.
        requests = [line for line in server.log() if re.match(r"(GET|POST|HEAD) /", line)]
        self.assertEqual(len(requests), len(exchanges) + 3, server.log())

    def test_expect_continue_gets_an_interim_reply(self):
        server = self.start()
        body = checksum_body(SUM).encode()
        with server.connect() as c:
            c.send(b"POST / HTTP/1.1\r\nHost: c\r\nContent-Type: application/json\r\n"
                   b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
            self.assertEqual(c.response().status, 100)
            c.send(body)
            self.assertEqual(c.response().status, 200)

    def test_http_1_0_expect_gets_no_interim_reply(self):
        server = self.start()
        body = checksum_body(SUM).encode()
        with server.connect() as c:
            c.send(b"POST / HTTP/1.0\r\nContent-Type: application/json\r\n"
                   b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            r = c.response()  # the first response is the answer itself
            self.assertEqual(r.status, 200, r)
            self.assertTrue(c.closed_by_server())

    def test_ambiguous_framing_gets_400_and_the_connection_ends(self):
        server = self.start()
        hidden = post(checksum_body(other_sum(7)))  # must never be taken as a request
        body = checksum_body(SUM).encode()
        head = b"POST / HTTP/1.1\r\nHost: c\r\nContent-Type: application/json\r\n"
        chunks = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        length = b"Content-Length: %d\r\n" % len(body)
        malformed = "Niepoprawne zapytanie HTTP"
        cases = [
            ("gzip", head + b"Transfer-Encoding: gzip\r\n\r\n" + hidden, malformed),
            ("identity", head + b"Transfer-Encoding: identity\r\n\r\n" + hidden, malformed),
            ("chunked not last", head + b"Transfer-Encoding: chunked, gzip\r\n\r\n" + hidden,
             malformed),
            ("gzip and a length", head + b"Transfer-Encoding: gzip\r\n" + length + b"\r\n" + body,
             malformed),
            ("length and chunked", head + length + b"Transfer-Encoding: chunked\r\n\r\n" + chunks,
             malformed),
            ("chunked and length", head + b"Transfer-Encoding: chunked\r\n" + length + b"\r\n" + chunks,
             malformed),
            ("chunked in HTTP/1.0", head.replace(b"HTTP/1.1", b"HTTP/1.0") +
             b"Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n" + chunks, malformed),
            ("health with gzip", b"GET /healthz HTTP/1.1\r\nHost: c\r\nTransfer-Encoding: gzip\r\n\r\n"
             + hidden, malformed),
            ("two Content-Types", head + b"Content-Type: text/plain\r\n" + length + b"\r\n" + body,
             "Zapytanie ma więcej niż jeden nagłówek Content-Type"),
        ]
        for name, raw, text in cases:
            with self.subTest(name), server.connect() as c:
                c.send(raw)
                r = c.response()
                self.assertEqual((r.status, r.text), (400, text))
                self.assertTrue(c.closed_by_server(), "the connection stayed open")
        # A body in chunks, alone, is still welcome.
        with server.connect() as c:
            c.send(head + b"Transfer-Encoding: chunked\r\n\r\n" + chunks)
            self.assertEqual(c.response().status, 200)
        self.assertEqual(server.terminate(), 0)
        self.assertEqual([r["sha256"] for r in self.export()], [SUM])

    def test_sighup_stops_in_order(self):
        server = self.start()
        self.assertEqual(server.request(post(checksum_body(SUM))).status, 200)
        server.proc.send_signal(signal.SIGHUP)
        self.assertEqual(server.proc.wait(TIMEOUT), 0)
        server.wait_for_line(r"^stopped after 1 submissions in 1 commits$")

    def test_a_request_that_throws_ends_its_connection_only(self):
        server = self.start(extra_env={"KELVRA_COLLECTOR_TEST_THROW_AT": "/boom"})
        with server.connect() as kept:
            for i in range(3):
                with server.connect() as c:
                    c.send(get("/boom"))
                    received = b""
                    while True:  # until the server closes (a time-out fails the test)
                        chunk = c.sock.recv(65536)
                        if not chunk:
                            break
                        received += chunk
                    self.assertEqual(received, b"")  # no reply at all
                # The server goes on: a kept-alive connection and new ones.
                kept.send(post(checksum_body(other_sum(i))))
                self.assertEqual(kept.response().status, 200)
                self.assertEqual(server.request(get("/healthz")).text, "ok")
        server.wait_for_line(r"^GET /boom failed: test hook at /boom; connection closed$")
        self.assertEqual(server.terminate(), 0)
        self.assertEqual(len([line for line in server.log() if "test hook" in line]), 3)
        self.assertEqual(len(self.export()), 3)

    def test_forwarded_address_only_from_the_trusted_proxy(self):
        forwarded = b"X-Forwarded-For: 10.1.2.3, 203.0.113.5\r\n"
        server = self.start("--trusted-proxy", "127.0.0.1")
        self.assertEqual(server.request(post(checksum_body(SUM), extra=forwarded)).status, 200)
        server.terminate()
        server = self.start("--trusted-proxy", "192.0.2.1")
        self.assertEqual(server.request(post(checksum_body(other_sum(1)), extra=forwarded)).status,
                         200)
        server.terminate()
        self.assertEqual([r["remote_addr"] for r in self.export()], ["203.0.113.5", "127.0.0.1"])

    def test_forwarded_address_is_believed_on_the_unix_socket_alone(self):
        # A local process naming a new address in X-Forwarded-For on every
        # request, against a limit of 3 new checksums per address: over TCP
        # (no proxy trusted) it is counted by its own address; through the
        # socket, which only the proxy can open, by the forwarded ones.
        addresses = ["198.51.100.%d" % i for i in range(1, 6)]
        cases = [(None, 0, [200, 200, 200, 429, 429]),
                 (os.path.join(self.dir, "collector.sock"), 10, [200] * 5)]
        for socket_path, first, statuses in cases:
            server = self.start("--max-new-per-address", "3", socket_path=socket_path)
            answers = [server.request(post(checksum_body(other_sum(first + i)),
                                           extra=b"X-Forwarded-For: %s\r\n" % a.encode())).status
                       for i, a in enumerate(addresses)]
            self.assertEqual(answers, statuses, socket_path)
            self.assertEqual(server.terminate(), 0)
        stored = {r["sha256"]: r["remote_addr"] for r in self.export()}
        self.assertEqual(stored, {**{other_sum(i): "127.0.0.1" for i in range(3)},
                                  **{other_sum(10 + i): a for i, a in enumerate(addresses)}})

    def test_unix_socket_file_made_replaced_when_left_and_removed(self):
        path = os.path.join(self.dir, "collector.sock")

        def refused(reason):
            """serve on `path` beside it, on a database of its own: exit
            status 1 and one line naming the path and `reason`."""
            done = subprocess.run(
                [BINARY, "serve", "--database", os.path.join(self.dir, "other.db"),
                 "--listen", "unix:" + path, "--deadline", "31.12.2099"],
                stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT, env=env())
            lines = done.stderr.decode().splitlines()
            self.assertEqual((done.returncode, len(lines)), (1, 1), lines)
            self.assertRegex(lines[0], r"^kelvra-collector: cannot listen on unix:" +
                             re.escape(path) + ": " + reason)

        # A socket left by a run that was killed: nothing listens on it.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as left:
            left.bind(path)
        server = self.start(socket_path=path)
        mode = os.lstat(path).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o660)
        self.assertEqual(server.request(get("/healthz")).text, "ok")
        # A running server's socket is never taken over.
        refused("another server listens there")
        self.assertEqual(server.request(get("/healthz")).text, "ok")
        self.assertEqual(server.terminate(), 0)
        self.assertFalse(os.path.lexists(path), "the socket outlived its server")
        # A path taken by anything else is left as it is.
        with open(path, "w") as f:
            f.write("not a socket")
        refused("the path is taken by something that is no socket")
        with open(path) as f:
            self.assertEqual(f.read(), "not a socket")

    def test_slow_client_is_dropped_while_others_are_served(self):
        server = self.start()
        with server.connect() as slow:
            started = time.monotonic()
            raw = post(checksum_body(SUM))
            closed_after = None
            for i in range(12):  # a byte a second; the limit is 5 s for the whole request
                try:
                    slow.send(raw[i:i + 1])
                except (BrokenPipeError, ConnectionResetError):
                    closed_after = time.monotonic() - started
                    break
                if select.select([slow.sock], [], [], 1.0)[0]:
                    self.assertTrue(slow.closed_by_server(0.1))
                    closed_after = time.monotonic() - started
                    break
                if i == 2:  # meanwhile a good client is served at once
                    self.assertEqual(server.request(get("/healthz")).text, "ok")
            self.assertIsNotNone(closed_after, "a byte-a-second client was never dropped")
            self.assertGreater(closed_after, 4)
            self.assertLess(closed_after, 8)
        self.assertEqual(server.terminate(), 0)
        server.wait_for_line(r"^- - dropped [0-9.]+ms -$")  # the head never came whole
        self.assertEqual(self.export(), [])

    def test_sigterm_answers_requests_already_read_then_exits_0(self):
        server = self.start()
        server.request(get("/healthz"))  # the database exists and is in WAL mode
        # Another process holds the write lock: the requests are read and
        # wait in the commit.
        blocker = sqlite3.connect(self.db, isolation_level=None, timeout=1)
        blocker.execute("BEGIN IMMEDIATE")
        waiting = [server.connect() for _ in range(8)]
        idle = server.connect()
        for i, c in enumerate(waiting):
            c.send(post(checksum_body(other_sum(i))))
        time.sleep(0.5)
        # No answer leaves before its commit.
        self.assertEqual(select.select([c.sock for c in waiting], [], [], 0)[0], [])
        server.proc.send_signal(15)
        signalled = time.monotonic()
        self.assertTrue(idle.closed_by_server(2))  # an idle connection closes at once
        time.sleep(0.3)
        blocker.execute("COMMIT")
        blocker.close()
        for c in waiting:
            r = c.response()
            self.assertEqual(r.status, 200, r)
            self.assertTrue(r.text.startswith("Przyjęto: "), r.text)
            self.assertTrue(c.closed_by_server(2))
            c.sock.close()
        idle.sock.close()
        self.assertEqual(server.proc.wait(TIMEOUT), 0)
        self.assertLess(time.monotonic() - signalled, 5)
        self.assertEqual(sorted(r["sha256"] for r in self.export()),
                         sorted(other_sum(i) for i in range(8)))

    def test_connections_beyond_the_cap_wait_for_a_free_one(self):
        # The server raises its soft limit of open files to the hard one,
        # 200, and takes 168 connections at once (it keeps 32 files for
        # itself, enough for up to five event loops: two here, whatever the
        # machine's CPUs); later ones wait in the listen queue.
        def few_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (100, 200))

        server = self.start("--threads", "2", preexec_fn=few_files)
        server.wait_for_line(r"at most 168 connections")
        held = [server.connect() for _ in range(168)]
        try:
            for c in held[:3]:  # the held connections are served
                c.send(get("/healthz"))
                self.assertEqual(c.response().text, "ok")
            with server.connect() as extra:
                extra.send(get("/healthz"))
                self.assertEqual(select.select([extra.sock], [], [], 1.0)[0], [])
                held.pop().sock.close()  # one connection ends: the waiting one is taken
                self.assertEqual(extra.response().text, "ok")
        finally:
            for c in held:
                c.sock.close()
        self.assertEqual(server.terminate(), 0)

    def test_failed_commit_answers_503_keeps_nothing_and_recovers(self):
        # The server may write files of this size at most: once its write-ahead
        # log reaches it, every commit fails as on a full disk.
        limit = 160 * 1024

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

        server = self.start(preexec_fn=limit_file_size)

        accepted = []
        failed = None
        for n in range(400):
            r = server.request(post(checksum_body(other_sum(n))))
            if r.status == 503:
                failed = (n, r)
                break
            self.assertEqual(r.status, 200, r)
            accepted.append(other_sum(n))
        self.assertIsNotNone(failed, "the file-size limit never stopped a commit")
        n, r = failed
        self.assertEqual(r.text,
                         "Serwer chwilowo nie może zapisać sumy kontrolnej; spróbuj ponownie za chwilę")
        self.assertEqual(r.headers["retry-after"], "5")
        server.wait_for_line(r"^commit failed: ")
        # The same checksum again: still failing, and still nothing kept.
        self.assertEqual(server.request(post(checksum_body(other_sum(n)))).status, 503)

        # The disk has room again: the running server commits.
        resource.prlimit(server.proc.pid, resource.RLIMIT_FSIZE,
                         (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        again = server.request(post(checksum_body(other_sum(n))))
        self.assertEqual(again.status, 200, again)
        self.assertTrue(again.text.startswith("Przyjęto: "), again.text)  # not "wcześniej"
        self.assertEqual(server.terminate(), 0)
        self.assertEqual([r["sha256"] for r in self.export()], accepted + [other_sum(n)])
        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")


class CommandLineTest(CollectorTest):
    def test_help_and_bad_arguments(self):
        for args in (["--help"], ["serve", "--help"], ["verify", "--help"], ["export", "--help"]):
            status, out, err = run_tool(*args)
            self.assertEqual((status, err), (0, ""), args)
            self.assertIn("Usage: kelvra-collector", out)
        for args in ([], ["serve", "--listen", "127.0.0.1:0"], ["serve", "--database", self.db],
                     ["serve", "--database", self.db, "--listen", "127.0.0.1:0", "--deadline", "x"],
                     ["verify", "--database", self.db], ["export"], ["export", "--bogus", "1"]):
            status, out, err = run_tool(*args)
            self.assertEqual((status, out), (2, ""), args)
            self.assertEqual(err.count("\n"), 1, err)
            self.assertTrue(err.startswith("kelvra-collector"), err)
        self.assertFalse(os.path.exists(self.db))

    def test_the_options_file_describes_every_option_of_serve(self):
        # The unit's options file is shipped with every line commented and
        # names each option of serve, so that an organiser finds them there.
        status, out, _ = run_tool("serve", "--help")
        options = set(re.findall(r"^  (--[a-z-]+)", out, re.M))
        self.assertEqual(status, 0)
        self.assertIn("--deadline", options)
        with open(os.environ["KELVRA_COLLECTOR_SERVE_CONF"], encoding="utf-8") as f:
            text = f.read()
        self.assertEqual([line for line in text.splitlines() if line and line[0] != "#"], [])
        described = set(re.findall(r"^# (--[a-z-]+) ", text, re.M))
        self.assertEqual(options - described, set(), "not described in the options file")

    def test_databases_it_must_not_touch(self):
        garbage = b"this is not a database\n" * 300
        with open(self.db, "wb") as f:
            f.write(garbage)
        for args in (["serve", "--database", self.db, "--listen", "127.0.0.1:0"],
                     ["export", "--database", self.db]):
            status, out, err = run_tool(*args)
            self.assertEqual((status, out), (1, ""), args)
            self.assertEqual(err.count("\n"), 1, err)
        with open(self.db, "rb") as f:
            self.assertEqual(f.read(), garbage)
        os.remove(self.db)
        # verify and export never create a database.
        status, _, err = run_tool("export", "--database", self.db)
        self.assertEqual(status, 1)
        self.assertFalse(os.path.exists(self.db))
        # A database from a later version of the program.
        with sqlite3.connect(self.db) as db:
            db.execute("PRAGMA user_version = 9")
            db.execute("CREATE TABLE submissions (id INTEGER PRIMARY KEY)")
        status, _, err = run_tool("serve", "--database", self.db, "--listen", "127.0.0.1:0")
        self.assertEqual(status, 1)
        self.assertIn("newer", err)

    def test_port_in_use(self):
        server = self.start()
        status, _, err = run_tool("serve", "--database", os.path.join(self.dir, "b.db"),
                                  "--listen", "127.0.0.1:%d" % server.port)
        self.assertEqual(status, 1)
        self.assertIn("cannot listen on 127.0.0.1:%d" % server.port, err)



def roff_sections(text, macro):
    """The parts of a roff page that begin with `macro` (".SH", ".SS"), as
    {title: body}; a title loses its quotes."""
    parts = re.split(r"^%s " % re.escape(macro), text, flags=re.M)[1:]
    return {part.split("\n", 1)[0].strip('"'): part.split("\n", 1)[1] for part in parts}


def roff_plain(text):
    """The characters a roff line prints, for the escapes the page's quoted
    texts use."""
    for escape, char in (("\\-", "-"), ("\\(aq", "'"), ("\\e", "\\"), ("\\&", "")):
        text = text.replace(escape, char)
    return re.sub(r"\\f[BIRP]", "", text)


def example_lines(body):
    """The lines of every .EX block in `body`, a line ending in " \\e" joined
    with the next (the page breaks long lines so)."""
    lines = []
    for block in re.findall(r"^\.EX\n(.*?)^\.EE$", body, re.M | re.S):
        for line in block.replace(" \\e\n", " ").splitlines():
            lines.append(line)
    return lines


def template_pattern(line):
    """A quoted line of the page as a pattern: its italic parts are
    placeholders, the rest is literal."""
    pieces = re.split(r"\\fI.*?\\fP", line)
    return re.compile("^" + ".+?".join(re.escape(roff_plain(p)) for p in pieces) + "$")


class ManualPageTest(CollectorTest):
    """man/kelvra-collector.8 as this build wrote it (the package installs
    it), against the program it describes."""

    def setUp(self):
        super().setUp()
        with open(os.environ["KELVRA_COLLECTOR_MAN_PAGE"], encoding="utf-8") as f:
            self.page = f.read()
        self.sections = roff_sections(self.page, ".SH")

    def options_of(self, help_text):
        return set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", help_text))

    def test_every_command_and_option_and_nothing_else(self):
        status, out, _ = run_tool("--help")
        self.assertEqual(status, 0)
        commands = re.findall(r"^  ([a-z]+)  ", out, re.M)
        self.assertEqual(len(commands), 5, out)
        # One synopsis per command (and one for the help).
        synopses = {}
        for block in self.sections["SKŁADNIA"].split(".SY kelvra\\-collector\n")[1:]:
            first = block.split("\n", 1)[0]
            if first.startswith(".B "):
                synopses[first[3:]] = block
        self.assertEqual(sorted(synopses), sorted(commands))
        # The options' entries: a subsection per command, and one that
        # several commands share, named in its title.
        entries = roff_sections(self.sections["OPCJE"], ".SS")
        for command in commands:
            with self.subTest(command=command):
                status, out, _ = run_tool(command, "--help")
                self.assertEqual(status, 0)
                options = self.options_of(out)
                self.assertTrue(options, out)
                self.assertEqual(self.options_of(roff_plain(synopses[command])), options)
                documented = set()
                for title, body in entries.items():
                    shared = re.search(r"\((.*)\)$", title)
                    if title == command or (shared and command in shared.group(1).split(", ")):
                        documented |= set(re.findall(r"^\.TP\n\.[BI]+R? (--[a-z-]+)",
                                                     roff_plain(body), re.M))
                self.assertEqual(documented, options)

    def test_the_builds_deadline_and_the_usage_error(self):
        # serve's default deadline is the build's; the page names it
        # through its string KD, never written out in the text.
        strings = dict(re.findall(r"^\.ds (\w+) (.*)$", self.page, re.M))
        self.assertEqual(strings["KD"], os.environ["KELVRA_CONTEST_DEADLINE"])
        text = [line for line in self.page.splitlines() if not line.startswith(".ds ")]
        self.assertTrue(any("\\*(KD" in line for line in text))
        status, out, err = run_tool()
        self.assertEqual((status, out), (2, ""))
        self.assertIn(err.rstrip("\n"), map(roff_plain, example_lines(self.sections["OPCJE"])))

    def test_the_replies_and_verdicts_it_quotes(self):
        described = roff_sections(self.sections["OPIS"], ".SS")
        replies = [template_pattern(line) for line in example_lines(described["serve"])]
        verdicts = [template_pattern(line) for line in example_lines(described["verify"])]
        matched = set()

        def quoted(text, templates):
            found = [t for t in templates if t.match(text)]
            self.assertTrue(found, "the page quotes no line like %r" % text)
            matched.add(found[0].pattern)

        on_time = self.solution("w-terminie.cpp", SOLUTION)
        late = self.solution("po-terminie.cpp", b"late\n")
        missing = self.solution("brak.cpp", b"never sent\n")
        server = self.start("--deadline", "31.12.2099")
        for _ in range(2):
            reply = server.request(post(checksum_body(SUM)))
            self.assertEqual(reply.status, 200, reply)
            quoted(reply.text, replies)
        self.assertEqual(server.terminate(), 0)
        server = self.start("--deadline", "01.01.2020")
        reply = server.request(post(checksum_body(hashlib.sha256(b"late\n").hexdigest())))
        self.assertEqual(reply.status, 403, reply)
        quoted(reply.text, replies)
        self.assertEqual(server.terminate(), 0)
        # Three replies, three distinct templates: the first two and the
        # late one.
        self.assertEqual(len(matched), 3, matched)

        matched.clear()
        status, out, err = run_tool("verify", "--database", self.db, on_time, late, missing,
                                    os.path.join(self.dir, "nie-ma.cpp"))
        self.assertEqual((status, err), (1, ""))
        for line in out.splitlines():
            quoted(line, verdicts)
        self.assertEqual(len(matched), 4, matched)


if __name__ == "__main__":
    unittest.main()
