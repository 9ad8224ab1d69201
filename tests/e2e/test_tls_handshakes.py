"""TLS handshakes that never finish, against the real daemon on loopback: protected data
connections whose client connects and then says nothing must not hold up other users' transfer
replies and end with 425 after DATA_CONNECTION_TIMEOUT; control connections that stop after
"AUTH TLS" must not stop other clients from logging in, nor hold a thread each."""
import ftplib
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ftpd import Daemon  # noqa: E402
from test_tls import Control, client_context, install_certificate, make_certificate  # noqa: E402

SMALL = b"0123456789"


class StalledHandshakeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orvik-stalls-")
        cls.daemons = []
        try:
            cls.cert, cls.key, cls.thumbprint = make_certificate(cls.tmp)
            cls.ctx = client_context(cls.cert)
        except Exception:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def daemon(self, data_connection_timeout):
        def setup(d):
            install_certificate(d, self.cert, self.key)
            # The stalled connections all come from one address and never log in: no
            # per-address limit on waiting connections here.
            path = os.path.join(d.home, "config.xml")
            with open(path) as f:
                config = f.read()
            with open(path, "w") as f:
                f.write(config.replace("<SYSTEM ", '<SYSTEM PreLoginConnectionsPerAddress="0" ', 1))
            for name in ("alice", "bob"):
                home = d.add_account(name, "secret")["home"]
                with open(os.path.join(home, "small.bin"), "wb") as f:
                    f.write(SMALL)
        d = Daemon.prepared(setup, server_settings={
            "SERVER_CERT": self.thumbprint, "BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0,
            "DATA_CONNECTION_TIMEOUT": data_connection_timeout})
        self.addCleanup(d.close)
        return d

    def ftps(self, d, user):
        ftp = ftplib.FTP_TLS(context=self.ctx, timeout=60)
        ftp.connect(d.host, d.port)
        self.addCleanup(ftp.close)
        ftp.login(user, "secret")
        ftp.prot_p()
        return ftp

    def stalled_download(self, d, user):
        """A protected RETR whose data connection is made and then never says a word: answers the
        session, the raw data socket and when the 150 came."""
        ftp = self.ftps(d, user)
        host, port = ftplib.parse227(ftp.sendcmd("PASV"))
        data = socket.create_connection((host, port), timeout=60)
        self.addCleanup(data.close)
        ftp.putcmd("RETR small.bin")
        self.assertTrue(ftp.getresp().startswith("150"))
        return ftp, data, time.monotonic()

    def test_stalled_data_handshakes_leave_other_replies_alone(self):
        d = self.daemon(60)
        for _ in range(5):
            self.stalled_download(d, "alice")
        bob = ftplib.FTP(timeout=60)
        bob.connect(d.host, d.port)
        self.addCleanup(bob.close)
        bob.login("bob", "secret")
        received = []
        started = time.monotonic()
        reply = bob.retrbinary("RETR small.bin", received.append)
        elapsed = time.monotonic() - started
        self.assertEqual(b"".join(received), SMALL)
        self.assertTrue(reply.startswith("226"), reply)
        # Generous for a busy machine; the stalls last a minute.
        self.assertLess(elapsed, 3.0)
        # A protected transfer of another session is not held up either.
        protected = []
        self.ftps(d, "bob").retrbinary("RETR small.bin", protected.append)
        self.assertEqual(b"".join(protected), SMALL)

    def test_unfinished_data_handshake_ends_with_425_after_the_connection_timeout(self):
        d = self.daemon(3)
        for hello in (b"", b"\x16\x03\x01"):  # nothing at all, or a record that never ends
            with self.subTest(hello=hello):
                ftp, data, started = self.stalled_download(d, "alice")
                if hello:
                    data.sendall(hello)
                with self.assertRaises(ftplib.error_temp) as failed:
                    ftp.voidresp()
                elapsed = time.monotonic() - started
                self.assertTrue(str(failed.exception).startswith("425 "), str(failed.exception))
                self.assertGreater(elapsed, 2.0)
                self.assertLess(elapsed, 30.0)
                # The session goes on, and a handshake that is made works.
                received = []
                ftp.retrbinary("RETR small.bin", received.append)
                self.assertEqual(b"".join(received), SMALL)

    def test_stalled_auth_handshakes_leave_logins_alone(self):
        d = self.daemon(60)
        # Threads the daemon starts on first use are there before the count is taken.
        self.ftps(d, "bob").quit()
        before = d.thread_count()
        stalls = []
        for _ in range(20):
            c = Control(d, timeout=60)
            self.addCleanup(c.close)
            self.assertEqual(c.cmd("AUTH TLS"), "234 Negotiating secure session...")
            stalls.append(c)
        started = time.monotonic()
        for make in (lambda: ftplib.FTP(timeout=60), lambda: ftplib.FTP_TLS(context=self.ctx, timeout=60)):
            ftp = make()
            ftp.connect(d.host, d.port)
            self.addCleanup(ftp.close)
            self.assertTrue(ftp.login("bob", "secret").startswith("230"))
            ftp.quit()
        self.assertLess(time.monotonic() - started, 10.0)
        # A handshake waits without a thread of its own.
        self.assertLess(d.thread_count() - before, 10)


if __name__ == "__main__":
    unittest.main()
