"""End-to-end tests of the submission's 30-second limit on the whole
exchange, against a scripted server that is too slow. Each case waits the
limit out, so these run apart from the quick ones."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_common import CLOSING_PROMPT  # noqa: E402
from netfixture import NetTestCase, Response  # noqa: E402

OK = "OK! Odpowiedź serwera: ".encode()
# Every scripted delay ends well before this, so a binary without any limit
# shows as a wrong transcript rather than as a timeout of the test.
WAIT = 90


class SlowServerTest(NetTestCase):

    def test_reply_head_held_back_past_the_limit(self):
        proxy = self.start_proxy()
        proxy.route("/", Response(200, b"za pozno", head_delay=45))
        outcome = self.talk(self.proxy_env(proxy), timeout=WAIT)
        self.assertFailureLine(outcome, self.url)
        requests = proxy.snapshot()[3]
        self.assertEqual([r.request_line for r in requests], ["POST / HTTP/1.1"])

    def test_limit_spans_the_redirects(self):
        # Three hops of 12 s each: every one fits a limit of its own, all
        # three do not fit one limit.
        proxy = self.start_proxy()
        proxy.route("/", Response(307, headers=(("Location", "/a"),), head_delay=12))
        proxy.route("/a", Response(307, headers=(("Location", "/b"),), head_delay=12))
        proxy.route("/b", Response(200, b"za pozno", head_delay=12))
        outcome = self.talk(self.proxy_env(proxy), timeout=WAIT)
        self.assertFailureLine(outcome, self.absolute("/b"))
        requests = proxy.snapshot()[3]
        self.assertEqual([r.path for r in requests], ["/", "/a", "/b"])

    def test_body_dribbled_past_the_limit(self):
        # The head and the first piece at once, then one piece 2.5 s later
        # and one every 5 s after that, the last about 42.5 s in.
        first = b"poczatek;"
        pieces = [f"kawalek {i:02d};".encode() for i in range(1, 10)]
        trickle = [(2.5, pieces[0])] + [(5.0, piece) for piece in pieces[1:]]
        proxy = self.start_proxy()
        proxy.route("/", Response(200, first, trickle=tuple(trickle)))
        outcome = self.talk(self.proxy_env(proxy), timeout=WAIT)

        prefix = self.head() + OK
        tail = ("\n" + CLOSING_PROMPT + "\n").encode()
        out = outcome.out
        self.assertTrue(out.startswith(prefix) and out.endswith(tail), out)
        body = out[len(prefix):-len(tail)]
        # What came before the limit, in whole pieces: more than the part
        # sent with the head, less than all of it.
        cut_offs = [first + b"".join(pieces[:n]) for n in range(1, len(pieces))]
        self.assertIn(body, cut_offs)


if __name__ == "__main__":
    unittest.main()
