#!/usr/bin/env python3
"""The collector with several event loops under load from many connections
at once: every submission is answered 200 and stored once, repeats are
answered from the store on every loop, the metrics listener (on the first
loop) is scraped meanwhile and counts what the other loops did, and SIGTERM
ends it in order. Also run in the ThreadSanitizer build, where any data race
between the loops, the writer and the log ends the server at once.
"""

import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from metrics_fixture import http_get, metrics_port, parse_exposition, scrape  # noqa: E402
from serve_fixture import TIMEOUT, CollectorTest, checksum_body, other_sum, post  # noqa: E402

# More loops than this machine may have cores: every loop gets connections.
LOOPS = 4
CLIENTS = 12
PER_CLIENT = 30
# Each client sends every third checksum twice in a row.
REPEATS = CLIENTS * len(range(0, PER_CLIENT, 3))


class ThreadsTest(CollectorTest):
    def test_connections_on_every_loop_share_one_writer(self):
        server = self.start("--threads", str(LOOPS), "--metrics-listen", "127.0.0.1:0")
        server.wait_for_line(r"at most \d+ connections, %d event loops" % LOOPS)
        port = metrics_port(server)
        failures = []

        def client(k):
            try:
                with server.connect() as c:
                    for i in range(PER_CLIENT):
                        sent = [other_sum(k * PER_CLIENT + i)] * (2 if i % 3 == 0 else 1)
                        for checksum in sent:
                            c.send(post(checksum_body(checksum)))
                            r = c.response()
                            if r.status != 200:
                                failures.append((k, i, r.status, r.text))
            except (OSError, EOFError) as e:
                failures.append((k, repr(e)))

        clients = [threading.Thread(target=client, args=(k,)) for k in range(CLIENTS)]
        for t in clients:
            t.start()
        # Scrapes beside the load: at most one per client's request.
        for _ in range(CLIENTS * PER_CLIENT):
            if not any(t.is_alive() for t in clients):
                break
            status, _, body = http_get(port, "/status.json")
            self.assertEqual(status, 200, body[:200])
        for t in clients:
            t.join(TIMEOUT * 6)
        self.assertFalse([t for t in clients if t.is_alive()], "clients still waiting")
        self.assertEqual(failures, [])

        samples = parse_exposition(scrape(port)[1])
        total = CLIENTS * PER_CLIENT
        self.assertEqual(samples['kelvra_collector_submissions_total{outcome="accepted"}'], total)
        self.assertEqual(samples['kelvra_collector_submissions_total{outcome="repeated"}'], REPEATS)
        self.assertEqual(samples['kelvra_collector_stored_submissions{late="false"}'], total)
        self.assertEqual(server.terminate(), 0)
        self.assertEqual(sorted(r["sha256"] for r in self.export()),
                         sorted(other_sum(n) for n in range(total)))


if __name__ == "__main__":
    unittest.main()
