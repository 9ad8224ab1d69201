"""The control connection of the real daemon: greeting, login, states before login, pipelined and
over-long lines, the client log, the idle time-out, QUIT, and many sessions at once."""
import ftplib
import os
import resource
import socket
import subprocess
import time
import unittest

from ftpd import Daemon

GREETING = b"220 Orvik FTP Server. Service Ready\r\n"
TOO_LONG = b"553 Requested action not taken (line too long).\r\n"


class Client:
    """A raw control connection that reads whole reply lines."""

    def __init__(self, daemon, timeout=10):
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

    def reply(self):
        """One whole reply (all lines of a multi-line reply)."""
        first = self.line()
        lines = [first]
        if first[3:4] == b"-":
            while not (lines[-1][:3] == first[:3] and lines[-1][3:4] == b" "):
                lines.append(self.line())
        return b"".join(lines)

    def closed(self):
        """True when the server has closed the connection after the lines read so far."""
        if self.pending:
            return False
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


class ControlSessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Daemon(server_settings={"LOG_CLIENT_ACTIVITY": 1})
        # A failed set-up never reaches tearDownClass: the daemon is closed either way.
        cls.addClassCleanup(cls.d.close)
        cls.alice = cls.d.add_account("alice", "Secret1")
        cls.d.add_account("idler", "Idle1", settings={"IDLE_TIMEOUT": 2})
        cls.d.add_account("secure", "Sec1", settings={"IDLE_TIMEOUT": 300, "FORCE_SSL_LOGIN": 1})
        cls.d.add_account("elsewhere", "Else1", settings={"IDLE_TIMEOUT": 300, "ENABLE_CUSTOM_LISTEN": 1,
                                                          "LISTEN_PORT": 1, "LISTEN_ADDRESS": "Default"})
        cls.d.add_account("here", "Here1", settings={"IDLE_TIMEOUT": 300, "ENABLE_CUSTOM_LISTEN": 1,
                                                     "LISTEN_PORT": cls.d.port, "LISTEN_ADDRESS": "default"})
        cls.d.start()

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def client(self):
        c = Client(self.d)
        self.addCleanup(c.close)
        self.assertEqual(c.line(), GREETING)
        return c

    def test_greeting_and_login_with_ftplib(self):
        ftp = self.d.ftp()
        self.assertEqual(ftp.getwelcome(), "220 Orvik FTP Server. Service Ready")
        self.assertTrue(ftp.login("alice", "Secret1").startswith("230"))
        self.assertEqual(ftp.sendcmd("NOOP")[:3], "200")
        self.assertEqual(ftp.quit(), "221 Goodbye.")

    def test_refused_logins_say_the_connection_closes_and_close(self):
        for user, password in (("alice", "wrong"), ("nobody", "x")):
            with self.subTest(user=user):
                c = self.client()
                c.send(b"USER %s\r\n" % user.encode())
                self.assertEqual(c.line(), b"331 User name okay, need password.\r\n")
                c.send(b"PASS %s\r\n" % password.encode())
                reply = c.reply()
                lines = reply.split(b"\r\n")[:-1]
                self.assertGreaterEqual(len(lines), 2, reply)
                self.assertTrue(all(line.startswith(b"530-") for line in lines[:-1]), reply)
                self.assertEqual(lines[-1], b"530 closing control connection.")
                self.assertTrue(c.closed())
        ftp = self.d.ftp()
        self.addCleanup(ftp.close)
        with self.assertRaises(ftplib.error_perm):
            ftp.login("alice", "wrong")

    def test_account_rules_refuse_before_the_password_counts(self):
        cases = [
            ("secure", "Sec1", b"530 Login failed. Use a secure login (SSL or TLS) to log into this account.\r\n"),
            ("elsewhere", "Else1", b"530 Not logged in. Please connect on the correct interface and port\r\n"),
        ]
        for user, password, refusal in cases:
            # The right and a wrong password get the same answer: it says nothing of the password.
            for attempt in (password, "wrong"):
                with self.subTest(user=user, password=attempt):
                    c = self.client()
                    c.send(b"USER %s\r\nPASS %s\r\n" % (user.encode(), attempt.encode()))
                    c.line()
                    self.assertEqual(c.line(), refusal)
                    # Not a closing reply: the session stays, not logged in.
                    c.send(b"PWD\r\n")
                    self.assertEqual(c.line(), b"503 Bad sequence of commands.\r\n")
                    c.send(b"QUIT\r\n")
                    self.assertEqual(c.line(), b"221 Goodbye.\r\n")
        ftp = self.d.ftp()
        self.addCleanup(ftp.close)
        self.assertTrue(ftp.login("here", "Here1").startswith("230"))

    def test_commands_before_login_follow_the_state_table(self):
        c = self.client()
        cases = [
            (b"FEAT\r\n", b"503 Bad sequence of commands.\r\n"),
            (b"HELP\r\n", b"503 Bad sequence of commands.\r\n"),
            (b"STAT\r\n", b"503 Bad sequence of commands.\r\n"),
            (b"PWD\r\n", b"503 Bad sequence of commands.\r\n"),
            (b"PASS early\r\n", b"503 Bad sequence of commands.\r\n"),
            (b"CLNT tool\r\n", b"530 Not logged in.\r\n"),
            (b"SSCN ON\r\n", b"530 Not logged in.\r\n"),
            (b"UTF8\r\n", b"503 Bad sequence of commands.\r\n"),
            (b"HELLO\r\n", b"502 Command not implemented.\r\n"),
            (b"USER alice\r\n", b"331 User name okay, need password.\r\n"),
            (b"USER bob\r\n", b"530 Not logged in.\r\n"),
            (b"RETR x\r\n", b"503 Bad sequence of commands.\r\n"),
        ]
        for line, reply in cases:
            c.send(line)
            self.assertEqual(c.line(), reply, line)
        # The first name stands.
        c.send(b"PASS Secret1\r\n")
        self.assertTrue(c.reply().startswith(b"230"))

    def test_pipelined_lines_are_each_answered_in_order(self):
        c = self.client()
        c.send(b"USER alice\r\nPASS Secret1\r\nNOOP\r\nPWD\r\nNOOP\r\nQUIT\r\nNOOP\r\n")
        self.assertEqual(c.line(), b"331 User name okay, need password.\r\n")
        self.assertTrue(c.reply().startswith(b"230"))
        self.assertTrue(c.line().startswith(b"200"))
        self.assertTrue(c.line().startswith(b"257 "))
        self.assertTrue(c.line().startswith(b"200"))
        self.assertEqual(c.line(), b"221 Goodbye.\r\n")
        self.assertTrue(c.closed())

    def test_line_length_boundary_and_a_line_without_end(self):
        c = self.client()
        c.send(b"USER " + b"a" * 493 + b"\r\n")  # 500 characters with the line end
        self.assertEqual(c.line(), b"331 User name okay, need password.\r\n")
        c.send(b"USER " + b"b" * 494 + b"\r\n")  # 501
        self.assertEqual(c.line(), TOO_LONG)
        # A line in pieces gets one reply when its end comes.
        for piece in (b"US", b"ER c", b"\r", b"\n"):
            c.send(piece)
            time.sleep(0.05)
        self.assertEqual(c.line(), b"530 Not logged in.\r\n")
        # Text that never ends is refused once and skipped up to its end; the session goes on.
        for _ in range(8):
            c.send(b"x" * 1000)
        self.assertEqual(c.line(), TOO_LONG)
        c.send(b"y" * 100 + b"\r\nQUIT\r\n")
        self.assertEqual(c.line(), b"221 Goodbye.\r\n")
        self.assertTrue(c.closed())

    def test_text_without_end_is_refused_once_past_the_line_limit(self):
        for text in (b"x" * 499, "\u00e9".encode() * 499):
            c = self.client()
            c.send(text)  # no line end yet, but no line end can make it short enough
            self.assertEqual(c.line(), TOO_LONG)
            c.send(b"\r\nQUIT\r\n")
            self.assertEqual(c.line(), b"221 Goodbye.\r\n")
            self.assertTrue(c.closed())

    def test_passwords_are_masked_in_the_client_log(self):
        c = self.client()
        c.send(b"USER alice\r\n")
        c.line()
        c.send(b"PASS Secret1\r\n")
        self.assertTrue(c.reply().startswith(b"230"))
        # Lines that carry a password after login are logged, masked, whatever their case.
        c.send(b"pass Secret1\r\n")
        self.assertEqual(c.line(), b"503 Bad sequence of commands.\r\n")
        c.send(b"site chpass alice Secret2\r\n")
        c.line()
        c.send(b"QUIT\r\n")
        self.assertEqual(c.line(), b"221 Goodbye.\r\n")
        self.assertTrue(c.closed())

        def logged():
            texts = [t for p, t in self.d.client_logs().items() if p.startswith("alice" + os.sep)]
            # The disconnect line is the last one the session writes.
            return [t for t in texts if "User Quit" in t and "site chpass" in t]
        texts = self.d.wait_for(logged, what="the client log of the session")
        self.assertEqual(len(texts), 1)
        text = texts[0]
        self.assertNotIn("Secret", text)
        self.assertRegex(text, r"(?m)^\w+day \d\d:\d\d:\d\d - PASS xxxxx\r$")
        self.assertRegex(text, r"(?m) - site chpass alice xxxxx\r$")
        self.assertRegex(text, r"(?m) - 503 Bad sequence of commands\.\r$")
        self.assertRegex(text, r"(?m) - User Quit\r$")

    def test_idle_time_out_replies_and_closes(self):
        c = Client(self.d, timeout=20)
        self.addCleanup(c.close)
        self.assertEqual(c.line(), GREETING)
        c.send(b"USER idler\r\nPASS Idle1\r\n")
        c.line()
        self.assertTrue(c.reply().startswith(b"230"))
        line = c.line()
        self.assertRegex(line, rb"^221 Idle time limit exceeded\. You were inactive for \d+ seconds\. "
                               rb"Inactivity time is 2 seconds\. Goodbye\r\n$")
        self.assertTrue(c.closed())

    def test_a_client_that_never_reads_is_still_timed_out(self):
        sock = socket.socket()
        self.addCleanup(sock.close)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(10)
        sock.connect(("127.0.0.1", self.d.port))
        c = Client.__new__(Client)
        c.sock, c.pending = sock, b""
        self.assertEqual(c.line(), GREETING)
        c.send(b"USER idler\r\nPASS Idle1\r\n")
        c.line()
        self.assertTrue(c.reply().startswith(b"230"))
        # Replies pile up unread until the server can send no more; then the client goes quiet.
        sock.setblocking(False)
        for _ in range(20000):
            try:
                sock.send(b"HELP\r\n" * 64)
            except BlockingIOError:
                break
        port = sock.getsockname()[1]
        want = "%08X:%04X" % (int.from_bytes(socket.inet_aton("127.0.0.1"), "little"), port)

        def server_side_open():
            with open("/proc/net/tcp") as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[2] == want and fields[1].endswith(":%04X" % self.d.port) and fields[3] == "01":
                        return True
            return False
        self.assertTrue(server_side_open())
        # The server first answers every command it has taken in, until its send buffer is full
        # (thousands of HELP replies); on a busy machine under the sanitizers that alone can take
        # tens of seconds before the idle time even starts.
        self.d.wait_for(lambda: not server_side_open(), timeout=120,
                        what="the server to drop a session that reads nothing")

    def test_a_client_that_stops_sending_still_gets_every_reply(self):
        for _ in range(20):
            sock = self.d.connect(timeout=10)
            self.addCleanup(sock.close)
            sock.sendall(b"USER alice\r\nPASS Secret1\r\nNOOP\r\nPWD\r\n")
            sock.shutdown(socket.SHUT_WR)
            got = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                got += chunk
            lines = got.split(b"\r\n")
            self.assertEqual(lines[0] + b"\r\n", GREETING)
            self.assertTrue(lines[-2].startswith(b"257 "), got)
            sock.close()

    def test_quit_in_each_state_before_login(self):
        for lines in ([], [b"USER alice\r\n"]):
            c = self.client()
            for line in lines:
                c.send(line)
                c.line()
            c.send(b"QUIT extra\r\n")
            self.assertEqual(c.line(), b"501 Syntax error in parameters or arguments. End of line expected\r\n")
            c.send(b"QUIT\r\n")
            self.assertEqual(c.line(), b"221 Goodbye.\r\n")
            self.assertTrue(c.closed())

    def test_real_clients_log_in(self):
        url = "ftp://127.0.0.1:%d/" % self.d.port
        out = subprocess.run(["lftp", "-u", "alice,Secret1", "-e",
                              "set net:max-retries 1; set net:timeout 10; quote NOOP; bye", url],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("200", out.stdout + out.stderr)
        out = subprocess.run(["curl", "-sS", "-v", "--max-time", "20", "-u", "alice:Secret1", "-Q", "NOOP",
                              "-I", url], capture_output=True, text=True, timeout=60)
        self.assertIn("230", out.stderr)
        self.assertIn("< 200", out.stderr)
        out = subprocess.run(["curl", "-sS", "-v", "--max-time", "20", "-u", "alice:wrong", "-I", url],
                             capture_output=True, text=True, timeout=60)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("530 closing control connection.", out.stderr)


class ManySessionsTest(unittest.TestCase):
    COUNT = 500

    def session_fds(self):
        """The daemon's descriptors but those of its database files: every thread that admits
        sessions keeps its own database connection for its life, which no session leaves."""
        folder = "/proc/%d/fd" % self.d.pid
        count = 0
        for n in os.listdir(folder):
            try:
                target = os.readlink(os.path.join(folder, n))
            except OSError:
                continue
            if not target.startswith(self.d.db):
                count += 1
        return count

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = self.COUNT * 2 + 200
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.d = Daemon()
        self.addCleanup(self.d.close)
        # Every session comes from one address and waits unlogged: no per-address limit here.
        path = os.path.join(self.d.home, "config.xml")
        with open(path) as f:
            config = f.read()
        with open(path, "w") as f:
            f.write(config.replace("<SYSTEM ", '<SYSTEM PreLoginConnectionsPerAddress="0" ', 1))
        self.d.start()

    def test_sessions_at_once_stay_answered_and_leave_nothing_behind(self):
        # Counts taken once a first session has come and gone, so that pools started on first
        # use are in the baseline.
        warm = Client(self.d)
        self.assertEqual(warm.line(), GREETING)
        warm.send(b"QUIT\r\n")
        warm.line()
        peer = "%08X:%04X" % (int.from_bytes(socket.inet_aton("127.0.0.1"), "little"), warm.sock.getsockname()[1])
        warm.close()

        def warm_session_held():
            # The daemon's end of the connection, while a descriptor holds it (TIME_WAIT has none).
            with open("/proc/net/tcp") as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[2] == peer and fields[1].endswith(":%04X" % self.d.port) and fields[9] != "0":
                        return True
            return False
        self.d.wait_for(lambda: not warm_session_held(), what="the first session to be gone")
        fds, threads = self.session_fds(), self.d.thread_count()

        clients = []
        try:
            for _ in range(self.COUNT):
                clients.append(Client(self.d, timeout=30))
            for c in clients:
                self.assertEqual(c.line(), GREETING)
            for c in clients:
                c.send(b"NOOP\r\n")
            for c in clients:
                self.assertEqual(c.line(), b"503 Bad sequence of commands.\r\n")
            for i, c in enumerate(clients):
                if i % 2:
                    c.send(b"QUIT\r\n")
                    self.assertEqual(c.line(), b"221 Goodbye.\r\n")
        finally:
            for c in clients:
                c.close()
        self.d.wait_for(lambda: self.session_fds() <= fds, timeout=60, what="descriptors back to %d" % fds)
        self.d.wait_for(lambda: self.d.thread_count() <= threads, timeout=30, what="threads back to %d" % threads)


if __name__ == "__main__":
    unittest.main()
