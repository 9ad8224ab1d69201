"""Downloads and listings whose data connection the client cuts while the server still sends:
by a reset, by a close with data left unread, and by ftplib giving the transfer up. Each cut
ends that one transfer; the daemon and its other sessions serve on."""
import ftplib
import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ftpd import Daemon  # noqa: E402

ROUNDS = 50
LISTED = 1500
# The receive buffer of the client's data connections: small, so that the server is still
# sending when the client cuts, however little there is to send.
WINDOW = 4096
# Read before the cut: the server is sending by then, and has far more to send.
TAKE = 64 * 1024


def take(conn, count, timeout=20):
    conn.settimeout(timeout)
    got = 0
    while got < count:
        data = conn.recv(min(65536, count - got))
        if not data:
            break
        got += len(data)
    return got


def cut_by_reset(conn):
    take(conn, TAKE)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def cut_with_unread_data(conn):
    take(conn, TAKE)
    # Let more arrive than is read: closing with it unread resets the connection.
    conn.settimeout(20)
    conn.recv(1, socket.MSG_PEEK)
    conn.close()


class SmallWindowFTP(ftplib.FTP):
    """ftplib with passive data connections whose receive buffer is small."""

    def ntransfercmd(self, cmd, rest=None):
        host, port = self.makepasv()
        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, WINDOW)
            conn.settimeout(self.timeout)
            conn.connect((host, port))
            if rest is not None:
                self.sendcmd("REST %s" % rest)
            resp = self.sendcmd(cmd)
            if resp[0] == "2":
                resp = self.getresp()
            if resp[0] != "1":
                raise ftplib.error_reply(resp)
        except BaseException:
            conn.close()
            raise
        return conn, None


class CutTransfersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def prepare(d):
            cls.alice = d.add_account("alice", "secret")
            home = cls.alice["home"]
            # Far larger than any socket buffer; sparse, so it costs nothing.
            with open(os.path.join(home, "huge.bin"), "wb") as f:
                f.truncate(256 * 1024 * 1024)
            # A listing of some hundred kilobytes: far more than the small window of the client
            # lets through before the cut. Long names, so that few files make it.
            many = os.path.join(home, "many")
            os.makedirs(many)
            stem = "a-file-with-a-long-name-" * 9
            for i in range(LISTED):
                open(os.path.join(many, "%s%06d.txt" % (stem, i)), "wb").close()

        cls.d = Daemon.prepared(prepare)

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def session(self):
        ftp = SmallWindowFTP()
        ftp.connect(self.d.host, self.d.port, timeout=30)
        ftp.login("alice", "secret")
        return ftp

    def assert_serving(self):
        self.assertIsNone(self.d.proc.poll(), "the daemon ended:\n" + self.d.output_text())
        ftp = self.session()
        self.assertTrue(ftp.sendcmd("NOOP").startswith("200"))
        ftp.quit()

    def cut(self, command, how):
        ftp = self.session()
        try:
            if how == "ftplib":
                def give_up(_):
                    raise InterruptedError

                if command.startswith("RETR"):
                    with self.assertRaises(InterruptedError):
                        ftp.retrbinary(command, give_up, blocksize=TAKE)
                else:
                    with self.assertRaises(InterruptedError):
                        ftp.retrlines(command, give_up)
                # The client walks away with the reply of the transfer still to come.
                ftp.close()
                return
            ftp.voidcmd("TYPE I")
            conn = ftp.transfercmd(command)
            (cut_by_reset if how == "reset" else cut_with_unread_data)(conn)
            # The end of the transfer is answered; any failure code will do.
            try:
                ftp.voidresp()
            except ftplib.Error:
                pass
            self.assertTrue(ftp.sendcmd("NOOP").startswith("200"))
            ftp.quit()
        finally:
            ftp.close()

    def test_cut_downloads_and_listings_leave_the_daemon_serving(self):
        # A session that stays open across every cut must be served on too.
        bystander = self.session()
        for round_ in range(ROUNDS):
            for command in ("RETR huge.bin", "LIST many"):
                for how in ("reset", "unread", "ftplib"):
                    # The first failure ends the test: after it nothing more would be served.
                    where = "round %d, %s cut by %s" % (round_, command, how)
                    try:
                        self.cut(command, how)
                    except (OSError, EOFError, ftplib.Error) as e:
                        raise AssertionError("%s: %r\n%s" % (where, e, self.d.output_text())) from e
                    self.assertIsNone(self.d.proc.poll(), "%s: the daemon ended\n%s" % (where, self.d.output_text()))
        self.assertTrue(bystander.sendcmd("NOOP").startswith("200"))
        bystander.quit()
        self.assert_serving()


if __name__ == "__main__":
    unittest.main()
