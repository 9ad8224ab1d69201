"""Uploads whose data ends early, and the daemon's memory during a MODE Z upload, against the real
daemon on loopback. A protected upload whose last TLS record is cut, and a MODE Z upload whose
compressed stream never reaches its end, must not be answered 226 nor booked; a MODE Z upload of
a gigabyte of zeros must not make the daemon hold the inflated data."""
import ftplib
import io
import itertools
import os
import shutil
import socket
import ssl
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from ftpd import Daemon  # noqa: E402
from test_tls import MemoryTLS, client_context, install_certificate, make_certificate  # noqa: E402

TEXT = b"".join(b"line %06d of an uploaded text\r\n" % i for i in range(20000))


def reply_of(ftp):
    """The final reply of a transfer command, whatever its code."""
    try:
        return ftp.voidresp()
    except ftplib.Error as e:
        return str(e)


def record_ends(wire):
    """The offset just past each TLS record in `wire`."""
    ends, at = [], 0
    while at + 5 <= len(wire):
        at += 5 + int.from_bytes(wire[at + 3:at + 5], "big")
        ends.append(at)
    assert at == len(wire), "the records do not fill the bytes"
    return ends


class ReceiveEndTest(unittest.TestCase):
    """Where the data of an upload stops, and what that makes of the transfer."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orvik-receive-")
        cls.cert, cls.key, thumbprint = make_certificate(cls.tmp)
        cls.ctx = client_context(cls.cert)

        def prepare(d):
            install_certificate(d, cls.cert, cls.key)
            cls.account = d.add_account("counted", "secret", account={"LOG_FILE_TRANSFERS": 1})
        try:
            cls.d = Daemon.prepared(prepare, server_settings={
                "SERVER_CERT": thumbprint, "MODE_Z_SUPPORT": 1, "BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0})
        except Exception:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.account["home"], name)

    def remove_later(self, name):
        self.addCleanup(lambda: os.path.exists(self.path(name)) and os.remove(self.path(name)))

    def totals(self):
        return self.d.sql("SELECT FILES_UPLOADED, KB_UPLOADED FROM ACCOUNTS WHERE ID = ?", (self.account["id"],))[0]

    def uploads_logged(self):
        return self.d.sql("SELECT FILENAME, SUCCEEDED FROM TRANSFERLOGS WHERE ACCOUNT_ID = ? AND DIRECTION = 1 "
                          "ORDER BY ID", (self.account["id"],))

    def session(self, uploads):
        """Runs `uploads(ftp)` in one session and waits until the session's end is written; answers
        (what it answered, the upload totals before and after, the upload log rows it added)."""
        before, logged = self.totals(), len(self.uploads_logged())
        users = self.d.sql("SELECT COUNT(*) FROM USERLOGS WHERE ACCOUNT_ID = ?", (self.account["id"],))[0][0]
        ftp = ftplib.FTP_TLS(context=self.ctx, timeout=30)
        ftp.connect(self.d.host, self.d.port)
        try:
            ftp.login("counted", "secret")
            result = uploads(ftp)
            ftp.quit()
        finally:
            ftp.close()
        self.d.wait_for(lambda: self.d.sql("SELECT COUNT(*) FROM USERLOGS WHERE ACCOUNT_ID = ?",
                                           (self.account["id"],))[0][0] > users, what="the session's end")
        rows = [(os.path.basename(r[0]), int(r[1])) for r in self.uploads_logged()[logged:]]
        return result, before, self.totals(), rows

    def protected_upload(self, ftp, name, data, cut):
        """STOR over a protected data connection whose TLS records the test writes itself; the
        bytes end `cut` bytes into the last record (None: after it), then the client closes the
        connection without a close notification. Answers the final reply."""
        ftp.prot_p()
        host, port = ftplib.parse227(ftp.sendcmd("PASV"))
        with socket.create_connection((host, port), timeout=30) as raw:
            ftp.putcmd("STOR " + name)
            self.assertTrue(ftp.getresp().startswith("150"))
            tls = MemoryTLS(raw, self.ctx)
            tls.handshake()
            wire = tls.write(data)
            ends = record_ends(wire)
            stop = len(wire) if cut is None else ends[-2] + cut
            raw.sendall(wire[:stop])
            raw.shutdown(socket.SHUT_WR)
            end = reply_of(ftp)
        return end

    def test_protected_upload_cut_inside_its_last_record_fails_unbooked(self):
        data = os.urandom(300000)
        # Cut inside the body of the last record, and just after its header.
        for name, cut, whole in (("whole.bin", None, True), ("cut.bin", 2000, False), ("header.bin", 5, False)):
            with self.subTest(name=name):
                self.remove_later(name)
                end, before, after, rows = self.session(lambda ftp: self.protected_upload(ftp, name, data, cut))
                if whole:
                    # Every record arrived: the missing close notification alone fails nothing.
                    self.assertTrue(end.startswith("226 "), end)
                    with open(self.path(name), "rb") as f:
                        self.assertEqual(f.read(), data)
                    self.assertEqual(rows, [(name, 1)])
                    self.assertEqual(after[0] - before[0], 1)
                else:
                    self.assertTrue(end.startswith("426 "), end)
                    self.assertEqual(rows, [(name, 0)])
                    self.assertEqual(after, before)

    def zlib_upload(self, ftp, name, wire, protected):
        """STOR in MODE Z; a protected one ends with the client's close notification."""
        self.assertEqual(ftp.sendcmd("MODE Z"), "200 Command Ok.")
        if not protected:
            sock = ftp.transfercmd("STOR " + name)
            sock.sendall(wire)
            sock.close()
            return reply_of(ftp)
        ftp.prot_p()
        host, port = ftplib.parse227(ftp.sendcmd("PASV"))
        with socket.create_connection((host, port), timeout=30) as raw:
            ftp.putcmd("STOR " + name)
            self.assertTrue(ftp.getresp().startswith("150"))
            tls = MemoryTLS(raw, self.ctx)
            tls.handshake()
            raw.sendall(tls.write(wire))
            try:
                tls.tls.unwrap()
            except ssl.SSLWantReadError:
                pass
            raw.sendall(tls.outgoing.read())
            return reply_of(ftp)

    def test_mode_z_upload_without_the_end_of_its_stream_fails_unbooked(self):
        whole = zlib.compress(TEXT, 6)
        flushed = zlib.compressobj(6)
        unfinished = flushed.compress(TEXT) + flushed.flush(zlib.Z_SYNC_FLUSH)
        cases = (("whole.txt", whole, True),
                 ("cut.txt", whole[:len(whole) // 2], False),       # cut in the middle of the data
                 ("unfinished.txt", unfinished, False))             # all data, but no final block
        for (name, wire, ok), protected in itertools.product(cases, (False, True)):
            name = ("tls-" if protected else "") + name
            with self.subTest(name=name):
                self.remove_later(name)
                end, before, after, rows = self.session(lambda ftp: self.zlib_upload(ftp, name, wire, protected))
                if ok:
                    self.assertTrue(end.startswith("226 "), end)
                    with open(self.path(name), "rb") as f:
                        self.assertEqual(f.read(), TEXT)
                    self.assertEqual(rows, [(name, 1)])
                else:
                    self.assertFalse(end.startswith("2"), end)
                    self.assertEqual(rows, [(name, 0)])
                    self.assertEqual(after, before)


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in the status of %d" % (key, pid))


class InflateMemoryTest(unittest.TestCase):
    SIZE = 1 << 30

    @classmethod
    def setUpClass(cls):
        def prepare(d):
            cls.account = d.add_account("alice", "secret")
        cls.d = Daemon.prepared(prepare, server_settings={"MODE_Z_SUPPORT": 1})

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def test_mode_z_upload_of_a_gigabyte_of_zeros_stays_small(self):
        # After a full flush the compressor starts afresh, so every mebibyte of zeros packs to the
        # same bytes: the stream is built from one of them instead of compressing a gigabyte.
        zeros, count = bytes(1 << 20), self.SIZE >> 20
        deflater = zlib.compressobj(9)
        first = deflater.compress(zeros) + deflater.flush(zlib.Z_FULL_FLUSH)
        again = deflater.compress(zeros) + deflater.flush(zlib.Z_FULL_FLUSH)
        checksum = 1
        for _ in range(count):
            checksum = zlib.adler32(zeros, checksum)
        # The final block is an empty fixed block, then the checksum of the whole.
        wire = first + again * (count - 1) + b"\x03\x00" + checksum.to_bytes(4, "big")
        path = os.path.join(self.account["home"], "zeros.bin")
        self.addCleanup(lambda: os.path.exists(path) and os.remove(path))
        ftp = self.d.ftp(timeout=120)
        self.addCleanup(ftp.close)
        ftp.login("alice", "secret")
        # One small transfer first, so that what every session and transfer sets up once is counted
        # in the idle figure.
        ftp.storbinary("STOR warm.bin", io.BytesIO(b"warm"))
        self.assertEqual(ftp.sendcmd("MODE Z"), "200 Command Ok.")
        ftp.storbinary("STOR warm.bin", io.BytesIO(zlib.compress(b"warm")))
        os.remove(os.path.join(self.account["home"], "warm.bin"))
        idle = status_kb(self.d.pid, "VmRSS")
        # The peak is measured from here.
        with open("/proc/%d/clear_refs" % self.d.pid, "w") as f:
            f.write("5")
        sock = ftp.transfercmd("STOR zeros.bin")
        sock.sendall(wire)
        sock.close()
        self.assertTrue(ftp.voidresp().startswith("226 "))
        peak = status_kb(self.d.pid, "VmHWM")
        self.assertEqual(os.path.getsize(path), self.SIZE)
        self.assertLessEqual(peak - idle, 32 * 1024, "idle %d KiB, peak %d KiB" % (idle, peak))


if __name__ == "__main__":
    unittest.main()
