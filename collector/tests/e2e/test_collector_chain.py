"""End to end with real parts: the contestants' program, built for a test
host, posts its checksum over HTTPS to nginx running the shipped example
site (TLS with a throwaway CA's certificate, HTTP/2), nginx passes it to
`kelvra-collector serve` started as the shipped unit starts it, and the
collector keeps it in SQLite. Then `verify` and `export` read the same
database. All of it in a network namespace of its own, where the test host
is 127.0.0.1 by a private /etc/hosts (netns.private_network). The site's
plain-HTTP server on port 80 only redirects to HTTPS."""

import datetime
import hashlib
import http.client
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import unit_fixture as cf  # noqa: E402
import e2e_common  # noqa: E402
from e2e_common import CLOSING_PROMPT, CONTEST_QUESTION, SEND_QUESTION  # noqa: E402
from netfixture import TestPKI, server_endpoint, talk  # noqa: E402

OK = "OK! Odpowiedź serwera: "
REFUSED = "Błąd! Odpowiedź serwera: "


def nginx_text(status, location=None):
    """The Polish text that the shipped site answers itself with `status`
    (in the named location `location`, where the site has several)."""
    with open(cf.NGINX_SITE, encoding="utf-8") as f:
        site = f.read()
    if location is not None:
        site = re.search(rf"location {location} \{{[^}}]*\}}", site)[0]
    found = re.findall(rf'^\s*return {status} "([^"]*)";$', site, re.M)
    if len(found) != 1:
        raise AssertionError(f"the shipped site has {len(found)} texts for {status}")
    return found[0]


def site_submission_burst():
    """The burst of POSTs that the shipped site lets one address send at once."""
    with open(cf.NGINX_SITE, encoding="utf-8") as f:
        site = f.read()
    found = re.findall(r"^\s*limit_req zone=kelvra_submissions burst=(\d+) nodelay;$", site, re.M)
    if len(found) != 1:
        raise AssertionError(f"the shipped site limits submissions {len(found)} times")
    return int(found[0])


# A whole school behind one address, near the deadline.
SCHOOL_CONTESTANTS = 400
SCHOOL_CHECKSUMS_EACH = 5


class CollectorChainTest(unittest.TestCase):

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cf.require_environment(
            "KELVRA_BINARY", "KELVRA_SERVER_URL", "KELVRA_COLLECTOR",
            "KELVRA_COLLECTOR_UNIT", "KELVRA_NGINX_SITE")
        cls.host, port, _ = server_endpoint(e2e_common.SERVER_URL)
        if port != 443:
            raise RuntimeError("the test build's server must be on port 443, where the "
                               f"shipped site listens; it is {e2e_common.SERVER_URL}")
        cls.pki = TestPKI(cls.host)
        cls.addClassCleanup(cls.pki.cleanup)
        # The unit's socket directory: nginx's group may enter it.
        cls.run_dir = cf.runtime_directory()
        cls.addClassCleanup(shutil.rmtree, cls.run_dir, True)
        cls.nginx = cf.Nginx(cls.pki.leaf.cert, cls.pki.leaf.key, cls.host, run_dir=cls.run_dir)
        cls.addClassCleanup(cls.nginx.stop)
        cls.env = {"SSL_CERT_FILE": cls.pki.ca.cert}
        today = cf.utc_now().date()
        cls.future = cf.deadline_text(today + datetime.timedelta(days=365))
        cls.past = cf.deadline_text(today - datetime.timedelta(days=2))

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelvra-chain-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    # -- helpers -------------------------------------------------------------

    def start_collector(self, deadline):
        collector = cf.Collector(self.dir, deadline=deadline, run_dir=self.run_dir)
        self.addCleanup(collector.kill)
        return collector.start()

    def solution(self, name, text):
        """Writes a solution file; returns its name and SHA-256."""
        data = text.encode()
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data)
        return name, hashlib.sha256(data).hexdigest()

    def submit(self, name, sha):
        """Runs the program on `name`, answering yes; returns the one line
        that the submission printed (without its line feed)."""
        outcome = talk(name, self.env, self.dir)
        self.assertEqual((outcome.status, outcome.err), (0, b""), outcome)
        head = (CONTEST_QUESTION + "\n") if e2e_common.deadline_passed() else ""
        head += f"{name}: {sha}\n{SEND_QUESTION}\n"
        tail = CLOSING_PROMPT + "\n"
        out = outcome.out.decode()
        self.assertTrue(out.startswith(head) and out.endswith(tail), out)
        line = out[len(head):-len(tail)]
        self.assertTrue(line.endswith("\n") and line.count("\n") == 1, out)
        return line[:-1]

    def receipt(self, line, sha, before, after):
        """Checks the first-arrival receipt line; returns (time text, code)."""
        m = re.fullmatch(re.escape(f"{OK}Przyjęto: {sha}, ") + f"({cf.TIME}) UTC, "
                         f"potwierdzenie ({cf.RECEIPT})", line)
        self.assertIsNotNone(m, line)
        self.assertTrue(before.replace(microsecond=0) <= cf.utc_seconds(m[1]) <= after, line)
        return m[1], m[2]

    def assertRow(self, row, sha, when, code, late):
        self.assertEqual((row["sha256"], row["receipt"], row["late"], row["remote_addr"]),
                         (sha, code, late, "127.0.0.1"), row)
        self.assertRegex(row["received_at"],
                         re.escape(when.replace(" ", "T")) + r"\.\d{3}Z$")

    def https_post(self, body, headers):
        """A POST to nginx over HTTPS (HTTP/1.1), as another client would;
        (status, content type, body text)."""
        ctx = ssl.create_default_context(cafile=self.pki.ca.cert)
        conn = http.client.HTTPSConnection(self.host, 443, context=ctx, timeout=cf.WAIT)
        try:
            conn.request("POST", "/", body=body, headers=headers)
            resp = conn.getresponse()
            return resp.status, resp.getheader("Content-Type"), resp.read().decode()
        finally:
            conn.close()

    def https_posts(self, source, bodies, stop_at=None, workers=8):
        """POSTs each of `bodies` to nginx from the address `source`, over a
        few keep-alive connections at once; [(status, headers, text)] in no
        particular order. With `stop_at`, no new request leaves once one has
        been answered with that status."""
        ctx = ssl.create_default_context(cafile=self.pki.ca.cert)
        work = iter(bodies)
        lock = threading.Lock()
        answers = []

        def worker():
            conn = http.client.HTTPSConnection(self.host, 443, context=ctx, timeout=cf.WAIT,
                                               source_address=(source, 0))
            try:
                while True:
                    with lock:
                        body = next(work, None)
                        if body is None or any(a[0] == stop_at for a in answers):
                            return
                    conn.request("POST", "/", body=body,
                                 headers={"Content-Type": "application/json"})
                    resp = conn.getresponse()
                    answer = (resp.status, {k.lower(): v for k, v in resp.getheaders()},
                              resp.read().decode())
                    with lock:
                        answers.append(answer)
            finally:
                conn.close()

        threads = [threading.Thread(target=worker) for _ in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return answers

    def https_get(self, conn, path):
        """A GET on an open HTTPS connection to nginx: (status, headers, body)."""
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()

    # -- tests ---------------------------------------------------------------

    def test_public_log_through_the_site(self):
        # The unit's collector keeps the log with the package's key (its
        # credential): through the site, the checkpoint always comes from
        # the collector, a full tile is kept by nginx after its first fetch,
        # a tile beyond the tree is not, and one address reading too fast
        # gets the site's own 429.
        collector = self.start_collector(self.future)
        json_body = {"Content-Type": "application/json"}
        for i in range(260):
            body = json.dumps({"sha256": hashlib.sha256(b"log %d" % i).hexdigest()})
            self.assertEqual(self.https_post(body, json_body)[0], 200)
        ctx = ssl.create_default_context(cafile=self.pki.ca.cert)
        conn = http.client.HTTPSConnection(self.host, 443, context=ctx, timeout=cf.WAIT)
        self.addCleanup(conn.close)
        for _ in range(50):  # the log signs at most once a second
            status, headers, body = self.https_get(conn, "/log/checkpoint")
            if status == 200 and body.decode().split("\n")[1] == "260":
                break
            time.sleep(0.1)
        self.assertEqual(body.decode().split("\n")[:2], ["kelvra-collector.test/log", "260"])
        self.assertEqual(headers.get("x-cache-status"), "MISS")
        self.assertTrue(collector.verifier_key.startswith("kelvra-collector.test/log+"))
        first = self.https_get(conn, "/log/tile/0/000")
        again = self.https_get(conn, "/log/tile/0/000")
        self.assertEqual((first[0], len(first[2]), first[1]["x-cache-status"]), (200, 8192, "MISS"))
        self.assertEqual((again[0], again[2], again[1]["x-cache-status"]), (200, first[2], "HIT"))
        self.assertIn("immutable", again[1]["cache-control"])
        # Anyone's audit of the stage, over HTTPS through the site, trusting
        # only the site's CA.
        audit = subprocess.run(
            [cf.COLLECTOR, "audit", "--log", f"https://{self.host}/log/",
             "--verifier-key", collector.verifier_key, "--state", os.path.join(self.dir, "audit"),
             "--deadline", self.future, "--csv", "-"],
            capture_output=True, text=True, timeout=cf.WAIT, check=False,
            env={**os.environ, "SSL_CERT_FILE": self.pki.ca.cert})
        self.assertEqual(audit.returncode, 0, audit.stderr)
        self.assertEqual(audit.stdout.count("\n"), 261, audit.stdout[:300])  # header and 260 rows
        for _ in range(2):
            beyond = self.https_get(conn, "/log/tile/0/x999/000")
            self.assertEqual(beyond[0], 404)
            self.assertNotEqual(beyond[1].get("x-cache-status"), "HIT")
        # Far more than the burst the site allows one address, at once.
        statuses = [self.https_get(conn, "/log/checkpoint") for _ in range(600)]
        limited = [s for s in statuses if s[0] == 429]
        self.assertGreater(len(limited), 0)
        self.assertEqual(limited[0][2].decode(), nginx_text(429, "@too_many"))
        self.assertEqual(limited[0][1].get("retry-after"), "1")
        self.assertEqual(collector.stop(), 0)

    def test_receipt_verify_export_and_repeat(self):
        collector = self.start_collector(self.future)
        logged = len(self.nginx.access())
        name, sha = self.solution("rozwiązanie.cpp", "int main() { return 0; }\n")

        before = cf.utc_now()
        line = self.submit(name, sha)
        when, code = self.receipt(line, sha, before, cf.utc_now())

        done = cf.run_collector("verify", "--database", collector.database,
                                os.path.join(self.dir, name))
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"{os.path.join(self.dir, name)}: {sha} przyjęto {when} UTC, "
                             f"potwierdzenie {code}\n"), done.stderr)
        rows = cf.export(collector.database)
        self.assertEqual(len(rows), 1, rows)
        self.assertRow(rows[0], sha, when, code, "0")

        # The same file again: the first arrival stands, the store is unchanged.
        self.assertEqual(self.submit(name, sha),
                         f"{OK}Przyjęto wcześniej: {sha}, {when} UTC, potwierdzenie {code}")
        self.assertEqual(cf.export(collector.database), rows)

        # Both came over HTTP/2; nginx kept its one connection to the
        # collector's socket open between them (keep-alive upstream).
        posts = [entry for entry in self.nginx.access()[logged:] if entry[2] == "POST"]
        self.assertEqual([(p[1], p[4]) for p in posts], [("HTTP/2.0", "200")] * 2, posts)
        self.assertEqual(cf.established_unix(collector.socket_path), 1)

        # The collector logs the checksum's first 12 digits, never all of it.
        log = collector.log_when(lambda text: sha[:12] in text)
        self.assertIn(sha[:12], log)
        self.assertNotIn(sha, log)
        self.assertEqual(collector.stop(), 0)

    def test_after_the_deadline(self):
        collector = self.start_collector(self.future)
        early, early_sha = self.solution("na-czas.cpp", "// na czas\n")
        before = cf.utc_now()
        early_when, early_code = self.receipt(self.submit(early, early_sha), early_sha,
                                              before, cf.utc_now())
        self.assertEqual(collector.stop(), 0)

        collector = self.start_collector(self.past)
        late, late_sha = self.solution("po-terminie.cpp", "// po terminie\n")
        before = cf.utc_now()
        line = self.submit(late, late_sha)
        m = re.fullmatch(re.escape(f"{REFUSED}Po terminie: {late_sha}, ") + f"({cf.TIME}) UTC, "
                         f"potwierdzenie ({cf.RECEIPT})"
                         + re.escape(f"; termin minął {self.past} 00:00:00 UTC"), line)
        self.assertIsNotNone(m, line)
        self.assertTrue(before.replace(microsecond=0) <= cf.utc_seconds(m[1]) <= cf.utc_now())
        self.assertNotEqual(m[2], early_code)

        rows = cf.export(collector.database)
        self.assertEqual(len(rows), 2, rows)
        self.assertRow(rows[0], early_sha, early_when, early_code, "0")
        self.assertRow(rows[1], late_sha, m[1], m[2], "1")

        # What arrived in time stays in time.
        self.assertEqual(self.submit(early, early_sha),
                         f"{OK}Przyjęto wcześniej: {early_sha}, {early_when} UTC, "
                         f"potwierdzenie {early_code}")

        paths = [os.path.join(self.dir, n) for n in (early, late)]
        done = cf.run_collector("verify", "--database", collector.database, *paths)
        self.assertEqual((done.returncode, done.stdout), (1, (
            f"{paths[0]}: {early_sha} przyjęto {early_when} UTC, potwierdzenie {early_code}\n"
            f"{paths[1]}: {late_sha} spóźniona {m[1]} UTC, potwierdzenie {m[2]}\n")),
            done.stderr)
        self.assertEqual(collector.stop(), 0)

    def test_forwarded_address_and_what_nginx_answers_itself(self):
        collector = self.start_collector(self.future)
        sha = hashlib.sha256(b"inny klient").hexdigest()

        # A client's own X-Forwarded-For does not become the address: the
        # collector takes the last one, the address nginx saw.
        status, ctype, text = self.https_post(
            json.dumps({"sha256": sha}),
            {"Content-Type": "application/json", "X-Forwarded-For": "203.0.113.7"})
        self.assertEqual(status, 200, text)
        self.assertTrue(text.startswith(f"Przyjęto: {sha}, "), text)
        [row] = cf.export(collector.database)
        self.assertEqual((row["sha256"], row["remote_addr"]), (sha, "127.0.0.1"))

        # A body over the limit stops at nginx, with its Polish text.
        status, ctype, text = self.https_post(
            json.dumps({"sha256": sha, "x": "y" * 2000}), {"Content-Type": "application/json"})
        self.assertEqual((status, ctype, text),
                         (413, "text/plain; charset=utf-8", nginx_text(413)))
        self.assertEqual(len(cf.export(collector.database)), 1)

        # With the collector down, the contestant reads nginx's Polish text.
        self.assertEqual(collector.stop(), 0)
        name, file_sha = self.solution("bez-serwera.cpp", "// bez serwera\n")
        self.assertEqual(self.submit(name, file_sha), REFUSED + nginx_text(503))
        # ... under the status the site's comment promises: 503, not 502.
        status, ctype, text = self.https_post(
            json.dumps({"sha256": sha}), {"Content-Type": "application/json"})
        self.assertEqual((status, ctype, text),
                         (503, "text/plain; charset=utf-8", nginx_text(503)))

    def test_site_limits_submissions_per_address(self):
        # A school's burst from one address passes whole; one address that
        # goes on far beyond the burst gets the site's own 429, while its
        # GETs still pass.
        collector = self.start_collector(self.future)
        burst = site_submission_burst()
        school = SCHOOL_CONTESTANTS * SCHOOL_CHECKSUMS_EACH
        self.assertLessEqual(school, burst, "the site's burst does not take a school")
        bodies = [json.dumps({"sha256": hashlib.sha256(b"szkola %d" % i).hexdigest()})
                  for i in range(school)]
        answers = self.https_posts("127.0.0.2", bodies)
        self.assertEqual(sorted({a[0] for a in answers}), [200], answers[:3])
        self.assertEqual(len(answers), school)

        # One checksum again and again (its repeats cost the collector
        # nothing), at most three bursts' worth.
        again = json.dumps({"sha256": hashlib.sha256(b"w kolko").hexdigest()})
        answers = self.https_posts("127.0.0.3", [again] * (3 * burst), stop_at=429)
        limited = [a for a in answers if a[0] == 429]
        self.assertGreater(len(limited), 0, "no 429 after %d POSTs" % len(answers))
        self.assertEqual({a[0] for a in answers} - {200, 429}, set())
        status, headers, text = limited[0]
        self.assertEqual((headers["content-type"], headers.get("retry-after"), text),
                         ("text/plain; charset=utf-8", "5",
                          nginx_text(429, "@too_many_submissions")))
        ctx = ssl.create_default_context(cafile=self.pki.ca.cert)
        conn = http.client.HTTPSConnection(self.host, 443, context=ctx, timeout=cf.WAIT,
                                           source_address=("127.0.0.3", 0))
        self.addCleanup(conn.close)
        self.assertEqual(self.https_get(conn, "/healthz")[0], 200)
        rows = cf.export(collector.database)
        self.assertEqual(sum(1 for r in rows if r["remote_addr"] == "127.0.0.2"), school)
        self.assertEqual([r["remote_addr"] for r in rows if r["remote_addr"] != "127.0.0.2"],
                         ["127.0.0.3"])
        self.assertEqual(collector.stop(), 0)

    def test_plain_http_only_redirects_to_https(self):
        # Port 80 of the shipped site answers every request with a redirect
        # to the same address over HTTPS and an empty body, and passes
        # nothing to the collector.
        collector = self.start_collector(self.future)
        sha = hashlib.sha256(b"przez http").hexdigest()
        json_body = {"Content-Type": "application/json"}
        cases = [
            ("GET", "/", None, {}),
            ("GET", "/healthz?x=1", None, {}),
            ("HEAD", "/", None, {}),
            ("POST", "/", json.dumps({"sha256": sha}), json_body),
        ]
        for method, path, body, headers in cases:
            with self.subTest(method=method, path=path):
                conn = http.client.HTTPConnection(self.host, 80, timeout=cf.WAIT)
                try:
                    conn.request(method, path, body=body, headers=headers)
                    resp = conn.getresponse()
                    answer = (resp.status, resp.getheader("Location"),
                              resp.getheader("Content-Length"), resp.read())
                finally:
                    conn.close()
                self.assertEqual(answer, (301, f"https://{self.host}{path}", "0", b""))
        self.assertEqual(cf.export(collector.database), [])
        self.assertEqual(collector.stop(), 0)


if __name__ == "__main__":
    cf.private_network([server_endpoint(e2e_common.SERVER_URL)[0]])
    unittest.main()
