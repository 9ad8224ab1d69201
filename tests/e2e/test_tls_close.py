"""The end of protected downloads against the real daemon on loopback. After "SSCN ON" the daemon is
the TLS client of the data connection, and the client's TLS server sends its session tickets when
it likes: a client that holds them back until the whole file is on its way still receives every
byte, and then the 226 reply. A client that never answers the close notification holds no thread
of the daemon (other sessions are served meanwhile) and its connection is closed after the wait's
bound."""
import ftplib
import os
import select
import shutil
import socket
import ssl
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ftpd import Daemon  # noqa: E402
from test_tls import client_context, install_certificate, make_certificate  # noqa: E402

CONTENT = os.urandom((1 << 20) + 4)
# The daemon's wait for the client's answer to its close notification, and some slack for a busy
# machine.
CLOSE_WAIT = 30
SILENT_PEERS = 10


class TLSServerPeer:
    """The TLS server side of a data connection over memory buffers, so that the test decides when
    each of its bytes goes out."""

    def __init__(self, sock, ctx):
        self.sock = sock
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.eof = False

    def receive(self):
        data = self.sock.recv(65536)
        if not data:
            self.eof = True
            return False
        self.incoming.write(data)
        return True

    def handshake(self):
        """Runs the handshake; answers the bytes made with its end (the session tickets), unsent."""
        while True:
            if not self.receive():
                raise EOFError("connection closed during the handshake")
            try:
                self.tls.do_handshake()
                return self.outgoing.read()
            except ssl.SSLWantReadError:
                self.sock.sendall(self.outgoing.read())

    def read_all(self):
        """Plain text until the daemon's close notification; (bytes, whether it came)."""
        data = bytearray()
        while True:
            try:
                chunk = self.tls.read(65536)
                if not chunk:
                    return bytes(data), True
                data += chunk
            except ssl.SSLZeroReturnError:
                return bytes(data), True
            except ssl.SSLWantReadError:
                if not self.receive():
                    return bytes(data), False

    def answer_close(self):
        try:
            self.tls.unwrap()
        except ssl.SSLError:
            pass
        self.sock.sendall(self.outgoing.read())


class ProtectedCloseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orvik-tlsclose-")
        try:
            cls.cert, cls.key, thumbprint = make_certificate(cls.tmp)
            cls.ctx = client_context(cls.cert)
            # The client's TLS server: 1.3, whose tickets follow the handshake.
            cls.server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            cls.server_ctx.minimum_version = ssl.TLSVersion.TLSv1_3
            cls.server_ctx.load_cert_chain(cls.cert, cls.key)

            def setup(d):
                home = d.add_account("alice", "secret")["home"]
                install_certificate(d, cls.cert, cls.key)
                with open(os.path.join(home, "big.bin"), "wb") as f:
                    f.write(CONTENT)
            cls.d = Daemon.prepared(setup, server_settings={"SERVER_CERT": thumbprint, "BAN_LOGIN_FAILURES": 0,
                                                            "BAN_HAMMERING_IPS": 0, "USE_SERVER_MAX": 0})
        except Exception:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def ftps(self, timeout=20):
        ftp = ftplib.FTP_TLS(context=self.ctx, timeout=timeout)
        ftp.connect(self.d.host, self.d.port)
        self.addCleanup(ftp.close)
        ftp.login("alice", "secret")
        ftp.prot_p()
        return ftp

    def sscn_download(self, ftp):
        """Starts "RETR big.bin" with the daemon as TLS client; answers the peer, handshake done,
        and the session tickets it has not sent yet."""
        self.assertEqual(ftp.sendcmd("SSCN ON"), "200 SSCN: CLIENT METHOD.")
        host, port = ftplib.parse227(ftp.sendcmd("PASV"))
        raw = socket.create_connection((host, port), timeout=CLOSE_WAIT * 3)
        self.addCleanup(raw.close)
        ftp.putcmd("RETR big.bin")
        self.assertTrue(ftp.getresp().startswith("150"))
        peer = TLSServerPeer(raw, self.server_ctx)
        tickets = peer.handshake()
        self.assertTrue(tickets, "the TLS server made no session tickets")
        return peer, tickets

    def test_client_holding_its_session_tickets_gets_every_byte(self):
        ftp = self.ftps(timeout=CLOSE_WAIT * 3)
        peer, tickets = self.sscn_download(ftp)
        # The whole file is sent, and more, while the tickets are held back.
        time.sleep(1.5)
        peer.sock.sendall(tickets)
        try:
            data, notified = peer.read_all()
        except ConnectionResetError as e:
            self.fail("the daemon reset the data connection: %s" % e)
        self.assertTrue(notified, "no close notification after %d bytes" % len(data))
        self.assertEqual(len(data), len(CONTENT))
        self.assertTrue(data == CONTENT, "the file arrived changed")
        peer.answer_close()
        self.assertTrue(ftp.voidresp().startswith("226"))
        # The session goes on, in both roles.
        self.assertEqual(ftp.sendcmd("SSCN OFF"), "200 SSCN: SERVER METHOD.")
        parts = []
        self.assertTrue(ftp.retrbinary("RETR big.bin", parts.append).startswith("226"))
        self.assertTrue(b"".join(parts) == CONTENT)

    def test_silent_clients_hold_no_thread_and_are_closed_after_the_wait(self):
        silent = []
        for _ in range(SILENT_PEERS):
            ftp = self.ftps(timeout=CLOSE_WAIT * 4)
            peer, tickets = self.sscn_download(ftp)
            peer.sock.sendall(tickets)
            data, notified = peer.read_all()
            self.assertTrue(notified)
            self.assertTrue(data == CONTENT)
            # Neither the client's close notification nor its close follow.
            silent.append((ftp, peer))

        # More silent clients than the daemon has threads of any kind wait now; another session
        # is served as usual meanwhile.
        other = self.ftps()
        parts = []
        self.assertTrue(other.retrbinary("RETR big.bin", parts.append).startswith("226"))
        self.assertTrue(b"".join(parts) == CONTENT)
        self.assertEqual(other.sendcmd("NOOP")[:3], "200")
        waiting = [ftp for ftp, _ in silent if not select.select([ftp.sock], [], [], 0)[0]]
        self.assertEqual(len(waiting), SILENT_PEERS, "a silent client got its reply before the wait ended")

        for ftp, peer in silent:
            # Every byte was taken, so the download stands once the wait is over.
            self.assertTrue(ftp.voidresp().startswith("226"))
            # The daemon closed the connection: what the client sends now is refused.
            deadline = time.monotonic() + 30
            refused = False
            while not refused and time.monotonic() < deadline:
                try:
                    peer.sock.sendall(b"x")
                    time.sleep(0.05)
                except OSError:
                    refused = True
            self.assertTrue(refused, "the data connection stayed open")


if __name__ == "__main__":
    unittest.main()
