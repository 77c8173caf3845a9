"""The contestants' lookup page as a contestant uses it: headless Chromium,
driven through chromedriver by Selenium, opens https://<test host>/sprawdz
from nginx running the shipped site (TLS with a throwaway CA that the
browser's own certificate store is told to trust), in front of
`kelvra-collector serve` with a public log, started as the shipped unit
starts it. In the collector's place in nginx's upstream a small relay passes
every request on, records its target and body, and when told changes one
hash of the proofs that /log/lookup/ answers.

The stage behind it: a collector whose clock runs two days behind
(libfaketime) accepts a solution from the contestants' program on time and
two other checksums; a collector on the real clock, a day after the
deadline, on the same database, signs the deadline checkpoint and takes a
late checksum. All of it in network and mount namespaces of its own, where
the test host is 127.0.0.1 by a private /etc/hosts (netns.private_network).
A screenshot of a verified on-time result is left in the build tree
(KELVRA_ARTEFACTS).
"""

import base64
import datetime
import hashlib
import http.client
import http.server
import json
import os
import re
import secrets
import shutil
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zoneinfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import unit_fixture as cf  # noqa: E402
import e2e_common  # noqa: E402
from metrics_fixture import CHROMIUM_FLAGS  # noqa: E402
from netfixture import TestPKI, server_endpoint, talk  # noqa: E402

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # reported by setUpClass
    webdriver = None

LOG_NAME = "kelvra-collector.test/etap-testowy"
MALFORMED = ("To nie jest suma kontrolna SHA-256: potrzeba dokładnie 64 cyfr szesnastkowych "
             "(0–9, a–f).")
UNKNOWN = "Tej sumy kontrolnej nie ma w dzienniku serwera."
RESEND = "Ponowne wysłanie jest bezpieczne: serwer zawsze zachowuje pierwsze nadejście"
AUDIT = "kelvra-collector audit --prove "
WARSAW = zoneinfo.ZoneInfo("Europe/Warsaw")
NEVER_SENT = hashlib.sha256("nigdy nie wysłane".encode()).hexdigest()

# Makes this browser's WebCrypto refuse Ed25519, as browsers without it do.
WITHOUT_ED25519 = """
const importKey = SubtleCrypto.prototype.importKey;
SubtleCrypto.prototype.importKey = function (format, data, algorithm, ...rest) {
  const name = typeof algorithm === 'string' ? algorithm : algorithm && algorithm.name;
  if (String(name).toLowerCase() === 'ed25519')
    return Promise.reject(new DOMException('Unrecognized name', 'NotSupportedError'));
  return importKey.call(this, format, data, algorithm, ...rest);
};
"""

# What the page shows once a check is done, read in one step.
READ_RESULT = """
const r = document.getElementById('result');
const out = {state: r.dataset.state || '', text: r.innerText, verdict: null, facts: {}, checks: {}};
const v = document.getElementById('verdict');
if (v) out.verdict = [v.className, v.innerText, getComputedStyle(v).backgroundColor];
for (const dd of r.querySelectorAll('dd[id]')) out.facts[dd.id] = dd.innerText;
for (const li of r.querySelectorAll('li[data-check]'))
  out.checks[li.dataset.check] = [li.className, li.innerText, getComputedStyle(li).color];
return out;
"""


def is_red(css_color):
    """True for a CSS rgb()/rgba() colour that reads as red."""
    m = re.fullmatch(r"rgba?\((\d+), (\d+), (\d+)(?:, [\d.]+)?\)", css_color)
    return bool(m) and int(m[1]) >= 150 and int(m[2]) <= 90 and int(m[3]) <= 90


def upstream_socket(run_dir):
    """The collector's socket in the shipped site's upstream block, moved
    into `run_dir` as the nginx fixture moves it."""
    with open(cf.NGINX_SITE, encoding="utf-8") as f:
        m = re.search(r"upstream kelvra_collector \{[^}]*?server unix:(/\S+);", f.read())
    if not m:
        raise AssertionError("the shipped site names no collector's socket")
    return os.path.join(run_dir, os.path.basename(m[1]))


def trusting_home(workdir, ca_cert):
    """A home directory whose NSS database (where Chromium on Linux looks for
    the user's trusted certificates) trusts `ca_cert` to name servers."""
    home = tempfile.mkdtemp(prefix="home-", dir=workdir)
    nssdb = os.path.join(home, ".pki", "nssdb")
    os.makedirs(nssdb)
    certutil = shutil.which("certutil")
    if certutil is None:
        raise AssertionError("certutil not found (Debian package libnss3-tools)")
    for args in (["-N", "--empty-password"],
                 ["-A", "-n", "kelvra-test-ca", "-t", "C,,", "-i", ca_cert]):
        done = subprocess.run([certutil, "-d", "sql:" + nssdb, *args], capture_output=True,
                              timeout=cf.WAIT)
        if done.returncode != 0:
            raise AssertionError(f"certutil {args[0]}: {done.stderr.decode(errors='replace')}")
    return home


class Relay:
    """nginx's upstream in place of the collector, on its socket `path`:
    passes each request to the collector on port `backend` and its answer
    back (HTTP/1.1, kept alive),
    records (method, target, body) of every request, and while `tamper` is
    set flips one bit of the first hash of every proof that /log/lookup/
    answers, counting the answers it changed in `tampered`."""

    HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "content-length"}

    def __init__(self, path, backend):
        self.path = path
        self.backend = backend
        self.tamper = False
        self.tampered = 0
        self.requests = []
        self._lock = threading.Lock()
        relay = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                relay._pass(self)

            do_HEAD = do_POST = do_GET

            def log_message(self, *args):
                pass

        class Server(socketserver.ThreadingUnixStreamServer):
            # A Unix socket refuses a connection beyond its queue at once (a
            # TCP listener's client would try again): room for a class at once.
            request_queue_size = 128

            def get_request(self):
                sock, _ = super().get_request()
                return sock, ("local", 0)  # what the handler's address needs

        self.server = Server(path, Handler)
        os.chmod(path, 0o660)  # the collector's mode: nginx's group may connect
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(cf.WAIT)
        os.unlink(self.path)

    def seen(self):
        with self._lock:
            return list(self.requests)

    def _pass(self, handler):
        length = int(handler.headers.get("Content-Length") or 0)
        body = handler.rfile.read(length) if length else b""
        with self._lock:
            self.requests.append((handler.command, handler.path, body))
        headers = {k: v for k, v in handler.headers.items() if k.lower() not in self.HOP_BY_HOP}
        conn = http.client.HTTPConnection("127.0.0.1", self.backend, timeout=cf.WAIT)
        try:
            conn.request(handler.command, handler.path, body=body or None, headers=headers)
            resp = conn.getresponse()
            status, answer_headers, data = resp.status, resp.getheaders(), resp.read()
        except (OSError, http.client.HTTPException):
            handler.send_error(502)
            return
        finally:
            conn.close()
        if self.tamper and handler.path.startswith("/log/lookup/") and status == 200:
            data = self._tamper(data)
        handler.send_response(status)
        for name, value in answer_headers:
            if name.lower() not in self.HOP_BY_HOP:
                handler.send_header(name, value)
        length = dict((k.lower(), v) for k, v in answer_headers).get("content-length", "0")
        handler.send_header("Content-Length", length if handler.command == "HEAD" else str(len(data)))
        handler.end_headers()
        if handler.command != "HEAD":
            handler.wfile.write(data)

    def _tamper(self, data):
        answer = json.loads(data)
        changed = False
        for name in ("checkpoint", "deadlineCheckpoint"):
            if answer.get(name) and answer[name]["proof"]:
                first = bytearray(base64.b64decode(answer[name]["proof"][0]))
                first[0] ^= 1
                answer[name]["proof"][0] = base64.b64encode(bytes(first)).decode()
                changed = True
        with self._lock:
            self.tampered += changed
        return json.dumps(answer).encode()


class Browser:
    """Headless Chromium under chromedriver with a new profile, trusting the
    test CA through `home`'s NSS database; `javascript` off blocks scripts
    for every page. Every request it sends is in its performance log."""

    def __init__(self, workdir, home, host, javascript=True):
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for flag in CHROMIUM_FLAGS:
            options.add_argument(flag)
        options.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="profile-", dir=workdir))
        options.add_argument("--no-proxy-server")
        options.add_argument(f"--host-resolver-rules=MAP {host} 127.0.0.1")
        options.add_argument("--window-size=1000,1400")
        options.add_argument("--lang=pl-PL")
        if not javascript:
            options.add_experimental_option(
                "prefs", {"profile.managed_default_content_settings.javascript": 2})
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
        env = {k: v for k, v in e2e_common.base_env().items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        env["HOME"] = home
        driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
        self.driver = webdriver.Chrome(service=Service(driver, env=env), options=options)
        self.driver.set_page_load_timeout(cf.WAIT)
        self.requests = []

    def quit(self):
        self.driver.quit()

    def sent(self):
        """Every request the browser has sent so far: (method, URL, body or None)."""
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") == "Network.requestWillBeSent":
                request = message["params"]["request"]
                self.requests.append((request["method"], request["url"],
                                      request.get("postData") if request.get("hasPostData")
                                      else None))
        return list(self.requests)


class LookupPageTest(unittest.TestCase):

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if webdriver is None:
            raise AssertionError("selenium not found (Debian package python3-selenium)")
        cf.require_environment(
            "KELVRA_BINARY", "KELVRA_SERVER_URL", "KELVRA_COLLECTOR", "KELVRA_COLLECTOR_UNIT",
            "KELVRA_NGINX_SITE")
        cls.host, port, _ = server_endpoint(e2e_common.SERVER_URL)
        if port != 443:
            raise RuntimeError("the test build's server must be on port 443, where the "
                               f"shipped site listens; it is {e2e_common.SERVER_URL}")
        cls.url = f"https://{cls.host}/sprawdz"
        cls.dir = tempfile.mkdtemp(prefix="kelvra-lookup-page-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        cls.artefacts = os.environ.get("KELVRA_ARTEFACTS") or cls.dir
        os.makedirs(cls.artefacts, exist_ok=True)
        cls.pki = TestPKI(cls.host)
        cls.addClassCleanup(cls.pki.cleanup)
        cls.home = trusting_home(cls.dir, cls.pki.ca.cert)
        cls.run_dir = cf.runtime_directory()
        cls.addClassCleanup(shutil.rmtree, cls.run_dir, True)
        cls.nginx = cf.Nginx(cls.pki.leaf.cert, cls.pki.leaf.key, cls.host, run_dir=cls.run_dir)
        cls.addClassCleanup(cls.nginx.stop)
        cls.relay = Relay(upstream_socket(cls.run_dir), cf.free_port())
        cls.addClassCleanup(cls.relay.stop)

        cls.deadline = cf.utc_now().date() - datetime.timedelta(days=1)
        cls.state = os.path.join(cls.dir, "state")
        os.mkdir(cls.state)
        # The log's key where the unit's credential is (LoadCredential=).
        os.mkdir(os.path.join(cls.state, "credentials"), 0o700)
        cls.key_path = os.path.join(cls.state, "credentials", "signing-key")
        done = cf.run_collector("keygen", "--signing-key", cls.key_path, LOG_NAME)
        if done.returncode != 0:
            raise AssertionError(f"keygen: {done.stderr}")
        cls.verifier_key = done.stdout.strip()

        # Before the deadline (by the collector's clock): the contestant's
        # solution through the program, and two other checksums.
        early = cls.start_collector(clock="-2d")
        cls.marker = secrets.token_hex(12)
        cls.solution = os.path.join(cls.dir, f"rozwiazanie-{cls.marker}.cpp")
        contents = f"// {cls.marker}\nint main() {{ return 0; }}\n".encode()
        with open(cls.solution, "wb") as f:
            f.write(contents)
        cls.contents = contents
        cls.on_time = hashlib.sha256(contents).hexdigest()
        outcome = talk(os.path.basename(cls.solution), {"SSL_CERT_FILE": cls.pki.ca.cert}, cls.dir)
        m = cf.ACCEPTED.search(outcome.out.decode())
        if outcome.status != 0 or not m or m[1] != cls.on_time:
            raise AssertionError(f"the program did not get its receipt: {outcome}")
        cls.program_time, cls.program_receipt = m[2], m[3]
        for n in range(2):
            status, text = cls.https_post(hashlib.sha256(b"inne %d" % n).hexdigest())
            if status != 200:
                raise AssertionError(f"another checksum: {status} {text}")
        if early.stop() != 0:
            raise AssertionError("the early collector did not stop cleanly: " + early.log())

        # After it: the deadline checkpoint holds the three, then a late one.
        cls.collector = cls.start_collector()
        cf_wait(lambda: cls.https_get("/log/deadline")[0] == 200, "the deadline checkpoint")
        cls.late = hashlib.sha256(b"po terminie").hexdigest()
        status, text = cls.https_post(cls.late)
        if status != 403 or not text.startswith("Po terminie: " + cls.late):
            raise AssertionError(f"the late checksum: {status} {text}")
        cf_wait(lambda: cls.https_get("/log/lookup/" + cls.late)[0] == 200,
                "the late checksum in a checkpoint")

        cls.browser = Browser(cls.dir, cls.home, cls.host)
        cls.addClassCleanup(cls.browser.quit)

    # -- helpers -------------------------------------------------------------

    @classmethod
    def start_collector(cls, clock=None):
        """The collector as the unit starts it, on the relay's backend port,
        with the log's key as its credential and the deadline through the
        unit's options;
        `clock` is a libfaketime offset for its wall clock."""
        collector = cf.Collector(cls.state, deadline=cf.deadline_text(cls.deadline),
                                 listen=f"127.0.0.1:{cls.relay.backend}")
        if collector.signing_key != cls.key_path:
            raise AssertionError(f"the unit's key is not its credential: {collector.argv}")
        env = e2e_common.base_env(e2e_common.clock_env(clock) if clock else None)
        with open(collector.log_path, "ab") as log:
            collector.proc = subprocess.Popen(collector.argv, stdin=subprocess.DEVNULL,
                                              stdout=subprocess.DEVNULL, stderr=log, env=env)
        cls.addClassCleanup(collector.kill)
        collector.wait_healthy()
        return collector

    @classmethod
    def connection(cls, source=None):
        ctx = ssl.create_default_context(cafile=cls.pki.ca.cert)
        return http.client.HTTPSConnection(cls.host, 443, context=ctx, timeout=cf.WAIT,
                                           source_address=(source, 0) if source else None)

    @classmethod
    def https_get(cls, path, conn=None):
        """(status, headers, body text) of a GET through nginx."""
        own = conn is None
        conn = conn or cls.connection()
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read().decode()
        finally:
            if own:
                conn.close()

    @classmethod
    def https_post(cls, sha):
        conn = cls.connection()
        try:
            conn.request("POST", "/", body=json.dumps({"sha256": sha}),
                         headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            return resp.status, resp.read().decode()
        finally:
            conn.close()

    def check(self, value=None, path=None):
        """Opens the page, pastes `value` and sends the form, or chooses the
        file `path`; what the page shows once its check is done."""
        driver = self.browser.driver
        driver.get(self.url)
        WebDriverWait(driver, cf.WAIT).until(lambda d: d.find_element(By.ID, "pick").is_displayed())
        if path is not None:
            driver.find_element(By.ID, "file").send_keys(path)
        else:
            field = driver.find_element(By.ID, "sha256")
            field.clear()
            field.send_keys(value)
            driver.find_element(By.CSS_SELECTOR, "#form button").click()
        WebDriverWait(driver, cf.WAIT).until(
            lambda d: d.find_element(By.ID, "result").get_attribute("data-state") == "done")
        return driver.execute_script(READ_RESULT)

    def assertChecks(self, shown, states):
        """The page's checks by id have exactly these states."""
        self.assertEqual({k: v[0] for k, v in shown["checks"].items()}, states, shown)

    def assertReceivedOnTime(self, shown):
        facts = shown["facts"]
        self.assertEqual(facts["f-sha256"], self.on_time)
        self.assertRegex(facts["f-received"],
                         "^" + re.escape(self.program_time) + r"\.\d{3} UTC\nczas polski: ")
        arrived = datetime.datetime.strptime(facts["f-received"][:23], "%Y-%m-%d %H:%M:%S.%f")
        local = arrived.replace(tzinfo=datetime.timezone.utc).astimezone(WARSAW)
        self.assertIn(local.strftime("czas polski: %d.%m.%Y, %H:%M:%S"), facts["f-received"])
        self.assertEqual(facts["f-timely"], "w terminie")
        deadline = datetime.datetime.combine(self.deadline, datetime.time(),
                                             datetime.timezone.utc)
        self.assertTrue(facts["f-deadline"].startswith(
            deadline.strftime("%Y-%m-%d 00:00:00 UTC\n") +
            deadline.astimezone(WARSAW).strftime("czas polski: %d.%m.%Y, %H:%M:%S")),
            facts["f-deadline"])
        self.assertEqual(facts["f-receipt"], self.program_receipt)
        self.assertEqual(facts["f-index"], "0")

    # -- tests ---------------------------------------------------------------

    def test_a_chosen_file_is_found_on_time_with_its_proofs_checked(self):
        before = len(self.relay.seen())
        shown = self.check(path=self.solution)
        self.assertReceivedOnTime(shown)
        self.assertEqual(shown["facts"]["f-file"],
                         os.path.basename(self.solution) + " (suma policzona w tej przeglądarce)")
        self.assertChecks(shown, {"key": "ok", "entry": "ok", "latest-proof": "ok",
                                  "latest-signature": "ok", "deadline-proof": "ok",
                                  "deadline-signature": "ok", "deadline-verdict": "ok"})
        self.assertIn("(wpisów: 4)", shown["checks"]["latest-proof"][1])
        self.assertIn("(wpisów: 3)", shown["checks"]["deadline-proof"][1])
        self.assertEqual(shown["verdict"][:2],
                         ["ok", "Dotarło w terminie. Dowód sprawdzony w tej przeglądarce."])
        # The key the page checks with is the server's, shown beside the
        # advice to compare it with the announced one.
        driver = self.browser.driver
        self.assertEqual(driver.find_element(By.ID, "server-key").text, self.verifier_key)
        self.assertIn("nie opuszcza Twojego komputera", driver.find_element(By.ID, "file-note").text)

        # Neither the file's bytes nor its name went anywhere: not in what
        # the browser sent, not in what reached the collector, not in nginx's log.
        sent = self.browser.sent()
        self.assertTrue(any(url.endswith("/log/lookup/" + self.on_time) for _, url, _ in sent), sent)
        for method, url, body in sent:
            self.assertEqual((method, body), ("GET", None), url)
            self.assertNotIn(self.marker, url)
        for method, target, body in self.relay.seen()[before:]:
            self.assertEqual((method, body), ("GET", b""), target)
            self.assertNotIn(self.marker, target)
        for line in self.nginx.access():
            self.assertNotIn(self.marker, " ".join(line))

        # The whole page in one picture: the viewport made as tall as it.
        shot = os.path.join(self.artefacts, "lookup-page.png")
        size = driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 1000, "height": min(int(size["height"]) + 1, 4000), "deviceScaleFactor": 1,
            "mobile": False})
        try:
            driver.save_screenshot(shot)
        finally:
            driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        print("screenshot: " + shot)

    def test_pasted_checksums(self):
        cases = [
            # name, pasted, without Ed25519, verdict, checks, texts shown
            ("late", self.late.upper(), False,
             ["late", "Dotarło po terminie. Dowód sprawdzony w tej przeglądarce."],
             {"key": "ok", "entry": "ok", "latest-proof": "ok", "latest-signature": "ok",
              "deadline-signature": "ok", "deadline-verdict": "late"},
             ["wpis nr 3 jest po nim (wpisów w nim: 3): dotarł po terminie", "po terminie"]),
            ("on time, no Ed25519", "  " + self.on_time + "\n", True,
             ["warn", "Dotarło w terminie. Części dowodu ta przeglądarka nie sprawdziła"
                      " (zob. niżej)."],
             {"key": "ok", "entry": "ok", "latest-proof": "ok", "latest-signature": "warn",
              "deadline-proof": "ok", "deadline-signature": "warn", "deadline-verdict": "ok"},
             ["nie umie sprawdzić podpisu Ed25519", AUDIT + self.on_time]),
            ("unknown", NEVER_SENT, False, None, {},
             [UNKNOWN, RESEND]),
            ("malformed", self.on_time[:63] + "x", False, None, {}, [MALFORMED]),
        ]
        driver = self.browser.driver
        for name, pasted, no_ed25519, verdict, checks, texts in cases:
            with self.subTest(name):
                before = len(self.relay.seen())
                added = (driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                                {"source": WITHOUT_ED25519})
                         if no_ed25519 else None)
                try:
                    shown = self.check(value=pasted)
                finally:
                    if added:
                        driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument",
                                               {"identifier": added["identifier"]})
                self.assertEqual(shown["verdict"] and shown["verdict"][0], verdict and verdict[0])
                if verdict:
                    self.assertTrue(shown["verdict"][1].startswith(verdict[1]), shown["verdict"])
                self.assertChecks(shown, checks)
                for text in texts:
                    self.assertIn(text, shown["text"])
                if name == "malformed":
                    # One line, said by the page itself: nothing was asked.
                    self.assertEqual(shown["text"].strip(), MALFORMED)
                    self.assertNotIn("/log/lookup/", str(self.relay.seen()[before:]))

    def test_a_tampered_proof_is_shown_as_a_failure_in_red(self):
        self.relay.tamper = True
        try:
            shown = self.check(value=self.on_time)
        finally:
            self.relay.tamper = False
        self.assertGreaterEqual(self.relay.tampered, 1)
        self.assertChecks(shown, {"key": "ok", "entry": "ok", "latest-proof": "bad",
                                  "latest-signature": "ok", "deadline-proof": "bad",
                                  "deadline-signature": "ok"})
        for check in ("latest-proof", "deadline-proof"):
            state, text, color = shown["checks"][check]
            self.assertIn("NIEPOPRAWNY", text)
            self.assertTrue(is_red(color), (check, color))
        state, text, background = shown["verdict"]
        self.assertEqual(state, "bad")
        self.assertTrue(text.startswith("Sprawdzenie NIE powiodło się"), text)
        self.assertTrue(is_red(background), background)
        self.assertNotIn("Dotarło", shown["text"])

    def test_without_javascript_the_server_answers_the_form(self):
        browser = Browser(self.dir, self.home, self.host, javascript=False)
        self.addCleanup(browser.quit)
        driver = browser.driver
        cases = [
            (self.on_time, [("f-receipt", self.program_receipt), ("f-timely", "w terminie"),
                            ("f-index", "0"), ("f-deadline-checkpoint",
                                               "zawiera ten wpis (wpisów: 3)")],
             ["Ta suma kontrolna dotarła do serwera.", "z włączonym JavaScriptem",
              AUDIT + self.on_time]),
            (self.late, [("f-timely", "po terminie"), ("f-index", "3")], []),
            (NEVER_SENT, [], [UNKNOWN, RESEND]),
            ("abc", [], [MALFORMED]),
        ]
        for pasted, facts, texts in cases:
            with self.subTest(pasted):
                driver.get(self.url)
                self.assertFalse(driver.find_element(By.ID, "pick").is_displayed())
                field = driver.find_element(By.ID, "sha256")
                field.clear()
                field.send_keys(pasted)
                driver.find_element(By.CSS_SELECTOR, "#form button").click()
                WebDriverWait(driver, cf.WAIT).until(lambda d: "sha256=" in d.current_url)
                result = driver.find_element(By.ID, "result")
                for fact, text in facts:
                    self.assertEqual(driver.find_element(By.ID, fact).text, text)
                if pasted == self.on_time:
                    self.assertTrue(driver.find_element(By.ID, "f-received").text.startswith(
                        self.program_time + "."))
                for text in texts:
                    self.assertIn(text, result.text)
                self.assertEqual(driver.find_elements(By.ID, "verdict"), [])

    def test_a_class_behind_one_address_passes_the_rate_limit(self):
        # Thirty contestants behind 127.0.0.2 open the page and look their
        # checksum up at the same moment: every answer comes from the collector.
        sums = [self.on_time] + [hashlib.sha256(b"klasa %d" % i).hexdigest() for i in range(29)]
        start = threading.Barrier(len(sums))
        answers = []

        def contestant(sha):
            conn = self.connection("127.0.0.2")
            try:
                start.wait(cf.WAIT)
                for path in ("/sprawdz", "/log/lookup/" + sha):
                    answers.append((path, self.https_get(path, conn)[0]))
            finally:
                conn.close()

        threads = [threading.Thread(target=contestant, args=(s,)) for s in sums]
        for t in threads:
            t.start()
        for t in threads:
            t.join(cf.WAIT * 2)
        self.assertEqual(sorted(status for _, status in answers), [200] * 31 + [404] * 29, answers)

        # One address that keeps asking is stopped, in Polish.
        conn = self.connection("127.0.0.3")
        passed, refused = 0, None
        limit = time.monotonic() + cf.WAIT
        try:
            while refused is None and passed < 2000 and time.monotonic() < limit:
                status, headers, text = self.https_get("/log/lookup/" + self.on_time, conn)
                if status == 429:
                    refused = (headers, text)
                else:
                    self.assertEqual(status, 200, text)
                    passed += 1
        finally:
            conn.close()
        self.assertIsNotNone(refused, f"{passed} lookups from one address, none refused")
        self.assertGreaterEqual(passed, 150)
        headers, text = refused
        self.assertEqual(text, "Za dużo sprawdzeń z tego adresu naraz. Spróbuj ponownie za minutę.")
        self.assertEqual((headers.get("Content-Type"), headers.get("Retry-After")),
                         ("text/plain; charset=utf-8", "60"))


def cf_wait(probe, what, timeout=cf.WAIT):
    """Calls probe() until it is true; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not probe():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(0.2)


if __name__ == "__main__":
    cf.private_network([server_endpoint(e2e_common.SERVER_URL)[0]])
    unittest.main()
