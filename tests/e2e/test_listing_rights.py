"""The LIST right of the folder a listing shows, for masks and file names too, with ftplib.

    /          -> <home>            every right
    /pub       -> <home>/pub        (a.txt, b.log)
    /nolist    -> <home>/nolist     special folder: LIST off, not passed down (secret.txt, inner/)
"""
import ftplib
import os
import unittest

from ftpd import Daemon

PASSWORD = "pw"
DENIED = "550 Permission Denied"


def reply_of(call, *args):
    try:
        return call(*args)
    except ftplib.Error as e:
        return str(e)


class ListingRights(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def prepare(d):
            acct = d.add_account("alice", PASSWORD)
            home = acct["home"]
            for rel in ("pub/a.txt", "pub/b.log", "nolist/secret.txt", "nolist/inner/deep.txt"):
                os.makedirs(os.path.dirname(os.path.join(home, rel)), exist_ok=True)
                with open(os.path.join(home, rel), "w") as f:
                    f.write("data")
            d.add_folder(acct["id"], acct["folder_id"], os.path.join(home, "nolist"), "", type_=2,
                         FILE_PERMISSION_READ=1, FOLDER_PERMISSION_LIST=0, FOLDER_PERMISSION_DENY=0,
                         PASS_DOWN_FLAGS=0)
        cls.d = Daemon.prepared(prepare)

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def setUp(self):
        self.ftp = self.d.ftp()
        self.ftp.login("alice", PASSWORD)
        self.addCleanup(self.ftp.close)

    def listing(self, command):
        """The lines of a listing, or the refusal's text."""
        lines = []
        try:
            self.ftp.retrlines(command, lines.append)
        except ftplib.Error as e:
            return str(e)
        return lines

    def test_masks_and_names_inside_an_unlistable_folder_are_refused(self):
        for arg in ("/nolist", "/nolist/", "/nolist/*", "/nolist/*.*", "/nolist/*.txt", "/nolist/secret.txt",
                    "/nolist/secret*", "\\nolist\\*", "/pub/../nolist/*"):
            for verb in ("LIST", "NLST", "MLSD"):
                with self.subTest(command=verb + " " + arg):
                    self.assertEqual(self.listing("%s %s" % (verb, arg)), DENIED)
            with self.subTest(command="STAT " + arg):
                self.assertEqual(reply_of(self.ftp.sendcmd, "STAT " + arg), DENIED)
        # From inside the folder, with relative masks.
        self.ftp.cwd("/nolist")
        for command in ("NLST", "NLST *", "LIST *.txt", "NLST secret.txt"):
            with self.subTest(command=command, cwd="/nolist"):
                self.assertEqual(self.listing(command), DENIED)
        self.assertEqual(reply_of(self.ftp.sendcmd, "STAT *"), DENIED)
        # The file itself is still readable: only listing is off.
        self.assertEqual(self.ftp.size("secret.txt"), 4)

    def test_masks_in_listable_folders_still_list(self):
        self.assertEqual(sorted(self.listing("NLST /pub/*")), ["a.txt", "b.log"])
        self.assertEqual(self.listing("NLST /pub/*.txt"), ["a.txt"])
        self.assertEqual(len(self.listing("LIST /pub/a.txt")), 1)
        self.assertTrue(self.ftp.sendcmd("STAT /pub/*.log").startswith("212-"))
        self.ftp.cwd("/pub")
        self.assertEqual(sorted(self.listing("NLST *")), ["a.txt", "b.log"])
        # A folder below the unlistable one is not covered by it: its right is not passed down.
        self.assertEqual(self.listing("NLST /nolist/inner/*"), ["deep.txt"])
        # The root lists, and shows the unlistable folder by name.
        self.assertIn("nolist", self.listing("NLST /"))


if __name__ == "__main__":
    unittest.main()
