"""Protected passive data connections whose client starts the TLS handshake as soon as it has
connected (as curl does), against the real daemon on loopback: the server answers that handshake
before the transfer command, the transfer then runs over the connection made ready, a protection
changed meanwhile fails the transfer with a clear reply and nothing in clear text, a failed
early handshake is answered at the command, and a connection no command used is closed with the
session. Clients that handshake after the 150 reply (python's ftplib, lftp) are covered by
test_tls.py."""
import ftplib
import io
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_tls import TLSCommon, client_context  # noqa: E402

CONTENT = os.urandom(3 * 1024 * 1024 + 123)
# Generous for a busy machine; an unanswered handshake would stop the test here.
WAIT = 30


def read_to_end(sock):
    """Everything the peer sends until its end (a TLS socket's end: its close notification)."""
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ssl.SSLError, ConnectionError):
            break
        if not chunk:
            break
        data += chunk
    return data


class EarlyHandshakeTest(TLSCommon, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.setUpCertificate()
        try:
            cls.d = cls.make_daemon()
        except Exception:
            cls.tearDownCertificate()
            raise
        with open(os.path.join(cls.alice["home"], "big.bin"), "wb") as f:
            f.write(CONTENT)

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        cls.tearDownCertificate()

    def ftps(self, ctx=None):
        ftp = ftplib.FTP_TLS(context=ctx or self.ctx, timeout=WAIT)
        ftp.connect(self.d.host, self.d.port)
        self.addCleanup(ftp.close)
        ftp.login("alice", "secret")
        ftp.prot_p()
        return ftp

    def connect_data(self, ftp):
        host, port = ftplib.parse227(ftp.sendcmd("PASV"))
        raw = socket.create_connection((host, port), timeout=WAIT)
        self.addCleanup(raw.close)
        return raw

    def secure_before_command(self, ftp, ctx=None, reuse=True):
        """A passive data connection whose whole handshake is made before any command follows
        the PASV: without the server's answer it never completes."""
        raw = self.connect_data(ftp)
        tls = (ctx or self.ctx).wrap_socket(raw, server_hostname="127.0.0.1",
                                            session=ftp.sock.session if reuse else None)
        self.addCleanup(tls.close)
        return tls

    def download(self, ftp):
        received = []
        ftp.retrbinary("RETR big.bin", received.append)
        return b"".join(received)

    def test_transfers_over_a_connection_secured_before_the_command(self):
        # Under TLS 1.2 without resumption the server's Finished comes last: the client's handshake
        # ends only once the server's has. Under 1.3 the server has answered the client's hello.
        cases = [(version, reuse) for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3)
                 for reuse in (False, True)]
        for version, reuse in cases:
            with self.subTest(version=version.name, reuse=reuse):
                ctx = client_context(self.cert, version)
                ftp = self.ftps(ctx)
                # RETR
                tls = self.secure_before_command(ftp, ctx, reuse)
                self.assertEqual(tls.version(), {ssl.TLSVersion.TLSv1_2: "TLSv1.2",
                                                 ssl.TLSVersion.TLSv1_3: "TLSv1.3"}[version])
                if reuse:
                    self.assertTrue(tls.session_reused)
                ftp.putcmd("RETR big.bin")
                self.assertTrue(ftp.getresp().startswith("150"))
                received = read_to_end(tls)
                tls.close()
                self.assertTrue(ftp.voidresp().startswith("226"))
                self.assertEqual(received, CONTENT)
                # STOR
                upload = CONTENT[::-1]
                tls = self.secure_before_command(ftp, ctx, reuse)
                ftp.putcmd("STOR up-%s-%d.bin" % (version.name, reuse))
                self.assertTrue(ftp.getresp().startswith("150"))
                tls.sendall(upload)
                tls.unwrap().close()
                self.assertTrue(ftp.voidresp().startswith("226"))
                with open(os.path.join(self.alice["home"], "up-%s-%d.bin" % (version.name, reuse)), "rb") as f:
                    self.assertEqual(f.read(), upload)
                # A listing.
                tls = self.secure_before_command(ftp, ctx, reuse)
                ftp.putcmd("NLST")
                self.assertTrue(ftp.getresp().startswith("150"))
                names = read_to_end(tls).decode().split("\r\n")
                tls.close()
                self.assertTrue(ftp.voidresp().startswith("226"))
                self.assertIn("big.bin", names)
                # The session goes on with a client that handshakes after the 150.
                self.assertEqual(self.download(ftp), CONTENT)

    def test_protection_changed_after_the_early_handshake_fails_the_transfer(self):
        cases = [("PROT C", "200 Command okay.", "PROT P"),
                 ("SSCN ON", "200 SSCN: CLIENT METHOD.", "SSCN OFF")]
        for change, answer, back in cases:
            with self.subTest(change=change):
                ftp = self.ftps()
                tls = self.secure_before_command(ftp)
                self.assertEqual(ftp.sendcmd(change), answer)
                ftp.putcmd("RETR big.bin")
                self.assertTrue(ftp.getresp().startswith("150"))
                with self.assertRaises(ftplib.error_perm) as failed:
                    ftp.voidresp()
                self.assertTrue(str(failed.exception).startswith("522 "), str(failed.exception))
                self.assertNotIn(CONTENT[:64], read_to_end(tls))
                tls.close()
                ftp.sendcmd(back)
                self.assertEqual(self.download(ftp), CONTENT)

    def test_failed_early_handshake_is_answered_at_the_command(self):
        for hello in (b"this is no TLS handshake\r\n", b""):
            with self.subTest(hello=hello):
                ftp = self.ftps()
                raw = self.connect_data(ftp)
                if hello:
                    raw.sendall(hello)
                    # The server ends the connection once the handshake has failed...
                    self.assertNotIn(CONTENT[:64], read_to_end(raw))
                else:
                    raw.shutdown(socket.SHUT_WR)
                # ... and says nothing of it before the command.
                self.assertTrue(ftp.sendcmd("NOOP").startswith("200"))
                ftp.putcmd("RETR big.bin")
                self.assertTrue(ftp.getresp().startswith("150"))
                with self.assertRaises(ftplib.error_perm) as failed:
                    ftp.voidresp()
                self.assertTrue(str(failed.exception).startswith("522 "), str(failed.exception))
                raw.close()
                self.assertEqual(self.download(ftp), CONTENT)

    def test_abor_before_the_command_answers_as_without_a_connection(self):
        for hello in (None, b"this is no TLS handshake\r\n"):
            with self.subTest(hello=hello):
                ftp = self.ftps()
                if hello is None:
                    data = self.secure_before_command(ftp)
                else:
                    data = self.connect_data(ftp)
                    data.sendall(hello)
                    read_to_end(data)
                ftp.putcmd("ABOR")
                line = ftp.getline()
                self.assertTrue(line.startswith("426 Abort initiated by control connection"), line)
                line = ftp.getline()
                self.assertTrue(line.startswith("226 ABOR command successful."), line)
                self.assertEqual(read_to_end(data), b"")
                self.assertEqual(self.download(ftp), CONTENT)

    def test_connection_no_command_used_is_closed_with_its_session(self):
        ftp = self.ftps()
        # A new PASV retires the connection made for the last one.
        first = self.secure_before_command(ftp)
        second = self.secure_before_command(ftp)
        self.assertEqual(read_to_end(first), b"")
        # So does the end of the session.
        ftp.quit()
        self.assertEqual(read_to_end(second), b"")

    def test_curl_protected_transfers_are_byte_identical(self):
        base = "ftp://127.0.0.1:%d/" % self.d.port
        common = ["curl", "-sS", "--ssl-reqd", "--cacert", self.cert, "--max-time", "60", "-u", "alice:secret"]
        tmp = tempfile.mkdtemp(prefix="orvik-early-")
        self.addCleanup(shutil.rmtree, tmp, True)
        source = os.path.join(tmp, "curl-up.bin")
        with open(source, "wb") as f:
            f.write(CONTENT[7:])
        for tls_max in ("1.2", "1.3"):
            with self.subTest(tls_max=tls_max):
                version = ["--tls-max", tls_max]
                run = subprocess.run(common + version + [base + "big.bin"], capture_output=True, timeout=90)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout, CONTENT)
                name = "curl-up-%s.bin" % tls_max
                run = subprocess.run(common + version + ["-T", source, base + name], capture_output=True, timeout=90)
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(os.path.join(self.alice["home"], name), "rb") as f:
                    self.assertEqual(f.read(), CONTENT[7:])
                run = subprocess.run(common + version + ["-l", base], capture_output=True, timeout=90)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(b"big.bin", run.stdout.split())


if __name__ == "__main__":
    unittest.main()
