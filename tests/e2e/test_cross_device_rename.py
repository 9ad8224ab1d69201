"""RNFR/RNTO between folders on two file systems, with ftplib: the account's home on the disk of
the temporary folder, and a small tmpfs mounted by the test at <home>/mnt (the test runs as root).
"""
import ftplib
import os
import subprocess
import unittest

from ftpd import Daemon

PASSWORD = "pw"
DONE = "250 Requested file action okay, completed."
TMPFS_BYTES = 1024 * 1024


def reply_of(call, *args):
    try:
        return call(*args)
    except ftplib.Error as e:
        return str(e)


class CrossDeviceRename(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mnt = None

        def prepare(d):
            cls.home = d.add_account("alice", PASSWORD)["home"]
            mnt = os.path.join(cls.home, "mnt")
            os.makedirs(mnt)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0777" % TMPFS_BYTES, "tmpfs", mnt],
                           check=True, timeout=30)
            cls.mnt = mnt
        try:
            cls.d = Daemon.prepared(prepare)
        except Exception:
            cls.unmount()
            raise
        assert os.stat(cls.home).st_dev != os.stat(cls.mnt).st_dev

    @classmethod
    def unmount(cls):
        if cls.mnt:
            subprocess.run(["umount", cls.mnt], check=True, timeout=30)
            cls.mnt = None

    @classmethod
    def tearDownClass(cls):
        # Unmounted first: removing the daemon's folders must not reach into the mount.
        try:
            cls.unmount()
        finally:
            cls.d.close()

    def setUp(self):
        self.ftp = self.d.ftp()
        self.ftp.login("alice", PASSWORD)
        self.addCleanup(self.ftp.close)

    def write(self, rel, data):
        path = os.path.join(self.home, rel)
        with open(path, "wb") as f:
            f.write(data)
        self.addCleanup(lambda: os.path.exists(path) and os.unlink(path))
        return path

    def read(self, rel):
        with open(os.path.join(self.home, rel), "rb") as f:
            return f.read()

    def test_a_file_moves_to_the_other_file_system_and_back(self):
        data = bytes(range(256)) * 1000
        src = self.write("a.bin", data)
        os.utime(src, (1500000000, 1500000000))
        self.addCleanup(lambda: [os.unlink(p) for p in (os.path.join(self.mnt, "b.bin"),
                                                         os.path.join(self.home, "c.bin")) if os.path.exists(p)])
        self.assertEqual(self.ftp.rename("/a.bin", "/mnt/b.bin"), DONE)
        self.assertFalse(os.path.exists(src))
        self.assertEqual(self.read("mnt/b.bin"), data)
        self.assertEqual(self.ftp.sendcmd("MDTM /mnt/b.bin"), "213 20170714024000")
        # Back again, by a relative target from inside the mounted folder.
        self.ftp.cwd("/mnt")
        self.assertEqual(self.ftp.rename("b.bin", "/c.bin"), DONE)
        self.assertFalse(os.path.exists(os.path.join(self.mnt, "b.bin")))
        self.assertEqual(self.read("c.bin"), data)

    def test_refusals_leave_both_sides_as_they_were(self):
        self.write("keep.txt", b"source")
        self.write("mnt/keep.txt", b"target")
        self.ftp.sendcmd("RNFR /keep.txt")
        self.assertEqual(reply_of(self.ftp.sendcmd, "RNTO /mnt/keep.txt"), "553 File exists")
        self.assertEqual(self.read("keep.txt"), b"source")
        self.assertEqual(self.read("mnt/keep.txt"), b"target")

        # A file larger than the other file system holds: no partial copy stays behind.
        big = self.write("big.bin", b"z" * (2 * TMPFS_BYTES))
        self.ftp.sendcmd("RNFR /big.bin")
        self.assertEqual(reply_of(self.ftp.sendcmd, "RNTO /mnt/big.bin"), "553 No space left on device")
        self.assertEqual(os.path.getsize(big), 2 * TMPFS_BYTES)
        self.assertEqual(sorted(os.listdir(self.mnt)), ["keep.txt"])

    def test_a_folder_is_not_copied_across(self):
        folder = os.path.join(self.home, "dir")
        os.makedirs(folder)
        self.addCleanup(lambda: os.path.isdir(folder) and os.rmdir(folder))
        self.ftp.sendcmd("RNFR /dir")
        self.assertEqual(reply_of(self.ftp.sendcmd, "RNTO /mnt/dir"), "553 Invalid cross-device link")
        self.assertTrue(os.path.isdir(folder))
        self.assertFalse(os.path.exists(os.path.join(self.mnt, "dir")))


if __name__ == "__main__":
    unittest.main()
