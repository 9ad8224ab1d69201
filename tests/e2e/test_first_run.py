"""What a new administrator meets with make run's script on a fresh checkout: a private data
folder, failed-login bans on, a clear word when the listener cannot open, and one service per
data folder."""
import ftplib
import os
import select
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import tempfile
import time
import unittest

import ftpd

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class Checkout:
    """A checkout of its own for tools/run.sh, which keeps its data in run/ beside tools/."""

    def __init__(self, test):
        self.test = test
        self.top = tempfile.mkdtemp(prefix="orvik-firstrun-")
        test.addCleanup(shutil.rmtree, self.top, True)
        os.makedirs(os.path.join(self.top, "tools"))
        shutil.copy(os.path.join(TOP, "tools", "run.sh"), os.path.join(self.top, "tools", "run.sh"))
        self.run = os.path.join(self.top, "run")
        # Held until the test ends, so that no parallel test takes the port between the runs.
        reservation = ftpd.reserve_port()
        test.addCleanup(reservation.close)
        self.port = reservation.getsockname()[1]
        self.events = os.path.join(self.top, "events.log")
        self.env = dict(os.environ, ORVIK_IPC_NAMESPACE="orvik-firstrun-%d" % self.port,
                        ORVIK_EVENTLOG=self.events)
        for name in ("ORVIK_HOME", "ORVIK_STATE_DIR", "ORVIK_SERVICE_KEY", "NOTIFY_SOCKET"):
            self.env.pop(name, None)
        test.addCleanup(self.remove_shared_objects)

    def command(self, port=None):
        return [os.path.join(self.top, "tools", "run.sh"), os.path.abspath(ftpd.BUILD),
                str(self.port if port is None else port)]

    def start(self, port=None):
        """Starts the script and waits until the service listens; answers the process and what
        it printed until then."""
        p = subprocess.Popen(self.command(port), env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        self.test.addCleanup(self.stop, p)
        lines = []
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            line = p.stdout.readline()
            if not line:
                break
            lines.append(line)
            if "starting the FTP service" in line:
                break
        want = self.port if port is None else port
        while time.monotonic() < deadline and not ftpd.listening(want) and p.poll() is None:
            time.sleep(0.05)
        self.test.assertTrue(ftpd.listening(want), "".join(lines))
        return p, "".join(lines)

    def run_to_end(self, port=None, timeout=180):
        """Runs the script to its end; answers its exit status and output."""
        out = subprocess.run(self.command(port), env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True,
                             timeout=timeout)
        return out.returncode, out.stdout

    @staticmethod
    def stop(p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p.stdout:
            p.stdout.close()

    def password(self):
        with open(os.path.join(self.run, "demo-password")) as f:
            return f.read().strip()

    def server_log(self):
        logs = os.path.join(self.run, "Server Logs")
        text = ""
        for n in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
            with open(os.path.join(logs, n), "rb") as f:
                data = f.read()
            text += data.decode("utf-16-le" if data[:2] == b"\xff\xfe" else "utf-8", errors="replace")
        return text

    def remove_shared_objects(self):
        prefix = self.env["ORVIK_IPC_NAMESPACE"] + "."
        for n in os.listdir("/dev/shm"):
            if n.startswith(prefix):
                try:
                    os.unlink(os.path.join("/dev/shm", n))
                except OSError:
                    pass


def listening_socket(host):
    """A socket listening on a port of host from the kernel, as another program's would."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 0))
    s.listen()
    return s


def read_until(p, marker, timeout=90):
    """What p printed until a line holding marker, its end, or the time-out."""
    out = b""
    deadline = time.monotonic() + timeout
    fd = p.stdout.fileno()
    while marker.encode() not in out:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        block = os.read(fd, 4096)
        if not block:
            break
        out += block
    return out.decode(errors="replace")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class PrivateDataFolderTest(unittest.TestCase):
    def test_the_data_folder_database_and_key_are_private_and_an_open_folder_is_tightened(self):
        c = Checkout(self)
        p, _ = c.start()
        db = os.path.join(c.run, "orvik.mdb")
        key = os.path.join(c.run, "Certificates", "MY", "server.key")
        private = {c.run: 0o700, db: 0o600, db + "-wal": 0o600, db + "-shm": 0o600, key: 0o600,
                   os.path.join(c.run, "demo-password"): 0o600}
        # The service has the database open: its -wal and -shm files exist now.
        self.assertEqual({path: mode(path) for path in private}, private)
        Checkout.stop(p)

        # A data folder that an older run left open to everyone is closed by the next run.
        os.chmod(c.run, 0o755)
        for path in (db, key):
            os.chmod(path, 0o644)
        p, _ = c.start()
        self.assertEqual({path: mode(path) for path in private}, private)


class FailedLoginBanTest(unittest.TestCase):
    def test_ten_wrong_passwords_ban_the_address_while_another_logs_in(self):
        c = Checkout(self)
        c.start()
        guesser = ("127.0.0.2", 0)
        refused = 0
        for _ in range(10):
            ftp = ftplib.FTP()
            try:
                ftp.connect("127.0.0.1", c.port, timeout=10, source_address=guesser)
                ftp.login("demo", "not-the-password")
            except ftplib.error_perm:
                pass
            except (EOFError, ConnectionError):
                refused += 1  # banned: closed without a greeting
            finally:
                ftp.close()
        self.assertGreater(refused, 0)
        with socket.create_connection(("127.0.0.1", c.port), timeout=10, source_address=guesser) as s:
            s.settimeout(10)
            self.assertEqual(s.recv(100), b"")
        # Someone else still gets in.
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", c.port, timeout=10)
        ftp.login("demo", c.password())
        ftp.quit()
        # The ban is on record in the server log.
        wait_for(lambda: "SERVER BAN: 127.0.0.2 has failed 3 consecutive login attempts" in c.server_log(),
                 "the ban in the server log")


class ListenerTest(unittest.TestCase):
    def test_a_busy_port_stops_the_run_with_the_port_named(self):
        c = Checkout(self)
        with socket.socket() as blocker:
            # Beside the port's reservation, as the service's own listener would bind.
            blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            blocker.bind(("127.0.0.1", c.port))
            blocker.listen()
            code, out = c.run_to_end()
        self.assertNotEqual(code, 0, out)
        self.assertIn("no FTP listener opened on port %d" % c.port, out)
        self.assertIn("Listener failed on 127.0.0.1:%d" % c.port, out)

    def test_a_port_given_on_a_later_run_moves_the_listener(self):
        c = Checkout(self)
        p, _ = c.start()
        Checkout.stop(p)
        moved = ftpd.reserve_port()
        self.addCleanup(moved.close)
        other = moved.getsockname()[1]
        p, out = c.start(port=other)
        self.assertIn("the listener moves from port %d to port %d" % (c.port, other), out)
        self.assertIn("FTP address 127.0.0.1:%d" % other, out)
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", other, timeout=10)
        ftp.login("demo", c.password())
        ftp.quit()

    def test_a_later_run_whose_port_is_busy_keeps_the_stored_port(self):
        c = Checkout(self)
        p, _ = c.start()
        Checkout.stop(p)
        with listening_socket("127.0.0.1") as blocker:
            busy = blocker.getsockname()[1]
            code, out = c.run_to_end(port=busy)
        self.assertNotEqual(code, 0, out)
        self.assertIn("no FTP listener opened on port %d" % busy, out)
        self.assertIn("the listener stays on port %d" % c.port, out)
        # A plain run (no PORT) serves on the port stored before the failed one.
        p = subprocess.Popen(c.command(port=""), env=c.env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.addCleanup(Checkout.stop, p)
        out = read_until(p, "starting the FTP service")
        self.assertIn("FTP address 127.0.0.1:%d" % c.port, out)

    def test_an_administration_port_that_cannot_open_is_named(self):
        c = Checkout(self)
        p, _ = c.start()
        Checkout.stop(p)
        with listening_socket("0.0.0.0") as blocker:
            busy = blocker.getsockname()[1]
            config = os.path.join(c.run, "config.xml")
            with open(config) as f:
                text = f.read()
            with open(config, "w") as f:
                f.write(text.replace("</CONFIGURATION>",
                                     '  <ADMINISTRATION Port="%d"/>\n</CONFIGURATION>' % busy))
            p = subprocess.Popen(c.command(), env=c.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            self.addCleanup(Checkout.stop, p)
            out = read_until(p, "the administration link is not open")
        self.assertRegex(out, r"The administration listener could not be opened on [^\n]*:%d" % busy)
        self.assertIn("FTP is served without it", out)
        self.assertIsNone(p.poll(), out)
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", c.port, timeout=10)
        ftp.login("demo", c.password())
        ftp.quit()


class OneServicePerDataFolderTest(unittest.TestCase):
    REFUSAL = "is in use by another running service (process %d); this one does not start."

    def test_a_second_service_on_the_same_data_folder_is_refused(self):
        d = ftpd.Daemon()
        self.addCleanup(d.close)
        d.start()
        second = subprocess.run([ftpd.HALYARD], env=d.env, capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=60)
        self.assertNotEqual(second.returncode, 0)
        self.assertIn(self.REFUSAL % d.pid, second.stderr)
        # The first one serves on.
        d.ftp().quit()

    def test_a_second_make_run_in_the_same_checkout_is_refused(self):
        c = Checkout(self)
        first, _ = c.start()
        db = os.path.join(c.run, "orvik.mdb")
        port = subprocess.run(["sqlite3", db, "SELECT DEFAULT_PORT FROM ServerSettings;"],
                              capture_output=True, text=True, timeout=30).stdout
        code, out = c.run_to_end(port=ftpd.free_port())
        self.assertNotEqual(code, 0, out)
        # It leaves the running service's settings alone.
        self.assertEqual(subprocess.run(["sqlite3", db, "SELECT DEFAULT_PORT FROM ServerSettings;"],
                                        capture_output=True, text=True, timeout=30).stdout, port)
        self.assertIn("the data folder %s " % os.path.realpath(c.run), out)
        self.assertIn("is in use by another running service", out)
        self.assertIsNone(first.poll())
        with socket.create_connection(("127.0.0.1", c.port), timeout=10) as s:
            s.settimeout(10)
            self.assertTrue(s.recv(100).startswith(b"220"))


class CrashReportTest(unittest.TestCase):
    def test_a_fatal_signal_leaves_a_dump_beside_the_program_and_an_event(self):
        if ftpd.sanitized_build():
            self.skipTest("under the sanitizers a fault belongs to the sanitizer")
        for sig, first_line in ((signal.SIGSEGV, "signal 0xb code 0xc0000005 "),
                                (signal.SIGABRT, "signal 0x6 code 0x40000015 ")):
            with self.subTest(signal=sig.name):
                d = ftpd.Daemon()
                self.addCleanup(d.close)
                d.start()
                proc = d.proc
                os.kill(proc.pid, sig)
                proc.wait(timeout=60)
                self.assertEqual(proc.returncode, -sig)
                dumps = [n for n in os.listdir(d.home) if n.startswith("halyard_") and n.endswith(".dmp")]
                self.assertEqual(len(dumps), 1, os.listdir(d.home))
                with open(os.path.join(d.home, dumps[0])) as f:
                    self.assertTrue(f.read().startswith(first_line))
                with open(d.events, encoding="utf-8") as f:
                    lines = [line.rstrip("\n").split("\t") for line in f]
                self.assertIn(["error", "2", "115", "Orvik FTP Service", os.path.join(d.home, dumps[0])], lines)
                self.assertIn("Unhandled exception detected. Crash dump generated.", d.log_text())
                d.proc = None


class ServerLogTest(unittest.TestCase):
    def test_the_start_names_only_what_this_build_lacks(self):
        c = Checkout(self)
        c.start()
        wait_for(lambda: "Startup Routine Initialization Complete" in c.server_log(), "the start")
        log = c.server_log()
        # The scripting host is built: the start does not say otherwise.
        self.assertNotIn("The scripting host is not part of this build", log)
        # Files travel: the data channel is there.
        self.assertNotIn("The data channel is not part of this build", log)


class TrustTheCertificateTest(unittest.TestCase):
    """The README's lines that make lftp, curl and ftplib trust make run's certificate."""

    def test_each_client_trusts_the_certificate_it_is_given(self):
        c = Checkout(self)
        c.start()
        with open(os.path.join(c.run, "home", "hello.txt"), "wb") as f:
            f.write(b"over TLS\n")
        ca = os.path.join("run", "Certificates", "MY", "server.pem")
        url = "ftp://localhost:%d/" % c.port
        lftp = ["lftp", "-u", "demo," + c.password(), "-e",
                "set net:max-retries 1; set net:timeout 20; set ssl:ca-file %s; cat hello.txt; bye" % ca, url]
        curl = ["curl", "-sS", "--max-time", "60", "--ssl-reqd", "--cacert", ca, "-u", "demo:" + c.password(),
                url + "hello.txt"]
        for argv in (lftp, curl):
            with self.subTest(client=argv[0]):
                got = subprocess.run(argv, cwd=c.top, capture_output=True, timeout=90,
                                     stdin=subprocess.DEVNULL)
                self.assertEqual(got.stdout, b"over TLS\n", got.stderr)
        # Without the certificate, lftp refuses it.
        refused = subprocess.run(lftp[:4] + ["set net:max-retries 1; cat hello.txt; bye", url], cwd=c.top,
                                 capture_output=True, timeout=90, stdin=subprocess.DEVNULL)
        self.assertNotEqual(refused.stdout, b"over TLS\n")
        self.assertIn(b"Certificate verification", refused.stderr)

        context = ssl.create_default_context(cafile=os.path.join(c.top, ca))
        ftp = ftplib.FTP_TLS(context=context)
        ftp.connect("localhost", c.port, timeout=30)
        ftp.login("demo", c.password())
        ftp.prot_p()
        self.assertEqual(ftp.nlst(), ["hello.txt"])
        ftp.quit()


def wait_for(predicate, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


if __name__ == "__main__":
    unittest.main()
