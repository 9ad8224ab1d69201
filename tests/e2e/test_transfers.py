"""File transfers and listings against the real daemon on loopback: python3's ftplib, curl and
lftp in passive and active mode, stream and MODE Z, resumed and aborted transfers, the data-peer
rules, and what a finished session leaves in the database."""
import ftplib
import hashlib
import io
import os
import shutil
import socket
import struct
import subprocess
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from ftpd import Daemon, quit_quietly, reply, reply_of  # noqa: E402

# Not a multiple of any block size, and not compressible to nothing.
BIG = os.urandom(3 * 1024 * 1024 + 12345)
TEXT = b"".join(b"line %06d of a text file\r\n" % i for i in range(20000))


def digest(data):
    return hashlib.sha256(data).hexdigest()


def file_digest(path):
    with open(path, "rb") as f:
        return digest(f.read())


def passive_port(text):
    """The port of a 227 reply."""
    numbers = text[text.index("(") + 1:text.index(")")].split(",")
    return int(numbers[4]) * 256 + int(numbers[5])


def read_all(sock, timeout=20):
    sock.settimeout(timeout)
    chunks = []
    while True:
        data = sock.recv(65536)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


def run(args, timeout=60, **kwargs):
    return subprocess.run(args, timeout=timeout, capture_output=True, **kwargs)


class TransfersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def prepare(d):
            cls.alice = d.add_account("alice", "secret")
            # Every file right but APPEND: may create files, never write into one that exists.
            cls.noappend = d.add_account("noappend", "secret", folder={"FILE_PERMISSION_APPEND": 0})
            # Counted: the quota cache and the transfer log see this account's transfers.
            cls.counted = d.add_account(
                "counted", "secret", account={"LOG_FILE_TRANSFERS": 1},
                quota={"ENABLE_QUOTA": 1, "QUOTA_TYPE": 5, "MAX_QUOTA": 1000000})
            for account in (cls.alice, cls.counted):
                with open(os.path.join(account["home"], "big.bin"), "wb") as f:
                    f.write(BIG)
                with open(os.path.join(account["home"], "text.txt"), "wb") as f:
                    f.write(TEXT)
            # Too large to fit in the socket buffers: a download of it is still running when
            # the client stops reading. Sparse, so it costs nothing.
            with open(os.path.join(cls.alice["home"], "huge.bin"), "wb") as f:
                f.truncate(512 * 1024 * 1024)
            listed = os.path.join(cls.alice["home"], "listed")
            os.makedirs(os.path.join(listed, "sub"))
            for name in ("one.txt", "two.txt", "three.txt"):
                with open(os.path.join(listed, name), "wb") as f:
                    f.write(name.encode() * 10)
            with open(os.path.join(cls.noappend["home"], "exists.bin"), "wb") as f:
                f.write(b"x" * 5000)
        cls.d = Daemon.prepared(prepare, server_settings={"MODE_Z_SUPPORT": 1, "DETECT_PRIVATEIP": 0})
        cls.url = "ftp://alice:secret@127.0.0.1:%d/" % cls.d.port

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def login(self, name="alice"):
        ftp = self.d.ftp(timeout=20)
        ftp.login(name, "secret")
        self.addCleanup(quit_quietly, ftp)
        return ftp

    def home(self, name, account=None):
        return os.path.join((account or self.alice)["home"], name)

    def remove_later(self, path):
        self.addCleanup(lambda: os.path.exists(path) and os.remove(path))

    # ---- ftplib ---------------------------------------------------------------------------
    def test_download_and_upload_arrive_byte_identical(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                ftp = self.login()
                ftp.set_pasv(passive)
                chunks = []
                end = ftp.retrbinary("RETR big.bin", chunks.append, blocksize=65536)
                self.assertEqual(digest(b"".join(chunks)), digest(BIG))
                self.assertEqual(end, "226 Closing data connection. Transfer Complete (%d bytes)" % len(BIG))
                name = "up-%s.bin" % ("pasv" if passive else "port")
                self.remove_later(self.home(name))
                end = ftp.storbinary("STOR " + name, io.BytesIO(BIG), blocksize=100000)
                self.assertTrue(end.startswith("226 "), end)
                self.assertEqual(file_digest(self.home(name)), digest(BIG))

    def test_restart_resumes_both_directions(self):
        ftp = self.login()
        half = len(BIG) // 2 + 7
        chunks = []
        ftp.retrbinary("RETR big.bin", chunks.append, rest=half)
        self.assertEqual(b"".join(chunks), BIG[half:])
        self.remove_later(self.home("resumed.bin"))
        with open(self.home("resumed.bin"), "wb") as f:
            f.write(BIG[:half])
        ftp.storbinary("STOR resumed.bin", io.BytesIO(BIG[half:]), rest=half)
        self.assertEqual(file_digest(self.home("resumed.bin")), digest(BIG))
        # REST past the end of the file: STOR starts at its end.
        self.remove_later(self.home("short.bin"))
        with open(self.home("short.bin"), "wb") as f:
            f.write(b"a" * 5000)
        ftp.storbinary("STOR short.bin", io.BytesIO(b"b" * 100), rest=9000)
        with open(self.home("short.bin"), "rb") as f:
            self.assertEqual(f.read(), b"a" * 5000 + b"b" * 100)
        # The offset served one transfer: the next download is whole.
        chunks = []
        ftp.retrbinary("RETR short.bin", chunks.append)
        self.assertEqual(len(b"".join(chunks)), 5100)

    def test_append_adds_to_the_end_whatever_rest_said(self):
        ftp = self.login()
        self.remove_later(self.home("appended.bin"))
        with open(self.home("appended.bin"), "wb") as f:
            f.write(b"a" * 5000)
        self.assertTrue(reply(ftp, "REST 100").startswith("350 "))
        ftp.storbinary("APPE appended.bin", io.BytesIO(b"b" * 3000))
        with open(self.home("appended.bin"), "rb") as f:
            self.assertEqual(f.read(), b"a" * 5000 + b"b" * 3000)
        # APPE of a new file creates it.
        self.remove_later(self.home("fresh.bin"))
        ftp.storbinary("APPE fresh.bin", io.BytesIO(b"c" * 10))
        with open(self.home("fresh.bin"), "rb") as f:
            self.assertEqual(f.read(), b"c" * 10)

    def test_refusals_before_the_data_connection(self):
        ftp = self.login()
        for line in ("RETR big.bin", "STOR new.bin", "LIST", "NLST", "MLSD"):
            with self.subTest(line=line):
                self.assertEqual(reply(ftp, line),
                                 "451 Requested action aborted: Use PORT or PASV before downloading.")
        self.assertEqual(reply(ftp, "RETR"), "501 Syntax error in parameters or arguments.")
        reply(ftp, "PASV")
        self.assertTrue(reply(ftp, "RETR missing.bin").startswith("450 "))
        # The prepared transfer survives a refusal and serves the next command.
        sock = ftp.transfercmd("RETR text.txt")
        data = read_all(sock)
        sock.close()
        self.assertEqual(data, TEXT)
        self.assertTrue(ftp.voidresp().startswith("226 "))
        # One transfer per PASV.
        self.assertEqual(reply(ftp, "RETR text.txt"),
                         "451 Requested action aborted: Use PORT or PASV before downloading.")
        # Writing into a file that exists needs the append right.
        other = self.login("noappend")
        other.sendcmd("PASV")
        self.assertEqual(reply(other, "STOR exists.bin"), "450 Resume Permission Denied")

    def test_abort_ends_a_running_download(self):
        ftp = self.login()
        sock = ftp.transfercmd("RETR huge.bin")
        sock.recv(1024)  # the transfer runs; the client stops reading
        # ftplib sends ABOR as urgent data, its line end out of band.
        self.assertEqual(ftp.abort(), "426 Abort initiated by control connection [REF: D0162B0CF6D6]")
        self.assertEqual(ftp.getresp(), "226 ABOR command successful.")
        sock.close()
        # The session is back to normal.
        self.assertEqual(reply(ftp, "NOOP"), "200 Command okay.")
        self.assertEqual(reply(ftp, "ABOR"), "225 No transfer in progress.")

    # ---- listings -------------------------------------------------------------------------
    def test_listings_of_a_folder(self):
        ftp = self.login()
        names = sorted(ftp.nlst("listed"))
        self.assertEqual([n.split("/")[-1] for n in names], ["one.txt", "sub", "three.txt", "two.txt"])
        lines = []
        ftp.retrlines("LIST listed", lines.append)
        self.assertEqual(len(lines), 4, lines)
        self.assertTrue(any(line.endswith(" one.txt") for line in lines), lines)
        self.assertTrue(any(line.startswith("d") and line.endswith(" sub") for line in lines), lines)
        facts = dict(ftp.mlsd("listed"))
        self.assertEqual(facts["one.txt"]["type"], "file")
        self.assertEqual(facts["one.txt"]["size"], str(len(b"one.txt" * 10)))
        self.assertEqual(facts["sub"]["type"], "dir")
        # Options in front of the path.
        lines = []
        ftp.retrlines("LIST -la listed", lines.append)
        self.assertEqual(len(lines), 4, lines)
        self.assertEqual(reply(ftp, "PASV")[:3], "227")
        self.assertEqual(reply(ftp, "LIST nowhere/at/all")[:3], "550")

    # ---- the data-peer rules --------------------------------------------------------------
    def test_passive_connection_from_another_address_is_refused(self):
        blocked = "425 Connection to foriegn address blocked. Server to Server transfer (FXP) Blocked [REF: 0BFA456B50B3]"
        for intruder_first in (True, False):
            with self.subTest(intruder_first=intruder_first):
                ftp = self.login()
                port = passive_port(ftp.sendcmd("PASV"))
                intruder = socket.socket()
                self.addCleanup(intruder.close)
                intruder.bind(("127.0.0.2", 0))
                intruder.settimeout(20)
                if intruder_first:
                    intruder.connect(("127.0.0.1", port))
                ftp.putcmd("RETR text.txt")
                self.assertTrue(reply_of(ftp).startswith("150 "))
                if not intruder_first:
                    # Answered after the RETR: the session waits for its data connection.
                    self.assertEqual(ftp.sendcmd("NOOP"), "200 Command okay.")
                    intruder.connect(("127.0.0.1", port))
                # Answered at once, well before the data connection's time-out.
                end = reply_of(ftp)
                self.assertEqual(end, blocked)
                # The intruder got nothing.
                try:
                    self.assertEqual(read_all(intruder, timeout=20), b"")
                except ConnectionResetError:
                    pass
                # The session goes on.
                self.assertEqual(reply(ftp, "NOOP"), "200 Command okay.")
                chunks = []
                self.assertTrue(ftp.retrbinary("RETR text.txt", chunks.append).startswith("226 "))
                self.assertEqual(b"".join(chunks), TEXT)

    def test_active_commands_name_only_the_client(self):
        ftp = self.login()
        self.assertEqual(reply(ftp, "PORT 127,0,0,2,195,80"),
                         "504 Connection to foriegn address blocked. Server to Server transfer (FXP) Blocked")
        self.assertEqual(reply(ftp, "EPRT |1|127.0.0.2|50000|"),
                         "504 Connection to foriegn address blocked. Server to Server transfer (FXP) Blocked")
        self.assertEqual(reply(ftp, "PORT 127,0,0,1,0,21"), "504 Connection to User-PI system port [21] denied")
        # After the refusals a transfer still needs a new data-connection command.
        self.assertEqual(reply(ftp, "RETR text.txt"),
                         "451 Requested action aborted: Use PORT or PASV before downloading.")
        # EPRT to the client itself works.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(10)
        self.assertEqual(reply(ftp, "EPRT |1|127.0.0.1|%d|" % listener.getsockname()[1]), "200 Command okay.")
        ftp.putcmd("RETR text.txt")
        conn, _ = listener.accept()
        self.assertTrue(ftp.getresp().startswith("150 "))
        self.assertEqual(read_all(conn), TEXT)
        conn.close()
        listener.close()
        self.assertTrue(ftp.getresp().startswith("226 "))

    def test_extended_passive(self):
        ftp = self.login()
        text = ftp.sendcmd("EPSV")
        self.assertRegex(text, r"^229 Entering Extended Passive Mode \(\|\|\|\d+\|\)$")
        port = int(text.split("|")[3])
        ftp.putcmd("RETR text.txt")
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.assertTrue(ftp.getresp().startswith("150 "))
        self.assertEqual(read_all(sock), TEXT)
        sock.close()
        self.assertTrue(ftp.getresp().startswith("226 "))
        self.assertEqual(reply(ftp, "EPSV 2"), "522 Network protocol not supported, use (1)")

    # ---- MODE Z ---------------------------------------------------------------------------
    def test_mode_z_deflates_downloads_and_inflates_uploads(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                ftp = self.login()
                ftp.set_pasv(passive)
                self.assertEqual(reply(ftp, "MODE Z"), "200 Command Ok.")
                sock = ftp.transfercmd("RETR big.bin")
                wire = read_all(sock)
                sock.close()
                self.assertTrue(ftp.voidresp().startswith("226 "))
                self.assertEqual(digest(zlib.decompressobj().decompress(wire)), digest(BIG))
                name = "z-%s.txt" % ("pasv" if passive else "port")
                self.remove_later(self.home(name))
                sock = ftp.transfercmd("STOR " + name)
                sock.sendall(zlib.compress(TEXT, 6))
                sock.close()
                self.assertTrue(ftp.voidresp().startswith("226 "))
                self.assertEqual(file_digest(self.home(name)), digest(TEXT))
                self.assertEqual(reply(ftp, "MODE S"), "200 Command Ok.")

    # ---- curl -----------------------------------------------------------------------------
    def test_curl_download_upload_resume_and_active(self):
        out = os.path.join(self.d.dir, "curl-out.bin")
        self.remove_later(out)
        for extra in ([], ["-P", "127.0.0.1"]):
            with self.subTest(extra=extra):
                r = run(["curl", "-sS", "--max-time", "60"] + extra + ["-o", out, self.url + "big.bin"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(file_digest(out), digest(BIG))
        # Resume a partial download.
        with open(out, "wb") as f:
            f.write(BIG[:1000000])
        r = run(["curl", "-sS", "--max-time", "60", "-C", "-", "-o", out, self.url + "big.bin"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(file_digest(out), digest(BIG))
        # Upload, then resume a partial upload.
        self.remove_later(self.home("curl-up.bin"))
        src = os.path.join(self.d.dir, "curl-src.bin")
        self.remove_later(src)
        with open(src, "wb") as f:
            f.write(BIG)
        r = run(["curl", "-sS", "--max-time", "60", "-T", src, self.url + "curl-up.bin"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(file_digest(self.home("curl-up.bin")), digest(BIG))
        with open(self.home("curl-up.bin"), "r+b") as f:
            f.truncate(777777)
        r = run(["curl", "-sS", "--max-time", "60", "-C", "-", "-T", src, self.url + "curl-up.bin"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(file_digest(self.home("curl-up.bin")), digest(BIG))
        r = run(["curl", "-sS", "--max-time", "60", "-P", "127.0.0.1", "-T", src, self.url + "curl-up.bin"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(file_digest(self.home("curl-up.bin")), digest(BIG))
        # A listing through curl.
        r = run(["curl", "-sS", "--max-time", "60", "-l", self.url + "listed/"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(r.stdout.decode().split()), ["one.txt", "sub", "three.txt", "two.txt"])

    # ---- lftp -----------------------------------------------------------------------------
    def lftp(self, commands, active=False):
        script = ("set net:max-retries 1; set net:timeout 20; set ftp:passive-mode %s; "
                  "set ftp:ssl-allow no; open -u alice,secret -p %d 127.0.0.1; %s"
                  % ("off" if active else "on", self.d.port, commands))
        return run(["lftp", "-c", script], timeout=120)

    def test_lftp_get_put_and_mirror(self):
        work = os.path.join(self.d.dir, "lftp-work")
        os.makedirs(work, exist_ok=True)
        self.addCleanup(shutil.rmtree, work, True)
        self.addCleanup(shutil.rmtree, self.home("mirrored"), True)
        for active in (False, True):
            with self.subTest(active=active):
                got = os.path.join(work, "got.bin")
                r = self.lftp("get big.bin -o %s" % got, active)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(file_digest(got), digest(BIG))
                os.remove(got)
                self.remove_later(self.home("lftp-put.txt"))
                src = os.path.join(work, "lftp-put.txt")
                with open(src, "wb") as f:
                    f.write(TEXT)
                r = self.lftp("put %s -o lftp-put.txt" % src, active)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(file_digest(self.home("lftp-put.txt")), digest(TEXT))
        down = os.path.join(work, "down")
        r = self.lftp("mirror listed %s" % down)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(down)), ["one.txt", "sub", "three.txt", "two.txt"])
        r = self.lftp("mirror -R %s mirrored" % down)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in ("one.txt", "two.txt", "three.txt"):
            self.assertEqual(file_digest(os.path.join(self.home("mirrored"), name)),
                             file_digest(os.path.join(down, name)))

    def test_lftp_mode_z(self):
        work = os.path.join(self.d.dir, "lftp-z")
        os.makedirs(work, exist_ok=True)
        self.addCleanup(shutil.rmtree, work, True)
        got = os.path.join(work, "got.txt")
        r = self.lftp("set ftp:use-mode-z yes; set ftp:use-mode-z-level 6; get text.txt -o %s" % got)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(file_digest(got), digest(TEXT))

    # ---- what a session leaves in the database --------------------------------------------
    def test_finished_session_leaves_its_logs_and_totals(self):
        account = self.counted["id"]
        before = self.d.sql("SELECT FILES_UPLOADED, KB_UPLOADED, FILES_DOWNLOADED, KB_DOWNLOADED FROM ACCOUNTS "
                            "WHERE ID = ?", (account,))[0]
        logs_before = self.d.sql("SELECT COUNT(*) FROM TRANSFERLOGS WHERE ACCOUNT_ID = ?", (account,))[0][0]
        users_before = self.d.sql("SELECT COUNT(*) FROM USERLOGS WHERE ACCOUNT_ID = ?", (account,))[0][0]
        ftp = self.d.ftp(timeout=20)
        ftp.login("counted", "secret")
        chunks = []
        ftp.retrbinary("RETR big.bin", chunks.append)
        self.assertEqual(digest(b"".join(chunks)), digest(BIG))
        self.addCleanup(lambda: os.path.exists(self.home("booked.txt", self.counted)) and
                        os.remove(self.home("booked.txt", self.counted)))
        ftp.storbinary("STOR booked.txt", io.BytesIO(TEXT))
        # An upload cut off by a reset: logged as failed, counted nowhere.
        sock = ftp.transfercmd("STOR cut.bin")
        self.addCleanup(lambda: os.path.exists(self.home("cut.bin", self.counted)) and
                        os.remove(self.home("cut.bin", self.counted)))
        sock.sendall(os.urandom(300000))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        try:
            end = ftp.voidresp()
        except ftplib.Error as e:
            end = str(e)
        self.assertFalse(end.startswith("226"), end)
        self.assertEqual(reply(ftp, "NOOP"), "200 Command okay.")
        # Listings are no transfers of the account.
        ftp.nlst()
        ftp.quit()
        self.d.wait_for(lambda: self.d.sql("SELECT COUNT(*) FROM USERLOGS WHERE ACCOUNT_ID = ?",
                                           (account,))[0][0] > users_before, what="the USERLOGS row")
        rows = self.d.sql("SELECT FILENAME, KB_TRANSFERRED, DIRECTION, SUCCEEDED FROM TRANSFERLOGS "
                          "WHERE ACCOUNT_ID = ? ORDER BY ID", (account,))[logs_before:]
        self.assertEqual([(os.path.basename(r[0]), int(r[1]), int(r[2]), int(r[3])) for r in rows[:2]],
                         [("big.bin", len(BIG) // 1024, 0, 1), ("booked.txt", len(TEXT) // 1024, 1, 1)])
        self.assertEqual(len(rows), 3, rows)
        self.assertEqual((os.path.basename(rows[2][0]), int(rows[2][2]), int(rows[2][3])), ("cut.bin", 1, 0))
        after = self.d.sql("SELECT FILES_UPLOADED, KB_UPLOADED, FILES_DOWNLOADED, KB_DOWNLOADED FROM ACCOUNTS "
                           "WHERE ID = ?", (account,))[0]
        self.assertEqual([a - b for a, b in zip(after, before)],
                         [1, len(TEXT) // 1024, 1, len(BIG) // 1024])


if __name__ == "__main__":
    unittest.main()
