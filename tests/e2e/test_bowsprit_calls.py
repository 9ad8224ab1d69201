"""The automation server reached through bowsprit-call: activation of the registered service or
of the plain program, the shared test object, and the singleton's refusal of aggregation."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from ftpd import BUILD
from bowsprit_host import socket_answers

BOWSPRIT = os.path.join(BUILD, "bowsprit", "bowsprit")
CALL = os.path.join(BUILD, "bowsprit", "bowsprit-call")
ORVIK_SERVICE = os.path.join(BUILD, "halyard", "orvik-service")
APPID = "{D2E01F68-B7F1-421F-B3D6-631A33705820}"


class BowspritCallsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bowsprit-calls-")
        self.state = os.path.join(self.dir, "state")
        self.env = dict(os.environ, ORVIK_STATE_DIR=self.state, ORVIK_HOME=self.dir,
                        ORVIK_EVENTLOG=os.path.join(self.dir, "events.log"))
        self.env.pop("ORVIK_SERVICE_KEY", None)
        self.socket = os.path.join(self.state, "com", APPID + ".sock")

    def tearDown(self):
        if os.path.exists(os.path.join(self.state, "Bowsprit.service")):
            self.service("stop", check=False)
        self.wait_socket_gone()
        shutil.rmtree(self.dir, ignore_errors=True)

    def bowsprit(self, *args):
        r = subprocess.run([BOWSPRIT, *args], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)

    def service(self, *args, check=True):
        r = subprocess.run([ORVIK_SERVICE, *args, "Bowsprit"], env=self.env, capture_output=True, text=True,
                           timeout=90)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def call(self, script):
        r = subprocess.run([CALL], input=script, env=self.env, capture_output=True, text=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines()

    def answers(self):
        return socket_answers(self.socket)

    def wait_socket_gone(self, limit=60):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and self.answers():
            time.sleep(0.1)
        return not self.answers()

    def state_name(self):
        for line in self.service("query", check=False).stdout.splitlines():
            if line.startswith("STATE:"):
                return line.split()[2]
        return ""

    def test_processes_share_the_test_object_until_a_restart(self):
        self.bowsprit("-Service")
        # The first activation starts the registered service.
        self.assertEqual(self.call('create t Bowsprit.Test\nget t HelloWorld\nput t HelloWorld "shared text"\n'),
                         ["0x00000000 VT_DISPATCH object", "0x00000000 VT_BSTR BLAH BLAH HELLO WORLD",
                          "0x00000000 - -"])
        self.assertEqual(self.state_name(), "RUNNING")
        self.assertEqual(self.call("create t Bowsprit.Test.1\nget t helloworld\n"),
                         ["0x00000000 VT_DISPATCH object", "0x00000000 VT_BSTR shared text"])
        self.service("stop")
        self.assertTrue(self.wait_socket_gone())
        # The socket goes before the process reports STOPPED; a start before that is refused.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.state_name() != "STOPPED":
            time.sleep(0.1)
        self.assertEqual(self.state_name(), "STOPPED")
        self.assertEqual(self.call("create t {7BE0C021-9409-4C45-8F3D-6A003CE993B9}\nget t HelloWorld\n"),
                         ["0x00000000 VT_DISPATCH object", "0x00000000 VT_BSTR BLAH BLAH HELLO WORLD"])

    def test_two_live_clients_share_the_test_object(self):
        self.bowsprit("-Service")
        first = subprocess.Popen([CALL], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.env, text=True)
        try:
            first.stdin.write("create t Bowsprit.Test\n")
            first.stdin.flush()
            self.assertEqual(first.stdout.readline().strip(), "0x00000000 VT_DISPATCH object")
            # While the first client holds its object, a second one changes the text.
            self.assertEqual(self.call('create t Bowsprit.Test\nput t HelloWorld "from the second"\n'),
                             ["0x00000000 VT_DISPATCH object", "0x00000000 - -"])
            out, _ = first.communicate("get t HelloWorld\n", timeout=60)
            self.assertEqual(out.splitlines(), ["0x00000000 VT_BSTR from the second"])
            self.assertEqual(first.returncode, 0)
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()

    def test_aggregated_singleton_is_refused(self):
        self.bowsprit("-Service")
        lines = self.call("create s Bowsprit.Server aggregated\ncreate s Bowsprit.Server\n"
                          "create u Bowsprit.User aggregated\n")
        self.assertEqual(lines[0], "0x80040110 - -")
        self.assertEqual(lines[1], "0x00000000 VT_DISPATCH object")
        self.assertEqual(lines[2], "0x00000000 VT_DISPATCH object")

    def test_plain_server_started_by_activation_ends_after_its_last_client(self):
        self.bowsprit("-RegServer")
        self.assertEqual(self.call("create t Bowsprit.Test\nget t HelloWorld\n"),
                         ["0x00000000 VT_DISPATCH object", "0x00000000 VT_BSTR BLAH BLAH HELLO WORLD"])
        self.assertEqual(self.state_name(), "")
        self.assertTrue(self.wait_socket_gone(), "the server outlived its last client")


if __name__ == "__main__":
    unittest.main()
