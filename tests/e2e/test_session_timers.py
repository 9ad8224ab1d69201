"""The timers of a logged-in session: the idle time-out and the end of the login window close the
session with their replies, and activity keeps moving the idle time-out."""
import os
import re
import subprocess
import time
import unittest

from ftpd import Daemon, sanitized_build

HERE = os.path.dirname(os.path.abspath(__file__))
IDLE_REPLY = (rb"^221 Idle time limit exceeded\. You were inactive for (\d+) seconds\. "
              rb"Inactivity time is 2 seconds\. Goodbye\r\n$")
WINDOW_REPLY = b"221 Session terminated. Login window is no longer valid. Goodbye\r\n"


class Control:
    """A raw control connection that reads whole reply lines."""

    def __init__(self, daemon, timeout):
        self.sock = daemon.connect(timeout=timeout)
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        while b"\r\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed; unread: %r" % self.pending)
            self.pending += chunk
        line, self.pending = self.pending.split(b"\r\n", 1)
        return line + b"\r\n"

    def login(self, user, password):
        self.line()  # greeting
        self.send(b"USER %s\r\nPASS %s\r\n" % (user.encode(), password.encode()))
        self.line()
        reply = self.line()
        while reply[3:4] == b"-":
            reply = self.line()
        if not reply.startswith(b"230 "):
            raise AssertionError("login refused: %r" % reply)

    def closed(self):
        try:
            return self.sock.recv(1) == b""
        except OSError:
            return True

    def close(self):
        self.sock.close()


class IdleTimeOutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Daemon()
        try:
            cls.d.add_account("idler", "Idle1", settings={"IDLE_TIMEOUT": 2})
            cls.d.start()
        except Exception:
            cls.d.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def test_idle_time_out_comes_after_the_last_activity(self):
        # Seconds of activity (a NOOP every half second) after the login: beyond the limit, the
        # session must stay open for as long as it is active.
        for active_for in (0, 5):
            with self.subTest(active_for=active_for):
                c = Control(self.d, timeout=30)
                self.addCleanup(c.close)
                c.login("idler", "Idle1")
                start = last = time.monotonic()
                while last - start < active_for:
                    time.sleep(0.5)
                    c.send(b"NOOP\r\n")
                    self.assertEqual(c.line(), b"200 Command okay.\r\n")
                    last = time.monotonic()
                line = c.line()
                waited = time.monotonic() - last
                match = re.match(IDLE_REPLY, line)
                self.assertIsNotNone(match, line)
                # More than the limit of whole seconds has passed since the last activity.
                self.assertGreaterEqual(int(match.group(1)), 3)
                self.assertGreater(waited, 1.5)
                self.assertTrue(c.closed())


def build_shim(folder):
    out = os.path.join(folder, "clock_shift.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", out, os.path.join(HERE, "clock_shift.c"), "-ldl"],
                   check=True, timeout=120)
    preload = [out]
    if sanitized_build():
        # The sanitizer runtime has to come first in the preload list of a sanitized program.
        asan = subprocess.run(["cc", "-print-file-name=libasan.so"], capture_output=True, text=True,
                              check=True).stdout.strip()
        preload.insert(0, asan)
    return ":".join(preload)


def allowed_hours_grid(hours):
    """LOGIN_RESTRICTIONS allowing only the given (weekday Sunday=0, hour) pairs."""
    grid = ["0"] * (7 * 24)
    for day, hour in hours:
        grid[day * 24 + hour] = "1"
    return "".join(grid)


class LoginWindowTest(unittest.TestCase):
    def test_session_ends_when_its_login_window_closes(self):
        d = Daemon()
        self.addCleanup(d.close)
        shift_file = os.path.join(d.dir, "clock.shift")
        d.env["LD_PRELOAD"] = build_shim(d.dir)
        d.env["ORVIK_CLOCK_SHIFT_FILE"] = shift_file
        # The hour of the login and the next one are allowed, whatever the minute now.
        now = time.time()
        hours = []
        for t in (now, now + 3600):
            tm = time.localtime(t)
            hours.append(((tm.tm_wday + 1) % 7, tm.tm_hour))
        d.add_account("window", "Window1",
                      settings={"IDLE_TIMEOUT": 600, "USE_LOGIN_RESTRICTIONS": 1,
                                "LOGIN_RESTRICTIONS": allowed_hours_grid(hours)})
        d.start()
        c = Control(d, timeout=60)
        self.addCleanup(c.close)
        c.login("window", "Window1")
        # The local clock moves to six hours later in the week, by going back 162 hours: the
        # session has not been idle, but its hour is no longer allowed.
        with open(shift_file, "w") as f:
            f.write(str(-162 * 3600))
        start = time.monotonic()
        self.assertEqual(c.line(), WINDOW_REPLY)
        # The window is looked at every ten seconds.
        self.assertLess(time.monotonic() - start, 30)
        self.assertTrue(c.closed())


if __name__ == "__main__":
    unittest.main()
