"""What the server log and the client logs say about TLS sessions, against the real daemon on
loopback: after protected logins and transfers, a handshake cut by a reset, a session reset and
one that just closes, every line carries its time, no line carries a text of another operating
system, and each client log ends with a real reason."""
import ftplib
import os
import re
import shutil
import socket
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ftpd import Daemon  # noqa: E402
from test_tls import Control, MemoryTLS, client_context, install_certificate, make_certificate  # noqa: E402

SERVER_STAMP = re.compile(r"^\w{3}, \d{2} \w{3} \d{4} \(\d{2}:\d{2}:\d{2}\) - ")
CLIENT_STAMP = re.compile(r"^\w+ \d{2}:\d{2}:\d{2} - ")
EXCHANGE = re.compile(r"^(\d{3}[ -]|[A-Z]{3,4}( |$))")
FOREIGN_TEXTS = ("completed successfully", "must be called again", "forcibly closed", "The supplied message",
                 "The message received was unexpected", "remote host", "Winsock", "SEC_E_OK: The",
                 "An existing connection")


def reset(sock, reader=None):
    """Closes the connection with a reset; the reader made from the socket goes first, or the
    descriptor would stay open."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    if reader:
        reader.close()
    sock.close()


class TlsLogTextTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orvik-logtexts-")
        try:
            cls.cert, key, thumbprint = make_certificate(cls.tmp)
            cls.ctx = client_context(cls.cert)

            def setup(d):
                install_certificate(d, cls.cert, key)
                home = d.add_account("alice", "secret")["home"]
                with open(os.path.join(home, "file.bin"), "wb") as f:
                    f.write(b"x" * 100000)
            cls.d = Daemon.prepared(setup, server_settings={"SERVER_CERT": thumbprint, "BAN_LOGIN_FAILURES": 0,
                                                            "BAN_HAMMERING_IPS": 0})
        except Exception:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def ftps(self):
        ftp = ftplib.FTP_TLS(context=self.ctx, timeout=30)
        ftp.connect(self.d.host, self.d.port)
        ftp.login("alice", "secret")
        ftp.prot_p()
        received = []
        ftp.retrbinary("RETR file.bin", received.append)
        self.assertEqual(len(b"".join(received)), 100000)
        return ftp

    def test_lines_carry_their_time_and_the_system_texts(self):
        # A handshake cut short by a reset.
        c = Control(self.d)
        self.assertTrue(c.cmd("AUTH TLS").startswith("234"))
        m = MemoryTLS(c.sock, self.ctx)
        m.step()
        c.sock.sendall(m.outgoing.read()[:40])
        self.d.wait_for(lambda: "recv 40 bytes" in self.d.log_text(), timeout=30,
                        what="the first handshake bytes in the server log")
        reset(c.sock)
        # A protected session reset, and one that just closes.
        ftp = self.ftps()
        reset(ftp.sock, ftp.file)
        closed = self.ftps()
        closed.sock.shutdown(socket.SHUT_RDWR)
        closed.sock.close()

        def finished_logs():
            logs = self.d.client_logs()
            if len(logs) < 2:
                return None
            lasts = [CLIENT_STAMP.sub("", text.rstrip("\r\n").split("\r\n")[-1]) for text in logs.values()]
            # Still a command or a reply: the session has not ended yet.
            if any(EXCHANGE.match(last) for last in lasts):
                return None
            return logs
        logs = self.d.wait_for(finished_logs, timeout=60, what="the end of both client logs")

        reasons = []
        for name, text in logs.items():
            lines = [line for line in text.split("\r\n") if line]
            for line in lines:
                self.assertRegex(line, CLIENT_STAMP, name)
                for foreign in FOREIGN_TEXTS:
                    self.assertNotIn(foreign, line, name)
            reason = CLIENT_STAMP.sub("", lines[-1])
            self.assertNotEqual(reason, "None", name)
            reasons.append(reason)
        self.assertIn("Connection closed by client", reasons)
        # The reset is seen by the pending receive or by the close wait, whichever comes first.
        self.assertTrue({"Unexpected error code 10054. Aborting.", "Connection reset by peer"} & set(reasons), reasons)

        server = self.d.log_text()
        tls_lines = 0
        for line in server.split("\r\n"):
            # The file's header and the service host's own trace lines are not diagnostic lines.
            if not line or line.startswith("#") or line.startswith(" [ORVIK_FTP_SERVICE]"):
                continue
            self.assertRegex(line, SERVER_STAMP)
            for foreign in FOREIGN_TEXTS:
                self.assertNotIn(foreign, line)
            if "secure session" in line or "SEC_" in line or "SecurityToken" in line:
                tls_lines += 1
        self.assertGreater(tls_lines, 10)
        self.assertIn("SEC_E_OK: SSL negotiation finished successfully", server)


if __name__ == "__main__":
    unittest.main()
