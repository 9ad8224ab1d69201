"""The automation server reached through bowsprit-call: activation of the registered service or
of the plain program, the shared test object, and the singleton's refusal of aggregation."""
import os
import pty
import select
import shutil
import subprocess
import tempfile
import time
import unittest

from ftpd import BUILD
from bowsprit_host import socket_answers, wait_server_gone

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
        return wait_server_gone(self.socket, limit)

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

    def server_processes(self):
        """The automation servers started for this test's state folder, by process id."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    argv = f.read().split(b"\0")
                with open("/proc/%s/environ" % pid, "rb") as f:
                    env = f.read().split(b"\0")
            except OSError:
                continue
            if argv[0] == BOWSPRIT.encode() and ("ORVIK_STATE_DIR=" + self.state).encode() in env:
                found.append(int(pid))
        return found

    def test_a_started_server_keeps_none_of_its_clients_streams(self):
        self.bowsprit("-RegServer")
        env = dict(self.env, CALLER_ONLY_SETTING="1")
        # Read as $(...) reads it: to the end of the output, which comes while the started server
        # still idles (it ends 5 s after its last client).
        r = subprocess.run(["sh", "-c", 'out=$("$0" create t Bowsprit.Test ";" get t HelloWorld) && printf "%s" "$out"',
                            CALL], env=env, capture_output=True, text=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(),
                         ["0x00000000 VT_DISPATCH object", "0x00000000 VT_BSTR BLAH BLAH HELLO WORLD"])
        [pid] = self.server_processes()
        self.assertTrue(os.path.exists(self.socket), "the server had ended: its streams prove nothing")
        streams = [os.readlink("/proc/%d/fd/%d" % (pid, fd)) for fd in (0, 1, 2)]
        self.assertEqual(streams[0], "/dev/null")
        self.assertEqual(streams[1], self.socket[:-len(".sock")] + ".log")
        self.assertEqual(streams[2], streams[1])
        with open("/proc/%d/environ" % pid, "rb") as f:
            env = f.read().split(b"\0")
        self.assertNotIn(b"CALLER_ONLY_SETTING=1", env)
        self.assertIn(("ORVIK_HOME=" + self.dir).encode(), env)
        self.assertNotEqual(os.getsid(pid), os.getsid(0))
        self.assertTrue(self.wait_socket_gone())

    def test_help_prints_the_usage(self):
        for args in (["--help"], ["-h"]):
            r = subprocess.run([CALL, *args], env=self.env, capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith("usage: bowsprit-call"), r.stdout)
            self.assertIn("create NAME PROGID", r.stdout)

    def test_without_arguments_at_a_terminal_it_says_what_it_waits_for(self):
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(CALL, [CALL], self.env)
        try:
            said = b""
            while b"\n" not in said:
                ready, _, _ = select.select([fd], [], [], 60)
                self.assertTrue(ready, "nothing said within 60 s: %r" % said)
                said += os.read(fd, 1024)
            self.assertIn(b"reading commands from standard input", said)
        finally:
            os.write(fd, b"\x04")  # end of input
            _, status = os.waitpid(pid, 0)
            os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)

    def test_a_group_member_who_cannot_start_the_server_learns_why_at_once(self):
        user, group = "orvikcallmember", "orvikcallgrp"
        subprocess.run("userdel %s; groupdel %s" % (user, group), shell=True, capture_output=True)
        made = False
        for _ in range(50):
            made = subprocess.run("groupadd %s && useradd -M -N -G %s -s /usr/sbin/nologin %s" % (group, group, user),
                                  shell=True, capture_output=True).returncode == 0
            if made:
                break
            subprocess.run("userdel %s; groupdel %s" % (user, group), shell=True, capture_output=True)
            time.sleep(0.2)
        self.assertTrue(made)
        self.addCleanup(subprocess.run, "userdel %s; groupdel %s" % (user, group), shell=True, capture_output=True)
        self.bowsprit("-RegServer")
        # The socket folder as an administrator sets it up: the group may connect, not write.
        folder = os.path.dirname(self.socket)
        os.makedirs(folder, exist_ok=True)
        shutil.chown(folder, group=group)
        os.chmod(folder, 0o750)
        os.chmod(self.dir, 0o755)
        for root, dirs, files in os.walk(self.state):
            for d in dirs:
                os.chmod(os.path.join(root, d), os.stat(os.path.join(root, d)).st_mode | 0o055)
            for f in files:
                os.chmod(os.path.join(root, f), os.stat(os.path.join(root, f)).st_mode | 0o044)
        os.chmod(folder, 0o750)
        start = time.monotonic()
        r = subprocess.run(["setpriv", "--reuid=" + user, "--regid=" + group, "--init-groups", CALL,
                            "create", "t", "Bowsprit.Test"], env=self.env, capture_output=True, text=True, timeout=90)
        elapsed = time.monotonic() - start
        self.assertEqual(r.stdout.splitlines(), ["0x80080005 - -"], r.stderr)
        self.assertIn("cannot start it", r.stderr)
        self.assertIn(folder, r.stderr)
        # Not the 30 s of the start's time-out.
        self.assertLess(elapsed, 15)
        # Once root has started it, the member is served.
        self.assertEqual(self.call("create t Bowsprit.Test\n"), ["0x00000000 VT_DISPATCH object"])


if __name__ == "__main__":
    unittest.main()
