"""What the automation server answers past its bounds: a result larger than a reply carries, and
a client whose objects hold the server's descriptors."""
import os
import subprocess
import unittest

from ftpd import BUILD
from bowsprit_host import BowspritHost, CALL

DBINIT = os.path.join(BUILD, "halyard", "orvik-dbinit")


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

    def test_a_client_whose_objects_take_the_descriptors_leaves_a_second_client_served(self):
        subprocess.run([DBINIT, os.path.join(self.host.home, "orvik.mdb")], check=True, capture_output=True,
                       timeout=60)
        # The client starts the server, which inherits its limit of 256 descriptors; every open
        # account object holds the database open.
        greedy = subprocess.Popen(["prlimit", "--nofile=256:256", CALL], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  env=self.host.env, text=True, bufsize=1)
        self.addCleanup(greedy.wait, 60)
        self.addCleanup(greedy.stdin.close)

        def run(line):
            greedy.stdin.write(line + "\n")
            greedy.stdin.flush()
            return greedy.stdout.readline().strip()

        self.assertEqual(run("create a Bowsprit.User"), "0x00000000 VT_DISPATCH object")
        self.assertEqual(run('call a Create "" "alice" "pw" 0 ""'), "0x00000000 VT_BOOL -1")
        opened = 0
        for i in range(300):
            created = run("create u%d Bowsprit.User" % i)
            if created.startswith("0x8007000e"):
                break
            self.assertEqual(created, "0x00000000 VT_DISPATCH object")
            answer = run('call u%d Open "" "alice"' % i)
            if answer.startswith("0x8007000e"):
                break
            self.assertEqual(answer, "0x00000000 VT_BOOL -1", "open %d" % i)
            opened += 1
        else:
            self.fail("300 open accounts and no refusal")
        # A quarter of the descriptors at most, and the server is not out of them: another client
        # is served, and the refused one again once it releases an object.
        self.assertLess(opened, 64)
        self.assertEqual(self.host.call("create t Bowsprit.Test\nget t HelloWorld\n"),
                         ["0x00000000 VT_DISPATCH object", "0x00000000 VT_BSTR BLAH BLAH HELLO WORLD"])
        for i in range(4):
            self.assertEqual(run("release u%d" % i), "0x00000000 - -")
        self.assertEqual(run('call u4 Open "" "alice"'), "0x00000000 VT_BOOL -1")


if __name__ == "__main__":
    unittest.main()
