#!/usr/bin/env python3
"""End-to-end tests of the collector's metrics listener: the built binary
with --metrics-listen on loopback, known traffic on its submission listener,
then its /metrics read directly and checked by promtool, and scraped by a
real Prometheus server whose HTTP API must give the same totals. The
shipped alert rules are checked by promtool and loaded into that server.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from metrics_fixture import (DASHBOARD, RULES, WAIT, Prometheus, http_get,  # noqa: E402
                             kernel_clock_synchronized,
                             metrics_port, parse_exposition, scrape, wait_for)
from serve_fixture import CollectorTest, checksum_body, get, other_sum, post  # noqa: E402

PROMTOOL = shutil.which("promtool")


def send_known_traffic(server):
    """3 new checksums, 1 repeat, 1 body that is no JSON, GET /metrics and
    GET /healthz: the statuses the metrics must count."""
    for n in range(3):
        r = server.request(post(checksum_body(other_sum(n))))
        assert r.status == 200, r
    assert server.request(post(checksum_body(other_sum(0)))).status == 200
    assert server.request(post("{")).status == 400
    # The submission listener, which nginx exposes, knows no /metrics.
    r = server.request(get("/metrics"))
    assert r.status == 404, r
    assert server.request(get("/healthz")).status == 200


class MetricsTest(CollectorTest):
    maxDiff = None

    def setUp(self):
        super().setUp()
        if PROMTOOL is None:
            raise AssertionError("promtool not found (Debian package prometheus)")

    def test_a_scrape_counts_known_traffic_and_passes_promtool(self):
        started = time.time()
        server = self.start("--metrics-listen", "127.0.0.1:0")
        port = metrics_port(server)
        send_known_traffic(server)

        expected = {
            'kelvra_collector_submissions_total{outcome="accepted"}': 3,
            'kelvra_collector_submissions_total{outcome="repeated"}': 1,
            'kelvra_collector_submissions_total{outcome="late"}': 0,
            'kelvra_collector_submissions_total{outcome="late_repeated"}': 0,
            'kelvra_collector_http_responses_total{code="200"}': 5,
            'kelvra_collector_http_responses_total{code="400"}': 1,
            'kelvra_collector_http_responses_total{code="404"}': 1,
            'kelvra_collector_stored_submissions{late="false"}': 3,
            'kelvra_collector_stored_submissions{late="true"}': 0,
            # The repeat is answered from its stored row, not by the writer.
            "kelvra_collector_commit_batch_size_sum": 3,
            "kelvra_collector_commit_failures_total": 0,
            "kelvra_collector_request_duration_seconds_count": 7,
            "kelvra_collector_queued_submissions": 0,
            "kelvra_collector_healthy": 1,
            "kelvra_collector_deadline_timestamp_seconds": 4102358400,  # 31.12.2099
            'kelvra_collector_build_info{version="1.0.0",deadline="31.12.2099"}': 1,
            "kelvra_collector_clock_synchronized": 1 if kernel_clock_synchronized() else 0,
            "kelvra_collector_event_lines_dropped_total": 0,
        }

        def counted():
            # An answer is counted once written: the client may read it a
            # moment before that.
            samples = parse_exposition(scrape(port)[1])
            seen = {k: samples.get(k) for k in expected}
            return samples if seen == expected else None
        try:
            samples = wait_for("the known traffic in the scrape", counted, timeout=10)
        except AssertionError:
            samples = parse_exposition(scrape(port)[1])
            self.assertEqual({k: samples.get(k) for k in expected}, expected)
        # Each commit is one observation; the known traffic made 1 to 3.
        self.assertGreaterEqual(samples["kelvra_collector_commit_duration_seconds_count"], 1)
        self.assertEqual(samples['kelvra_collector_commit_duration_seconds_bucket{le="+Inf"}'],
                         samples["kelvra_collector_commit_duration_seconds_count"])
        self.assertIn('kelvra_collector_commit_duration_seconds_bucket{le="0.0001"}', samples)
        self.assertIn('kelvra_collector_commit_duration_seconds_bucket{le="10"}', samples)
        self.assertEqual(samples["kelvra_collector_open_connections"], 0)
        self.assertAlmostEqual(samples["process_start_time_seconds"], started, delta=3)
        self.assertGreater(samples["process_resident_memory_bytes"], 1 << 20)
        self.assertGreaterEqual(samples["process_max_fds"], samples["process_open_fds"])
        self.assertGreater(samples["process_open_fds"], 3)
        self.assertGreater(samples["process_cpu_seconds_total"], 0)
        # Free space of the database's file system as statvfs tells it (other
        # programs on the machine write meanwhile), and no step of the clock.
        fs = os.statvfs(self.db)
        self.assertAlmostEqual(samples["kelvra_collector_disk_free_bytes"],
                               fs.f_bavail * fs.f_frsize, delta=1 << 30)
        self.assertEqual(samples["kelvra_collector_clock_steps_total"], 0)

        headers, text = scrape(port)
        self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        lint = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(),
                              capture_output=True, timeout=WAIT)
        self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, b""), text)

        # The clock's state at start-up, as the kernel says it.
        if kernel_clock_synchronized():
            server.wait_for_line(r"^clock: the system clock is synchronised")
        else:
            server.wait_for_line(r"^warning: the system clock is not synchronised")
        self.assertEqual(server.terminate(), 0)

    def test_off_unless_asked_and_never_on_the_submission_listener(self):
        server = self.start()
        self.assertEqual(server.request(get("/metrics")).status, 404)
        self.assertEqual(server.request(get("/status.json")).status, 404)
        self.assertEqual(server.terminate(), 0)
        self.assertFalse([line for line in server.log() if "metrics and status page" in line],
                         server.log())

    def test_silent_connections_never_shut_out_a_scrape(self):
        server = self.start("--metrics-listen", "127.0.0.1:0")
        port = metrics_port(server)
        # More connections than the listener keeps open, none of which says
        # anything: the scrape that follows them must still be answered.
        silent = []
        try:
            for _ in range(40):
                silent.append(socket.create_connection(("127.0.0.1", port), timeout=WAIT))
            status, _, body = http_get(port, "/metrics")
            self.assertEqual(status, 200, body[:200])
            self.assertIn(b"kelvra_collector_healthy 1", body)
        finally:
            for s in silent:
                s.close()
        self.assertEqual(server.terminate(), 0)

    def test_stored_counts_and_history_come_from_the_store_at_start(self):
        first = self.start()
        for n in range(2):
            self.assertEqual(first.request(post(checksum_body(other_sum(n)))).status, 200)
        self.assertEqual(first.terminate(), 0)

        # Now past the deadline: one repeat of an early arrival, one late one.
        second = self.start("--deadline", "01.01.2020", "--metrics-listen", "127.0.0.1:0")
        port = metrics_port(second)
        samples = parse_exposition(scrape(port)[1])
        self.assertEqual(samples['kelvra_collector_stored_submissions{late="false"}'], 2)
        self.assertEqual(samples['kelvra_collector_stored_submissions{late="true"}'], 0)
        self.assertEqual(samples['kelvra_collector_submissions_total{outcome="accepted"}'], 0)
        self.assertEqual(second.request(post(checksum_body(other_sum(0)))).status, 200)
        self.assertEqual(second.request(post(checksum_body(other_sum(7)))).status, 403)
        self.assertEqual(second.request(post(checksum_body(other_sum(7)))).status, 403)
        want = {'kelvra_collector_stored_submissions{late="false"}': 2,
                'kelvra_collector_stored_submissions{late="true"}': 1,
                'kelvra_collector_submissions_total{outcome="repeated"}': 1,
                'kelvra_collector_submissions_total{outcome="late"}': 1,
                'kelvra_collector_submissions_total{outcome="late_repeated"}': 1,
                'kelvra_collector_http_responses_total{code="403"}': 2}
        wait_for("the counts after the restart", lambda: (
            lambda s: {k: s.get(k) for k in want} == want)(parse_exposition(scrape(port)[1])),
            timeout=10)
        # The page's plot of the last hours holds all three rows: two from
        # before this start, read from the store, and the late one.
        status, _, body = http_get(port, "/status.json")
        self.assertEqual(status, 200)
        self.assertIn('data-total=\\"3\\"', body.decode())
        self.assertEqual(second.terminate(), 0)

    def test_the_alert_rules_pass_promtool_and_fire_when_they_should(self):
        done = subprocess.run([PROMTOOL, "check", "rules", RULES], capture_output=True,
                              text=True, timeout=WAIT)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("SUCCESS: 10 rules found", done.stdout)
        # And they fire when they should, on made-up series.
        tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), "alert_rules_test.yml")
        done = subprocess.run([PROMTOOL, "test", "rules", tests], capture_output=True,
                              text=True, timeout=WAIT)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_prometheus_scrapes_the_totals_and_evaluates_the_rules(self):
        server = self.start("--metrics-listen", "127.0.0.1:0")
        port = metrics_port(server)
        send_known_traffic(server)
        prometheus = Prometheus(self.dir, ["127.0.0.1:%d" % port], rule_files=[RULES])
        self.addCleanup(prometheus.stop)

        def totals():
            got = prometheus.query("sum by (outcome) (kelvra_collector_submissions_total)")
            return {dict(k)["outcome"]: v for k, v in got.items()}
        want = {"accepted": 3, "repeated": 1, "late": 0, "late_repeated": 0}
        wait_for("Prometheus's totals by outcome",
                 lambda: totals() == want and totals(), timeout=WAIT)
        stored = prometheus.query('kelvra_collector_stored_submissions{job="kelvra-collector"}')
        self.assertEqual({dict(k)["late"]: v for k, v in stored.items()},
                         {"false": 3, "true": 0})
        codes = prometheus.query("sum by (code) (kelvra_collector_http_responses_total)")
        self.assertEqual({dict(k)["code"]: v for k, v in codes.items()},
                         {"200": 5, "400": 1, "404": 1})
        self.assertEqual(list(prometheus.query("up").values()), [1.0])

        # Every shipped rule evaluates on the real series without error, and
        # the clock's alert is pending exactly when the kernel says the
        # clock is not synchronised (once an evaluation has seen a scrape).
        clock_state = "inactive" if kernel_clock_synchronized() else "pending"

        def rules():
            groups = prometheus.api("rules")["groups"]
            rules = {r["name"]: r for g in groups for r in g["rules"]}
            if (len(rules) == 10 and all(r["health"] == "ok" for r in rules.values()) and
                    rules["KelvraCollectorClockNotSynchronised"]["state"] == clock_state):
                return rules
            return None
        loaded = wait_for("the rules evaluated", rules, timeout=WAIT)
        # Every query of the shipped Grafana dashboard runs on this
        # Prometheus and finds series.
        with open(DASHBOARD, encoding="utf-8") as f:
            exprs = [t["expr"].replace("$__rate_interval", "5s")
                     for p in json.load(f)["panels"] for t in p["targets"]]
        self.assertGreater(len(exprs), 10)
        for expr in exprs:
            wait_for("a result for the dashboard's query %s" % expr,
                     lambda: prometheus.query(expr), timeout=WAIT)
        for name in ("KelvraCollectorCommitsFailing", "KelvraCollectorUnhealthy",
                     "KelvraCollectorDown", "KelvraCollectorEventLinesDropped",
                     "KelvraCollectorNoSubmissionsBeforeDeadline",
                     "KelvraCollectorCommitLatencyHigh", "KelvraCollectorWALGrowing"):
            self.assertEqual(loaded[name]["state"], "inactive", loaded[name])
        # The disk's rules follow this machine's free space, which other
        # programs change: they evaluate (above), whatever they find.
        self.assertEqual(server.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
