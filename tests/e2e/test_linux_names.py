"""Names that other systems reserve are ordinary names on this server, with ftplib."""
import ftplib
import io
import os
import unittest

from ftpd import Daemon

PASSWORD = "pw"


def reply_of(call, *args):
    try:
        return call(*args)
    except ftplib.Error as e:
        return str(e)


class _Session(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def prepare(d):
            cls.home = d.add_account("alice", PASSWORD)["home"]
            os.makedirs(os.path.join(cls.home, "pub"))
        cls.d = Daemon.prepared(prepare)

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def setUp(self):
        self.ftp = self.d.ftp()
        self.ftp.login("alice", PASSWORD)
        self.addCleanup(self.ftp.close)


class DeviceNames(_Session):
    # Device names of another system, and characters that only that system forbids in a name.
    NAMES = ("con", "aux", "NUL", "prn", "com1", "lpt1", "con.txt", "a:b", "x<y>z", "p|q")

    def test_folders_and_files_of_such_names_are_reached(self):
        for name in self.NAMES:
            with self.subTest(name=name):
                self.assertEqual(self.ftp.mkd("/pub/" + name), "/pub/" + name)
                self.assertTrue(os.path.isdir(os.path.join(self.home, "pub", name)))
                self.ftp.cwd("/pub/" + name)
                self.assertEqual(self.ftp.pwd(), "/pub/" + name)
                self.ftp.cwd("/pub")
                self.ftp.cwd(name)  # relative, too
                self.assertEqual(self.ftp.pwd(), "/pub/" + name)
                # A file of the same kind of name inside it, up and down again.
                self.ftp.storbinary("STOR con", io.BytesIO(name.encode() * 3))
                with open(os.path.join(self.home, "pub", name, "con"), "rb") as f:
                    self.assertEqual(f.read(), name.encode() * 3)
                got = io.BytesIO()
                self.ftp.retrbinary("RETR /pub/%s/con" % name, got.write)
                self.assertEqual(got.getvalue(), name.encode() * 3)
                self.assertEqual(self.ftp.size("con"), 3 * len(name))
                self.assertIn("con", self.ftp.nlst())
                self.ftp.delete("con")
                self.ftp.cwd("/")
                self.ftp.rmd("/pub/" + name)
                self.assertFalse(os.path.exists(os.path.join(self.home, "pub", name)))

    def test_cwd_to_a_missing_device_name_fails_instead_of_landing_in_the_parent(self):
        self.ftp.cwd("/pub")
        self.assertEqual(reply_of(self.ftp.sendcmd, "CWD aux"), "550 Requested action not taken. Folder not found")
        self.assertEqual(self.ftp.pwd(), "/pub")
        self.assertEqual(reply_of(self.ftp.sendcmd, "CWD /pub/con"), "550 Requested action not taken. Folder not found")
        self.assertEqual(self.ftp.pwd(), "/pub")


class QuotesInPaths(_Session):
    def test_a_quote_in_a_created_or_current_path_is_doubled(self):
        for name in ('a"b', '"lead', 'trail"', 'two""quotes'):
            with self.subTest(name=name):
                path = "/pub/" + name
                doubled = path.replace('"', '""')
                self.assertEqual(self.ftp.sendcmd("MKD " + path), '257 "%s" created.' % doubled)
                self.assertTrue(os.path.isdir(os.path.join(self.home, "pub", name)))
                self.ftp.cwd(path)
                self.assertEqual(self.ftp.sendcmd("PWD"), '257 "%s" is the current directory' % doubled)
                # ftplib reads the name back whole from both replies.
                self.assertEqual(self.ftp.pwd(), path)
                self.ftp.cwd("/")
                self.ftp.rmd(path)
                self.assertEqual(self.ftp.mkd(path), path)
                self.ftp.rmd(path)


if __name__ == "__main__":
    unittest.main()
