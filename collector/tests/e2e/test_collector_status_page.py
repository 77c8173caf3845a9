#!/usr/bin/env python3
"""The organisers' status page in a real browser: the built collector with
--metrics-listen gets known traffic, then headless Chromium loads the page
with JavaScript off (the snapshot served) and on (the script's refresh),
and the DOM it ends with must show the totals. A screenshot is left in the
build tree as an artefact (KELVRA_ARTEFACTS, else the test's directory).
"""

import html.parser
import http.server
import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from metrics_fixture import (chromium, http_get, kernel_clock_synchronized,  # noqa: E402
                             metrics_port, parse_exposition, scrape, wait_for)
from serve_fixture import CollectorTest, checksum_body, other_sum, post  # noqa: E402

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
        "track", "wbr"}
TOTALS = ("accepted", "repeated", "late", "late_repeated", "stored_in_time", "stored_late")


class Elements(html.parser.HTMLParser):
    """The text and attributes of every element with an id, and <body>'s."""

    def __init__(self, text):
        super().__init__()
        self.text, self.attrs, self._open = {}, {}, []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        key = attrs.get("id") or (tag if tag == "body" else None)
        if key:
            self.attrs[key] = attrs
            self.text.setdefault(key, "")
        if tag not in VOID:
            self._open.append((tag, key))

    def handle_startendtag(self, tag, attrs):
        pass  # <x/>: nothing inside it

    def handle_endtag(self, tag):
        # Close up to the matching element (the parser is not a browser,
        # but a dumped DOM closes every element it opens).
        for i in range(len(self._open) - 1, -1, -1):
            if self._open[i][0] == tag:
                del self._open[i:]
                return

    def handle_data(self, data):
        for _, key in self._open:
            if key:
                self.text[key] += data


class StatusPageTest(CollectorTest):
    def setUp(self):
        super().setUp()
        self.artefacts = os.environ.get("KELVRA_ARTEFACTS") or self.dir
        os.makedirs(self.artefacts, exist_ok=True)

    def serve_known_traffic(self):
        """A collector that accepted 3 checksums and saw 2 repeats."""
        server = self.start("--metrics-listen", "127.0.0.1:0")
        port = metrics_port(server)
        for n in (0, 1, 2, 0, 1):
            self.assertEqual(server.request(post(checksum_body(other_sum(n)))).status, 200)
        self.wait_for_accepted(port, 3)
        return server, port

    def wait_for_accepted(self, port, n):
        wait_for("%d accepted in the metrics" % n, lambda: parse_exposition(scrape(port)[1]).get(
            'kelvra_collector_submissions_total{outcome="accepted"}') == n, timeout=10)
        # The page's figures are built at most once a second: wait until they
        # show it too.
        wait_for("%d accepted in status.json" % n, lambda: json.loads(
            http_get(port, "/status.json")[2])["text"].get("accepted") == str(n), timeout=10)

    def stand_in_origin(self, port, page, headers, policy=None):
        """A server on loopback that gives `page` at / and passes every other
        path on to the metrics listener on `port`; its URL. `policy`
        replaces the page's Content-Security-Policy."""
        policy = policy or headers["content-security-policy"]

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/":
                    code, kind, body = 200, headers["content-type"], page
                else:
                    code, h, body = http_get(port, self.path)
                    kind = h.get("content-type", "text/plain")
                self.send_response(code)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Security-Policy", policy)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        thread = threading.Thread(target=origin.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 10)
        self.addCleanup(origin.shutdown)
        return "http://127.0.0.1:%d/" % origin.server_address[1]

    def check_totals(self, page, want):
        self.assertEqual({k: page.text.get(k, "").strip() for k in TOTALS}, want)
        clock = page.attrs["clock"].get("class")
        self.assertEqual(clock, "ok" if kernel_clock_synchronized() else "bad")
        self.assertEqual(page.attrs["health"].get("class"), "ok")
        self.assertRegex(page.text["left"], r"^pozostało \d+ d \d\d:\d\d:\d\d$")

    def test_the_page_shows_the_totals_with_and_without_javascript(self):
        server, port = self.serve_known_traffic()
        url = "http://127.0.0.1:%d/" % port
        want = {"accepted": "3", "repeated": "2", "late": "0", "late_repeated": "0",
                "stored_in_time": "3", "stored_late": "0"}

        # Without JavaScript: the snapshot as served. (Chromium's
        # --dump-dom needs scripting on; the page's own script is kept from
        # running by a policy that allows none.)
        status, headers, served = http_get(port, "/")
        self.assertEqual(status, 200)
        # The page's own script and style are allowed by their hashes alone:
        # nothing inline that an injection could add would run.
        policy = headers["content-security-policy"]
        self.assertNotIn("unsafe-inline", policy)
        self.assertEqual(policy.count("'sha256-"), 2, policy)
        no_script = self.stand_in_origin(port, served, headers, policy="script-src 'none'")
        dom = chromium(self.dir, no_script, "--virtual-time-budget=3000", "--dump-dom")
        still = Elements(dom)
        self.check_totals(still, want)
        self.assertIn("bez JavaScriptu", still.text["conn"])
        self.assertNotIn("data-refreshed", still.attrs["body"])
        self.assertIn('data-total="3"', dom)  # the plot

        # With it: the script has polled status.json and filled the page in.
        live = Elements(chromium(self.dir, url, "--virtual-time-budget=5000", "--dump-dom"))
        self.assertGreaterEqual(int(live.attrs["body"].get("data-refreshed", "0")), 1,
                                live.attrs["body"])
        self.assertEqual(live.text["conn"], "na żywo, odświeżana co 2 s")
        self.check_totals(live, want)

        shot = os.path.join(self.artefacts, "status-page.png")
        if os.path.exists(shot):
            os.unlink(shot)
        chromium(self.dir, url, "--virtual-time-budget=3000", "--window-size=1280,1100",
                 "--hide-scrollbars", "--screenshot=" + shot)
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertGreater(os.path.getsize(shot), 10000)
        print("screenshot: " + shot)
        self.assertEqual(server.terminate(), 0)

    def test_the_script_refreshes_the_figures_in_place(self):
        """The page as served when 1 checksum had arrived, then 2 more: the
        script must bring the page to 3 without reloading it."""
        server = self.start("--metrics-listen", "127.0.0.1:0")
        port = metrics_port(server)
        self.assertEqual(server.request(post(checksum_body(other_sum(0)))).status, 200)
        self.wait_for_accepted(port, 1)
        status, headers, stale = http_get(port, "/")
        self.assertEqual(status, 200)
        self.assertIn('<span id="accepted">1</span>', stale.decode())
        for n in (1, 2):
            self.assertEqual(server.request(post(checksum_body(other_sum(n)))).status, 200)
        self.wait_for_accepted(port, 3)

        url = self.stand_in_origin(port, stale, headers)
        page = Elements(chromium(self.dir, url, "--virtual-time-budget=5000", "--dump-dom"))
        self.assertGreaterEqual(int(page.attrs["body"].get("data-refreshed", "0")), 1)
        self.assertEqual(page.text["accepted"].strip(), "3")
        self.assertEqual(page.text["stored_in_time"].strip(), "3")
        self.assertEqual(server.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
