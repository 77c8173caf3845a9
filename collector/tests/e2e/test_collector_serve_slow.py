#!/usr/bin/env python3
"""The collector's case that waits out its 30-second limit for an idle
kept-alive connection."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import CollectorTest, get  # noqa: E402


class SlowTest(CollectorTest):
    def test_idle_keep_alive_connection_is_closed_after_30_s(self):
        server = self.start()
        with server.connect() as c:
            c.send(get("/healthz"))
            self.assertEqual(c.response().text, "ok")
            answered = time.monotonic()
            self.assertTrue(c.closed_by_server(40))
            self.assertGreater(time.monotonic() - answered, 29)
            self.assertLess(time.monotonic() - answered, 35)
        self.assertEqual(server.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
