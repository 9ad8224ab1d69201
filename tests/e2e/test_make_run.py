"""make run's script on a fresh checkout: the first run prepares run/ with a listener and the demo
account and serves at once; a later run keeps what run/ holds; the services of two checkouts each
keep their own statistics map and mailbox."""
import ftplib
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import ftpd

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class MakeRunTest(unittest.TestCase):
    def setUp(self):
        self.checkout()
        self.env = dict(os.environ, ORVIK_IPC_NAMESPACE="orvik-makerun-%d" % self.port)
        for name in ("ORVIK_HOME", "ORVIK_STATE_DIR", "ORVIK_SERVICE_KEY", "NOTIFY_SOCKET"):
            self.env.pop(name, None)

    def checkout(self):
        # A checkout of its own: the script keeps its data in run/ beside tools/.
        self.top = tempfile.mkdtemp(prefix="orvik-makerun-")
        self.addCleanup(shutil.rmtree, self.top, True)
        os.makedirs(os.path.join(self.top, "tools"))
        shutil.copy(os.path.join(TOP, "tools", "run.sh"), os.path.join(self.top, "tools", "run.sh"))
        # Held until the test ends, so that no parallel test takes the port between the runs.
        reservation = ftpd.reserve_port()
        self.addCleanup(reservation.close)
        self.port = reservation.getsockname()[1]

    def run_script(self, env=None):
        """Starts the script; answers the process and what it printed before the service ran."""
        ready = ftpd.ReadySocket(self.top)
        self.addCleanup(ready.close)
        p = subprocess.Popen([os.path.join(self.top, "tools", "run.sh"), os.path.abspath(ftpd.BUILD),
                              str(self.port)], env=dict(env or self.env, NOTIFY_SOCKET=ready.path),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             text=True)
        self.addCleanup(self.stop, p)
        lines = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = p.stdout.readline()
            if not line:
                break
            lines.append(line)
            if "starting the FTP service" in line:
                break
        # The script ends in the service program itself: its readiness, then its listener.
        deadline = time.monotonic() + ftpd.START_TIMEOUT
        if ready.wait(p, deadline):
            while time.monotonic() < deadline and not ftpd.listening(self.port, pid=p.pid):
                time.sleep(0.02)
        ready.close()
        return p, "".join(lines)

    def stop(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        p.stdout.close()

    def admin_interface(self):
        return subprocess.run(["sqlite3", os.path.join(self.top, "run", "orvik.mdb"),
                               "SELECT ADMIN_INTERFACE FROM ServerSettings WHERE SERVER_IDENTIFIER = 'UNIVERSAL';"],
                              capture_output=True, text=True, timeout=30).stdout.strip()

    def test_first_run_serves_the_demo_account_and_a_later_run_keeps_it(self):
        p, out = self.run_script()
        self.assertIn("FTP address 127.0.0.1:%d" % self.port, out)
        secret = os.path.join(self.top, "run", "demo-password")
        self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)
        with open(secret) as f:
            password = f.read().strip()
        self.assertGreaterEqual(len(password), 12)
        self.assertIn("account demo, password %s" % password, out)
        self.assertTrue(os.path.isdir(os.path.join(self.top, "run", "home")))
        with socket.create_connection(("127.0.0.1", self.port), timeout=10):
            pass
        # The administration link listens on loopback only, as FTP does.
        self.assertIn("make run: administration link on 127.0.0.1\n", out)
        self.assertEqual(self.admin_interface(), "127.0.0.1")
        self.stop(p)

        # A run/ made before the link was put on loopback names no interface: it is put there too.
        subprocess.run(["sqlite3", os.path.join(self.top, "run", "orvik.mdb"),
                        "UPDATE ServerSettings SET ADMIN_INTERFACE = NULL;"], check=True, timeout=30)
        p, out = self.run_script()
        self.assertNotIn("prepared run/", out)
        self.assertIn("account demo, password %s" % password, out)
        self.assertIn("make run: administration link on 127.0.0.1\n", out)
        self.assertEqual(self.admin_interface(), "127.0.0.1")
        with socket.create_connection(("127.0.0.1", self.port), timeout=10):
            pass

    def test_a_first_run_that_fails_while_preparing_is_prepared_again_by_the_next(self):
        # The account rows cannot be written: the run fails and must leave no half-made database.
        stubs = os.path.join(self.top, "stubs")
        os.makedirs(stubs)
        with open(os.path.join(stubs, "sqlite3"), "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(os.path.join(stubs, "sqlite3"), 0o755)
        failing = dict(self.env, PATH=stubs + os.pathsep + self.env.get("PATH", ""))
        out = subprocess.run([os.path.join(self.top, "tools", "run.sh"), os.path.abspath(ftpd.BUILD),
                              str(self.port)], env=failing, capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, timeout=60)
        self.assertNotEqual(out.returncode, 0)

        p, out = self.run_script()
        self.assertIn("prepared run/", out)
        with open(os.path.join(self.top, "run", "demo-password")) as f:
            password = f.read().strip()
        self.assertIn("account demo, password %s" % password, out)
        rows = subprocess.run(["sqlite3", os.path.join(self.top, "run", "orvik.mdb"),
                               "SELECT PASSWORD FROM Accounts WHERE NAME = 'demo';"],
                              capture_output=True, text=True, timeout=30).stdout.split()
        self.assertEqual(rows, [password])
        with socket.create_connection(("127.0.0.1", self.port), timeout=10):
            pass

    def test_two_checkouts_keep_their_own_mailbox_and_statistics(self):
        # No names given: as `make run` starts by default.
        env = dict(self.env)
        env.pop("ORVIK_IPC_NAMESPACE")
        runs = []
        for _ in range(2):
            if runs:
                self.checkout()
            p, out = self.run_script(env)
            self.assertIsNone(p.poll(), out)
            names = re.search(r"ORVIK_IPC_NAMESPACE=(\S+)", out).group(1)
            runs.append((self.port, names))
        (first_port, first_names), (second_port, second_names) = runs
        self.assertNotEqual(first_names, second_names)
        for names in (first_names, second_names):
            self.assertTrue(os.path.exists("/dev/shm/%s.VIVIZ-SERVER-DATA" % names))
        tool = os.path.join(os.path.abspath(ftpd.BUILD), "halyard", "orvik-mailbox")
        first = dict(env, ORVIK_IPC_NAMESPACE=first_names)
        self.assertEqual(subprocess.run([tool, "2"], env=first, capture_output=True, text=True,
                                        timeout=120).stdout.strip(), "true")
        self.addCleanup(subprocess.run, [tool, "1"], env=first, capture_output=True, timeout=120)
        # Only the first checkout's site is closed.
        with self.assertRaises(ftplib.error_temp):
            ftplib.FTP().connect("127.0.0.1", first_port, timeout=10)
        other = ftplib.FTP()
        other.connect("127.0.0.1", second_port, timeout=10)
        other.close()


if __name__ == "__main__":
    unittest.main()
