"""Folder navigation and the file and folder commands against the real daemon, with ftplib.

The account's tree:
    /          -> <tmp>/homes/alice        every right but DENY
    /pub       -> <tmp>/homes/alice/pub    (a.txt)
    /v         -> <tmp>/virt/v             virtual folder
    /v/w       -> <tmp>/elsewhere/w        virtual folder nested in /v
    /locked    -> <tmp>/homes/alice/locked special folder with DENY
"""
import ftplib
import glob
import os
import unittest

from ftpd import Daemon

PASSWORD = "s3cret"


def make_tree(d):
    acct = d.add_account("alice", PASSWORD)
    home = acct["home"]
    os.makedirs(os.path.join(home, "pub"))
    with open(os.path.join(home, "pub", "a.txt"), "w") as f:
        f.write("hello")
    rights = dict(FILE_PERMISSION_READ=1, FILE_PERMISSION_WRITE=1, FILE_PERMISSION_DELETE=1,
                  FILE_PERMISSION_RENAME=1, FOLDER_PERMISSION_LIST=1, FOLDER_PERMISSION_CREATE=1,
                  FOLDER_PERMISSION_REMOVE=1, FOLDER_PERMISSION_DENY=0, PASS_DOWN_FLAGS=1)
    virt = os.path.join(d.dir, "virt", "v")
    nested = os.path.join(d.dir, "elsewhere", "w")
    d.add_folder(acct["id"], acct["folder_id"], virt, "v", **rights)
    d.add_folder(acct["id"], acct["folder_id"], nested, "v/w", **rights)
    locked = os.path.join(home, "locked")
    d.add_folder(acct["id"], acct["folder_id"], locked, "", type_=2, FOLDER_PERMISSION_DENY=1,
                 FOLDER_PERMISSION_LIST=1, PASS_DOWN_FLAGS=1)
    return acct, virt, nested


def reply_of(call, *args):
    """The reply text of a command, also when ftplib raises it as an error."""
    try:
        return call(*args)
    except ftplib.Error as e:
        return str(e)


class _LoggedIn(unittest.TestCase):
    """One daemon per class with the tree above; each test logs in as alice."""
    server_settings = {}

    @classmethod
    def setUpClass(cls):
        def prepare(d):
            cls.xdg = os.path.join(d.dir, "xdg")
            d.env["XDG_DATA_HOME"] = cls.xdg
            cls.acct, cls.virt, cls.nested = make_tree(d)
            cls.home = cls.acct["home"]
        cls.d = Daemon.prepared(prepare, server_settings=cls.server_settings)

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def setUp(self):
        self.ftp = self.d.ftp()
        self.ftp.login("alice", PASSWORD)
        self.addCleanup(self.quit)

    def quit(self):
        try:
            self.ftp.quit()
        except (ftplib.Error, OSError, EOFError):
            self.ftp.close()


class FolderCommands(_LoggedIn):
    def test_cwd_above_the_root_stays_at_the_root(self):
        for path in ("..", "/..", "../../..", "/pub/../../..", "/../pub/../.."):
            self.ftp.cwd("/pub")
            self.assertEqual(self.ftp.sendcmd("CWD " + path), "250 Requested file action okay, completed.")
            self.assertEqual(self.ftp.pwd(), "/", path)
        self.assertEqual(reply_of(self.ftp.sendcmd, "CDUP"), "550 Requested action not taken")
        self.assertEqual(self.ftp.pwd(), "/")

    def test_cdup_out_of_a_nested_virtual_folder_lands_on_its_virtual_parent(self):
        self.ftp.cwd("/v/w")
        self.assertEqual(self.ftp.pwd(), "/v/w")
        self.assertEqual(self.ftp.sendcmd("CDUP"), "200 Command okay.")
        self.assertEqual(self.ftp.pwd(), "/v")
        # /v is the virtual folder itself: a folder made here lands in its own directory.
        self.ftp.mkd("made-in-v")
        self.assertTrue(os.path.isdir(os.path.join(self.virt, "made-in-v")))
        self.ftp.rmd("made-in-v")
        self.assertEqual(self.ftp.sendcmd("CDUP"), "200 Command okay.")
        self.assertEqual(self.ftp.pwd(), "/")

    def test_cwd_refusals(self):
        self.assertEqual(reply_of(self.ftp.sendcmd, "CWD /locked"), "550 Permission Denied, /locked")
        self.assertEqual(reply_of(self.ftp.sendcmd, "CWD /nothere/x"), "550 Permission Denied, /nothere/x")
        self.assertEqual(reply_of(self.ftp.sendcmd, "CWD /pub/missing"),
                         "550 Requested action not taken. Folder not found")
        self.assertEqual(reply_of(self.ftp.sendcmd, "CWD /pub/a.txt"),
                         "550 Requested action not taken. Folder not found")

    def test_mkd_and_rmd(self):
        self.assertEqual(self.ftp.sendcmd("MKD /pub/new"), '257 "/pub/new" created.')
        self.assertTrue(os.path.isdir(os.path.join(self.home, "pub", "new")))
        self.ftp.cwd("/pub")
        self.assertEqual(self.ftp.sendcmd("MKD rel"), '257 "/pub/rel" created.')
        self.assertTrue(os.path.isdir(os.path.join(self.home, "pub", "rel")))

        self.assertEqual(reply_of(self.ftp.sendcmd, "MKD /pub/new"), "550 File exists")
        # A parent the tree does not know grants nothing.
        self.assertEqual(reply_of(self.ftp.sendcmd, "MKD /nothere/x"), "550 Permission Denied")
        for name in (".", "..", "/pub/new/.."):
            self.assertEqual(reply_of(self.ftp.sendcmd, "MKD " + name),
                             "550 Error parsing or locating parent folder object of " + name)

        self.assertEqual(reply_of(self.ftp.sendcmd, "RMD /"), "550 Permission Denied")  # the tree's own rule
        self.assertEqual(reply_of(self.ftp.sendcmd, "RMD /pub/new/.."), "550 Error verifying proper foldername")
        self.assertTrue(os.path.isdir(os.path.join(self.home, "pub")))
        self.assertEqual(reply_of(self.ftp.sendcmd, "RMD /pub/none"), "550 Folder does not exist.")
        self.assertEqual(self.ftp.sendcmd("RMD /pub/new"), "250 Requested file action okay, completed.")
        self.assertEqual(self.ftp.sendcmd("RMD rel"), "250 Requested file action okay, completed.")
        self.assertFalse(os.path.exists(os.path.join(self.home, "pub", "new")))
        self.assertFalse(os.path.exists(os.path.join(self.home, "pub", "rel")))

    def test_dele(self):
        path = os.path.join(self.home, "pub", "gone.txt")
        with open(path, "w") as f:
            f.write("x")
        self.assertEqual(self.ftp.sendcmd("DELE /pub/gone.txt"), "250 Requested file action okay, completed.")
        self.assertFalse(os.path.exists(path))
        self.assertEqual(reply_of(self.ftp.sendcmd, "DELE /pub/gone.txt"), '450 File "gone.txt" not found')
        # Folders go only through RMD.
        os.makedirs(os.path.join(self.home, "pub", "adir"), exist_ok=True)
        self.assertEqual(reply_of(self.ftp.sendcmd, "DELE /pub/adir"), "450 Is a directory")
        self.assertTrue(os.path.isdir(os.path.join(self.home, "pub", "adir")))
        self.assertEqual(reply_of(self.ftp.sendcmd, "DELE /pub/adir/.."),
                         "450 Error parsing or locating parent folder object of /pub/adir/..")
        self.assertTrue(os.path.isdir(os.path.join(self.home, "pub")))

    def test_rename(self):
        src = os.path.join(self.home, "pub", "r1.txt")
        taken = os.path.join(self.home, "pub", "taken.txt")
        for p in (src, taken):
            with open(p, "w") as f:
                f.write(os.path.basename(p))
        self.assertEqual(self.ftp.sendcmd("RNFR /pub/r1.txt"),
                         "350 Requested file action pending further information.")
        self.assertEqual(reply_of(self.ftp.sendcmd, "RNTO /pub/taken.txt"), "553 File exists")
        with open(taken) as f:
            self.assertEqual(f.read(), "taken.txt")  # not replaced
        self.assertTrue(os.path.exists(src))

        self.assertEqual(reply_of(self.ftp.sendcmd, "RNFR /pub/none.txt"),
                         "450 Requested file action not taken. File not found")
        # ".." as the target's last name is refused, never read as the folder above.
        self.ftp.sendcmd("RNFR /pub/r1.txt")
        self.assertRegex(reply_of(self.ftp.sendcmd, "RNTO /pub/.."), r"^55[03] ")
        self.assertTrue(os.path.exists(src))
        self.assertEqual(sorted(os.listdir(self.home)), ["locked", "pub"])
        self.ftp.sendcmd("RNFR /pub/r1.txt")
        self.assertEqual(self.ftp.sendcmd("RNTO /pub/r2.txt"), "250 Requested file action okay, completed.")
        self.assertTrue(os.path.exists(os.path.join(self.home, "pub", "r2.txt")))
        # Across folders (into the virtual folder), and onto a name taken there.
        self.assertEqual(self.ftp.rename("/pub/r2.txt", "/v/r3.txt"), "250 Requested file action okay, completed.")
        self.assertTrue(os.path.exists(os.path.join(self.virt, "r3.txt")))
        with open(os.path.join(self.home, "pub", "r4.txt"), "w") as f:
            f.write("r4")
        self.ftp.sendcmd("RNFR /pub/r4.txt")
        self.assertEqual(reply_of(self.ftp.sendcmd, "RNTO /v/r3.txt"), "553 File exists")
        self.assertTrue(os.path.exists(os.path.join(self.home, "pub", "r4.txt")))

    def test_mdtm_set_and_read_back(self):
        self.assertEqual(self.ftp.sendcmd("MDTM 20200102030405 /pub/a.txt"), "213 File time modified")
        self.assertEqual(self.ftp.sendcmd("MDTM /pub/a.txt"), "213 20200102030405")
        self.assertEqual(int(os.stat(os.path.join(self.home, "pub", "a.txt")).st_mtime), 1577934245)
        self.assertEqual(reply_of(self.ftp.sendcmd, "MDTM /pub/none.txt"), "550 Requested action not taken")


class RecycleBinAndOwners(_LoggedIn):
    """DELE with the recycle bin on, and owner records of new folders."""
    server_settings = {"DELETE_TO_RECYCLEBIN": 1, "SHOW_FILE_OWNERSHIP": 1}

    @classmethod
    def tearDownClass(cls):
        # A trash outside the test folder (another volume's .Trash-<uid>) holds only our files.
        for info in cls.trash_infos():
            if not info.startswith(cls.d.dir):
                name = os.path.basename(info)[:-len(".trashinfo")]
                files = os.path.join(os.path.dirname(os.path.dirname(info)), "files", name)
                for p in (info, files):
                    try:
                        os.remove(p)
                    except OSError:
                        pass
        super().tearDownClass()

    @classmethod
    def trash_infos(cls):
        """Every .trashinfo that names a file of this test's folder."""
        found = []
        candidates = [os.path.join(cls.xdg, "Trash", "info")]
        top = cls.home
        while not os.path.ismount(top):
            top = os.path.dirname(top)
        candidates.append(os.path.join(top, ".Trash-%d" % os.getuid(), "info"))
        for folder in candidates:
            for info in glob.glob(os.path.join(folder, "*.trashinfo")):
                with open(info, encoding="utf-8", errors="replace") as f:
                    if cls.d.dir in f.read():
                        found.append(info)
        return found


    def test_dele_moves_the_file_to_the_trash(self):
        path = os.path.join(self.home, "pub", "binned.txt")
        with open(path, "w") as f:
            f.write("keep me")
        self.assertEqual(self.ftp.sendcmd("DELE /pub/binned.txt"), "250 Requested file action okay, completed.")
        self.assertFalse(os.path.exists(path))
        infos = [i for i in self.trash_infos() if "binned" in os.path.basename(i)]
        self.assertEqual(len(infos), 1, self.trash_infos())
        with open(infos[0]) as f:
            info = f.read()
        self.assertIn("[Trash Info]", info)
        self.assertIn("Path=", info)
        self.assertIn("binned.txt", info)
        self.assertIn("DeletionDate=", info)
        name = os.path.basename(infos[0])[:-len(".trashinfo")]
        kept = os.path.join(os.path.dirname(os.path.dirname(infos[0])), "files", name)
        with open(kept) as f:
            self.assertEqual(f.read(), "keep me")
        # A folder is still refused, also with the recycle bin on.
        os.makedirs(os.path.join(self.home, "pub", "adir"), exist_ok=True)
        self.assertEqual(reply_of(self.ftp.sendcmd, "DELE /pub/adir"), "450 Is a directory")
        self.assertTrue(os.path.isdir(os.path.join(self.home, "pub", "adir")))

    def test_mkd_writes_the_owner_record(self):
        self.assertEqual(self.ftp.sendcmd("MKD /pub/owned"), '257 "/pub/owned" created.')
        path = os.path.join(self.home, "pub", "owned")
        try:
            record = os.getxattr(path, "user.VIVIZ_OWNER")
        except OSError as e:
            self.skipTest("no user extended attributes here: %s" % e)
        self.assertIn(b"<FILE_INFO>", record)
        self.assertIn(b'NAME="alice"', record)
        self.assertIn(b'GROUP="none"', record)
        self.assertIn(b'IP=""', record)


if __name__ == "__main__":
    unittest.main()
