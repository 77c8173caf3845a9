"""End-to-end tests of the submission's time limits, 30 seconds on the whole
exchange and 10 on setting up a connection, against a scripted server that
is too slow. Each case waits a limit out, so these run apart from the quick
ones. The time is taken from the answer to the send question to the closing
prompt, which includes loading the HTTPS client; the limits count from the
start of the exchange, a little later."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_common  # noqa: E402
from e2e_common import CLOSING_PROMPT  # noqa: E402
from netfixture import NetTestCase, Response  # noqa: E402

OK = "OK! Odpowiedź serwera: ".encode()
# The build's limits (30 s and 10 s by default), and how much later than a
# limit the closing prompt may come (start-up, a loaded machine, the
# sanitizer build).
LIMIT = float(e2e_common.HTTP_TIMEOUT or 0)
CONNECT_LIMIT = float(e2e_common.HTTP_CONNECT_TIMEOUT or 0)
SLACK = 2.0
LIMIT_CAUSE = f"no reply within the time limit of {e2e_common.HTTP_TIMEOUT} s"
CONNECT_CAUSE = f"no connection within the time limit of {e2e_common.HTTP_CONNECT_TIMEOUT} s"
# Every scripted delay ends well before this, so a binary without any limit
# shows as a wrong transcript rather than as a timeout of the test.
WAIT = 3 * LIMIT


class SlowServerTest(NetTestCase):

    @classmethod
    def setUpClass(cls):
        if not (LIMIT and CONNECT_LIMIT):
            raise RuntimeError("KELVRA_HTTP_TIMEOUT and KELVRA_HTTP_CONNECT_TIMEOUT must be "
                               "set (run through ctest)")
        super().setUpClass()

    def assertElapsed(self, outcome, limit):
        self.assertGreaterEqual(outcome.elapsed, limit, outcome)
        self.assertLess(outcome.elapsed, limit + SLACK, outcome)

    def test_reply_head_held_back_past_the_limit(self):
        proxy = self.start_proxy()
        proxy.route("/", Response(200, b"za pozno", head_delay=LIMIT * 1.5))
        outcome = self.talk(self.proxy_env(proxy), timeout=WAIT)
        self.assertEqual(self.assertFailureLine(outcome, self.url), LIMIT_CAUSE)
        self.assertElapsed(outcome, LIMIT)
        requests = proxy.snapshot()[3]
        self.assertEqual([r.request_line for r in requests], ["POST / HTTP/1.1"])

    def test_limit_spans_the_redirects(self):
        # Three hops of 0.4 of the limit each (12 s of 30): every one fits a
        # limit of its own, all three do not fit one limit.
        hop = LIMIT * 0.4
        proxy = self.start_proxy()
        proxy.route("/", Response(307, headers=(("Location", "/a"),), head_delay=hop))
        proxy.route("/a", Response(307, headers=(("Location", "/b"),), head_delay=hop))
        proxy.route("/b", Response(200, b"za pozno", head_delay=hop))
        outcome = self.talk(self.proxy_env(proxy), timeout=WAIT)
        self.assertEqual(self.assertFailureLine(outcome, self.absolute("/b")), LIMIT_CAUSE)
        self.assertElapsed(outcome, LIMIT)
        requests = proxy.snapshot()[3]
        self.assertEqual([r.path for r in requests], ["/", "/a", "/b"])

    def test_body_dribbled_past_the_limit(self):
        # The head and the first piece at once, then one piece 2.5 s later
        # and one every 5 s after that, until 12.5 s past the limit.
        first = b"poczatek;"
        times = [2.5 + 5 * i for i in range(int((LIMIT + 12.5) // 5) + 1)]
        pieces = [f"kawalek {i:02d};".encode() for i in range(1, len(times) + 1)]
        trickle = [(2.5, pieces[0])] + [(5.0, piece) for piece in pieces[1:]]
        proxy = self.start_proxy()
        proxy.route("/", Response(200, first, trickle=tuple(trickle)))
        outcome = self.talk(self.proxy_env(proxy), timeout=WAIT)

        prefix = self.head() + OK
        tail = ("\n" + CLOSING_PROMPT + "\n").encode()
        out = outcome.out
        self.assertTrue(out.startswith(prefix) and out.endswith(tail), out)
        body = out[len(prefix):-len(tail)]
        # What came before the limit: the pieces sent at 2.5, 7.5, ... s up
        # to the limit (27.5 s of 30), each at least 2.5 s away from it.
        before = sum(1 for t in times if t < LIMIT)
        self.assertEqual(body, first + b"".join(pieces[:before]))
        self.assertElapsed(outcome, LIMIT)

    def test_tls_handshake_never_answered(self):
        # The proxy opens the tunnel and the server takes the ClientHello,
        # then says nothing: the connection limit ends it, well before the
        # limit of the whole exchange.
        proxy = self.start_proxy(stall_handshake=True)
        outcome = self.talk(self.proxy_env(proxy), timeout=WAIT)
        self.assertEqual(self.assertFailureLine(outcome, self.url), CONNECT_CAUSE)
        self.assertElapsed(outcome, CONNECT_LIMIT)
        _, connects, handshakes, requests = proxy.snapshot()
        self.assertEqual((len(connects), len(handshakes), requests), (1, 1, []))


if __name__ == "__main__":
    unittest.main()
