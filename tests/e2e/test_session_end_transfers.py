"""A transfer ends with its control connection: after QUIT, a reset or a close of the control
connection the data connection is closed at once, the transfer is logged as failed and adds
nothing to the account; and a service stop writes the logout row of every open session and the
failed row of every transfer it cut."""
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ftpd import Daemon  # noqa: E402
from test_cut_transfers import take  # noqa: E402

# Read before the cut, so that the transfer is known to be running.
TAKE = 64 * 1024
# The data connection is closed within this after the control connection went.
CUT_BOUND = 2.0


def huge_file(path):
    # Far more than can be read in the bound; sparse, so it costs nothing.
    with open(path, "wb") as f:
        f.truncate(64 * 1024 ** 3)


def seconds_until_closed(conn, limit):
    """Reads the data connection until the server ends it; the seconds that took (None when it
    was still open after `limit`)."""
    start = time.monotonic()
    buf = bytearray(1 << 20)
    while True:
        left = limit - (time.monotonic() - start)
        if left <= 0:
            return None
        conn.settimeout(left)
        try:
            if conn.recv_into(buf) == 0:
                break
        except socket.timeout:
            return None
        except ConnectionResetError:
            break
    return time.monotonic() - start


class TransferEndsWithItsSessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def prepare(d):
            cls.account = d.add_account("counted", "secret", account={"LOG_FILE_TRANSFERS": 1})
            huge_file(os.path.join(cls.account["home"], "huge.bin"))

        cls.d = Daemon.prepared(prepare, server_settings={"BAN_LOGIN_FAILURES": 0})

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def transfer_rows(self):
        return self.d.sql("SELECT FILENAME, DIRECTION, SUCCEEDED FROM TRANSFERLOGS WHERE ACCOUNT_ID = ? "
                          "ORDER BY ID", (self.account["id"],))

    def user_log_count(self):
        return self.d.sql("SELECT COUNT(*) FROM USERLOGS WHERE ACCOUNT_ID = ?", (self.account["id"],))[0][0]

    def totals(self):
        return self.d.sql("SELECT FILES_UPLOADED, KB_UPLOADED, FILES_DOWNLOADED, KB_DOWNLOADED FROM ACCOUNTS "
                          "WHERE ID = ?", (self.account["id"],))[0]

    def test_the_data_connection_closes_with_the_control_connection(self):
        def by_quit(ftp):
            ftp.sock.sendall(b"QUIT\r\n")
            self.assertTrue(ftp.getline().startswith("221"))

        def by_reset(ftp):
            ftp.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            ftp.close()  # its file holds the socket open too

        def by_close(ftp):
            ftp.sock.shutdown(socket.SHUT_WR)

        for how, cut in (("QUIT", by_quit), ("reset", by_reset), ("close", by_close)):
            for direction in ("download", "upload"):
                with self.subTest(how=how, direction=direction):
                    rows_before, users_before, totals_before = (len(self.transfer_rows()), self.user_log_count(),
                                                                self.totals())
                    ftp = self.d.ftp(timeout=20)
                    try:
                        ftp.login("counted", "secret")
                        ftp.voidcmd("TYPE I")
                        name = "up-%s.bin" % how
                        if direction == "download":
                            conn = ftp.transfercmd("RETR huge.bin")
                            self.assertEqual(take(conn, TAKE), TAKE)
                        else:
                            conn = ftp.transfercmd("STOR " + name)
                            conn.sendall(os.urandom(300000))
                            # Received by the server: the file has grown.
                            self.d.wait_for(lambda: os.path.exists(os.path.join(self.account["home"], name)) and
                                            os.path.getsize(os.path.join(self.account["home"], name)) > 0,
                                            what="the upload to start")
                        cut(ftp)
                        took = seconds_until_closed(conn, CUT_BOUND)
                        conn.close()
                        self.assertIsNotNone(took, "the transfer ran on after its control connection went")
                    finally:
                        ftp.close()
                    self.d.wait_for(lambda: self.user_log_count() > users_before, what="the USERLOGS row")
                    rows = self.d.wait_for(lambda: len(self.transfer_rows()) > rows_before and self.transfer_rows(),
                                           what="the TRANSFERLOGS row")
                    self.assertEqual(len(rows), rows_before + 1, rows)
                    file_name, logged_direction, succeeded = rows[-1]
                    self.assertEqual((os.path.basename(file_name), int(logged_direction), int(succeeded)),
                                     ("huge.bin" if direction == "download" else name,
                                      0 if direction == "download" else 1, 0))
                    self.assertEqual(self.totals(), totals_before)


class StopRecordsOpenSessionsTest(unittest.TestCase):
    SESSIONS = 20

    def test_a_stop_writes_every_logout_and_every_cut_transfer(self):
        def prepare(d):
            self.account = d.add_account("counted", "secret", account={"LOG_FILE_TRANSFERS": 1})
            huge_file(os.path.join(self.account["home"], "huge.bin"))

        d = Daemon.prepared(prepare, server_settings={"BAN_LOGIN_FAILURES": 0})
        self.addCleanup(d.close)
        open_ = []
        try:
            for i in range(self.SESSIONS):
                ftp = d.ftp(timeout=20)
                open_.append(ftp)
                ftp.login("counted", "secret")
                ftp.voidcmd("TYPE I")
                if i % 2 == 0:
                    conn = ftp.transfercmd("RETR huge.bin")
                    self.assertEqual(take(conn, TAKE), TAKE)
                else:
                    name = "up-%02d.bin" % i
                    conn = ftp.transfercmd("STOR " + name)
                    conn.sendall(os.urandom(100000))
                    path = os.path.join(self.account["home"], name)
                    d.wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0, what="the upload")
                open_.append(conn)
            self.assertEqual(d.stop(), 0, d.output_text())
        finally:
            for s in open_:
                s.close()
        users = d.sql("SELECT COUNT(*) FROM USERLOGS WHERE ACCOUNT_ID = ?", (self.account["id"],))[0][0]
        rows = d.sql("SELECT DIRECTION, SUCCEEDED FROM TRANSFERLOGS WHERE ACCOUNT_ID = ?", (self.account["id"],))
        self.assertEqual(users, self.SESSIONS)
        self.assertEqual(sorted((int(a), int(b)) for a, b in rows),
                         [(0, 0)] * (self.SESSIONS // 2) + [(1, 0)] * (self.SESSIONS // 2))


if __name__ == "__main__":
    unittest.main()
