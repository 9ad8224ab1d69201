"""Names beyond ASCII with clients that never send OPTS UTF8 ON (python3's ftplib, curl): the
server speaks the locale's character set, UTF-8, so every name lists and comes back as it is."""
import ftplib
import io
import os
import subprocess
import unittest

from ftpd import Daemon

NAME = "caf\u00e9-\u65e5\u672c.txt"
LOCAL = "\u00e9t\u00e9 \u20ac.bin"  # made on the server's disk, not uploaded


class Utf8NamesWithoutOptsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Daemon(server_settings={"BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0})
        try:
            cls.home = cls.d.add_account("ana", "pw")["home"]
            with open(os.path.join(cls.home, LOCAL), "wb") as f:
                f.write(b"local bytes\x00\xff")
            cls.d.start()
        except Exception:
            cls.d.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def ftp(self):
        ftp = self.d.ftp()
        self.addCleanup(ftp.close)
        ftp.login("ana", "pw")
        return ftp

    def fetch(self, ftp, name):
        out = io.BytesIO()
        ftp.retrbinary("RETR " + name, out.write)
        return out.getvalue()

    def test_a_stored_name_lists_and_comes_back_byte_for_byte(self):
        ftp = self.ftp()
        payload = bytes(range(256)) * 64
        ftp.storbinary("STOR " + NAME, io.BytesIO(payload))
        self.addCleanup(lambda: os.path.exists(os.path.join(self.home, NAME)) and
                        os.unlink(os.path.join(self.home, NAME)))
        # On disk under its UTF-8 name.
        self.assertIn(NAME.encode("utf-8"), os.listdir(self.home.encode()))
        self.assertIn(NAME, ftp.nlst())
        listing = []
        ftp.retrlines("LIST", listing.append)
        self.assertTrue(any(line.endswith(" " + NAME) for line in listing), listing)
        self.assertIn(NAME, [name for name, _ in ftp.mlsd()])
        self.assertEqual(ftp.size(NAME), len(payload))
        self.assertEqual(self.fetch(ftp, NAME), payload)
        ftp.quit()

    def test_a_name_made_on_the_disk_lists_and_comes_back(self):
        ftp = self.ftp()
        self.assertIn(LOCAL, ftp.nlst())
        self.assertEqual(self.fetch(ftp, LOCAL), b"local bytes\x00\xff")
        ftp.quit()

    def test_curl_lists_and_fetches_the_name(self):
        url = "ftp://127.0.0.1:%d/" % self.d.port
        listed = subprocess.run(["curl", "-sS", "--max-time", "60", "-l", "-u", "ana:pw", url],
                                capture_output=True, timeout=90)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn(LOCAL.encode("utf-8"), listed.stdout.splitlines())
        got = subprocess.run(["curl", "-sS", "--max-time", "60", "-u", "ana:pw",
                              url + "%C3%A9t%C3%A9%20%E2%82%AC.bin"], capture_output=True, timeout=90)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(got.stdout, b"local bytes\x00\xff")


# Names on the disk whose bytes are not valid UTF-8, beside the valid name they would collapse
# into (U+FFFD) if their bytes were replaced.
RAW_NAMES = {b"\xff.log": b"FF", b"\xfe.log": b"FE", b"\xef\xbf\xbd.log": b"U+FFFD", b"ok-\xc3.txt": b"C3"}


class NamesThatAreNotUtf8Test(unittest.TestCase):
    """With OPTS UTF8 ON each name is listed, fetched, renamed and deleted as its own bytes;
    none stands for another."""

    def setUp(self):
        self.d = Daemon(server_settings={"BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0})
        self.addCleanup(self.d.close)
        self.home = self.d.add_account("ana", "pw")["home"].encode()
        for name, content in RAW_NAMES.items():
            with open(os.path.join(self.home, name), "wb") as f:
                f.write(content)
        self.d.start()

    def ftp(self, utf8):
        # latin-1 moves every byte as it is; a 0xFF byte on the control connection is doubled,
        # as Telnet's IAC.
        ftp = ftplib.FTP(encoding="latin-1", timeout=30)
        ftp.connect(self.d.host, self.d.port)
        self.addCleanup(ftp.close)
        ftp.login("ana", "pw")
        if utf8:
            ftp.sendcmd("OPTS UTF8 ON")
        return ftp

    @staticmethod
    def arg(name):
        return name.decode("latin-1").replace("\xff", "\xff\xff")

    def test_each_name_lists_and_comes_back_as_itself(self):
        ftp = self.ftp(True)
        self.assertEqual(sorted(n.encode("latin-1") for n in ftp.nlst()), sorted(RAW_NAMES))
        listing = []
        ftp.retrlines("LIST", listing.append)
        self.assertEqual(sorted(line.encode("latin-1").split(b" ")[-1] for line in listing), sorted(RAW_NAMES))
        for name, content in RAW_NAMES.items():
            out = io.BytesIO()
            ftp.retrbinary("RETR " + self.arg(name), out.write)
            self.assertEqual(out.getvalue(), content, name)
        ftp.quit()

    def test_delete_and_rename_touch_only_the_name_given(self):
        ftp = self.ftp(True)
        ftp.delete(self.arg(b"\xfe.log"))
        self.assertEqual(sorted(os.listdir(self.home)), sorted(set(RAW_NAMES) - {b"\xfe.log"}))
        ftp.rename(self.arg(b"\xff.log"), self.arg(b"\xfe\xfd.log"))
        with open(os.path.join(self.home, b"\xfe\xfd.log"), "rb") as f:
            self.assertEqual(f.read(), b"FF")
        self.assertEqual(sorted(os.listdir(self.home)),
                         sorted({b"\xfe\xfd.log", b"\xef\xbf\xbd.log", b"ok-\xc3.txt"}))
        # An upload to such a name makes that name and no other.
        ftp.storbinary("STOR " + self.arg(b"new-\xe9.bin"), io.BytesIO(b"up"))
        with open(os.path.join(self.home, b"new-\xe9.bin"), "rb") as f:
            self.assertEqual(f.read(), b"up")
        ftp.quit()


if __name__ == "__main__":
    unittest.main()
