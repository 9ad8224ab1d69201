"""What the automation server answers past its bounds: a result larger than a reply carries."""
import subprocess
import unittest

from bowsprit_host import BowspritHost, CALL


class BowspritLimitsTest(unittest.TestCase):
    def setUp(self):
        self.host = BowspritHost()

    def tearDown(self):
        self.host.close()

    def test_a_reply_past_the_frame_limit_says_it_is_too_large_and_serving_goes_on(self):
        # Three log lines of 3 000 000 characters are 18 000 000 bytes on the wire, past the
        # 16 MiB of a reply.
        line = "x" * 3000000
        script = ("create s Bowsprit.Server\n" + 'call s AddServerLog "%s"\n' % line * 3 +
                  "call s GetServerLogs\ncreate t Bowsprit.Test\nget t HelloWorld\n")
        r = subprocess.run([CALL], input=script, env=self.host.env, capture_output=True, text=True, timeout=180)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(),
                         ["0x00000000 VT_DISPATCH object"] + ["0x00000000 - -"] * 3 +
                         ["0x8007000e - -", "0x00000000 VT_DISPATCH object",
                          "0x00000000 VT_BSTR BLAH BLAH HELLO WORLD"])


if __name__ == "__main__":
    unittest.main()
