"""Active data connections leave from the port below the control port, or from a port the kernel
picks when that one is taken, with ftplib and a socket of the test as the client's data port."""
import ftplib
import io
import os
import socket
import unittest

from ftpd import Daemon

PASSWORD = "pw"
CONTENT = b"active mode " * 5000


# A loopback address of this test's own: the connections of parallel tests (from and to
# 127.0.0.1, many lingering in TIME_WAIT) hold no port of it.
HOST = "127.0.0.4"


def adjacent_ports(attempts=100):
    """A listening socket on some port P-1 of HOST and a port P that was free there just now."""
    for _ in range(attempts):
        blocker = socket.socket()
        blocker.bind((HOST, 0))
        below = blocker.getsockname()[1]
        try:
            with socket.socket() as probe:
                probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                probe.bind((HOST, below + 1))
        except OSError:
            blocker.close()
            continue
        blocker.listen(1)
        return blocker, below + 1
    raise RuntimeError("no two adjacent free ports")


class ActivePort(unittest.TestCase):
    def setUp(self):
        self.blocker, port = adjacent_ports()
        self.addCleanup(self.blocker.close)

        def prepare(d):
            home = d.add_account("alice", PASSWORD)["home"]
            with open(os.path.join(home, "f.bin"), "wb") as f:
                f.write(CONTENT)
            self.home = home
        self.d = Daemon.prepared(prepare, port=port, host=HOST, server_settings={"USE_RFCDEFAULT_PORT": 1})
        self.addCleanup(self.d.close)
        self.ftp = self.d.ftp(timeout=30)
        self.addCleanup(self.ftp.close)
        self.ftp.login("alice", PASSWORD)
        self.ftp.voidcmd("TYPE I")

    def active_retr(self, name):
        """RETR over a data port of the test's own; answers the bytes and the server's source port."""
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(30)
            port = listener.getsockname()[1]
            self.ftp.voidcmd("PORT 127,0,0,1,%d,%d" % (port >> 8, port & 255))
            self.assertEqual(self.ftp.sendcmd("RETR " + name)[:3], "150")
            conn, peer = listener.accept()
            with conn:
                conn.settimeout(30)
                data = b""
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
        self.assertEqual(self.ftp.voidresp()[:3], "226")
        return data, peer[1]

    def test_a_taken_port_below_the_control_port_does_not_stop_active_transfers(self):
        below = self.d.port - 1
        data, source = self.active_retr("f.bin")
        self.assertEqual(data, CONTENT)
        self.assertNotEqual(source, below)
        # ftplib's own active mode, both ways.
        self.ftp.set_pasv(False)
        self.ftp.storbinary("STOR up.bin", io.BytesIO(CONTENT))
        with open(os.path.join(self.home, "up.bin"), "rb") as f:
            self.assertEqual(f.read(), CONTENT)
        got = io.BytesIO()
        self.ftp.retrbinary("RETR up.bin", got.write)
        self.assertEqual(got.getvalue(), CONTENT)
        lines = []
        self.ftp.retrlines("NLST", lines.append)
        self.assertEqual(sorted(lines), ["f.bin", "up.bin"])
        # Once the port is free again, connections leave from it as before.
        self.blocker.close()
        data, source = self.active_retr("f.bin")
        self.assertEqual(data, CONTENT)
        self.assertEqual(source, below)


if __name__ == "__main__":
    unittest.main()
