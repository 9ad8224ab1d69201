"""Protected data connections whose client never starts TLS, held 100 s, then their sessions
closed while the data connections stay stalled for longer than a released socket wait lives,
and only then the data connections: the daemon outlives every one of these transfers and serves
on (and under the sanitizers nothing touches freed memory)."""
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
from test_tls import client_context, install_certificate, make_certificate  # noqa: E402

STALLED = 5
HELD_SECONDS = 100
# Past the 15 s that a released wait record outlives its release, and two abort passes more.
AFTER_SESSIONS_SECONDS = 40


class StalledProtectedDataTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="orvik-stalled-")
        self.addCleanup(shutil.rmtree, tmp, True)
        cert, key, thumbprint = make_certificate(tmp)
        self.ctx = client_context(cert)

        def prepare(d):
            install_certificate(d, cert, key)
            account = d.add_account("alice", "secret")
            with open(os.path.join(account["home"], "file.bin"), "wb") as f:
                f.write(os.urandom(1 << 20))

        self.d = Daemon.prepared(prepare, server_settings={"SERVER_CERT": thumbprint, "BAN_LOGIN_FAILURES": 0,
                                                           "BAN_HAMMERING_IPS": 0})
        self.addCleanup(self.d.close)

    def session(self):
        ftp = ftplib.FTP_TLS(context=self.ctx, timeout=30)
        ftp.connect(self.d.host, self.d.port)
        ftp.login("alice", "secret")
        ftp.prot_p()
        return ftp

    def watch(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertIsNone(self.d.proc.poll(), "the daemon ended:\n" + self.d.output_text())
            time.sleep(0.5)

    def test_stalled_protected_data_connections_closed_late_leave_the_daemon_running(self):
        sessions, data = [], []
        try:
            for _ in range(STALLED):
                ftp = self.session()
                sessions.append(ftp)
                ftp.voidcmd("TYPE I")
                host, port = ftp.makepasv()
                # The plain socket of the data connection: the client never answers the TLS
                # handshake that the server starts on it.
                data.append(socket.create_connection((host, port), timeout=30))
                ftp.putcmd("RETR file.bin")
            self.watch(HELD_SECONDS)
            # The sessions go first; their transfers, released, stay held by the stalled
            # handshakes past the time their released socket waits are freed.
            for ftp in sessions:
                ftp.close()
            self.watch(AFTER_SESSIONS_SECONDS)
        finally:
            for ftp in sessions:
                ftp.close()
            for conn in data:
                conn.close()
        self.watch(10)
        ftp = self.session()
        self.assertTrue(ftp.sendcmd("NOOP").startswith("200"))
        ftp.quit()
        self.assertIsNone(self.d.proc.poll(), "the daemon ended:\n" + self.d.output_text())
        for crash in ("terminate called", "AddressSanitizer", "runtime error"):
            self.assertNotIn(crash, self.d.output_text())


if __name__ == "__main__":
    unittest.main()
