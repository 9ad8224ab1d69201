"""Symbolic links in an account's folders, against the real daemon with ftplib.

A file swapped for a link between a transfer command and its data connection never moves a byte
outside the folders, and a link takes no rights from where it sits: it is followed only inside
its own folder.

The account's tree:
    /          -> <tmp>/homes/alice          every right but DENY
    /denied    -> <tmp>/homes/alice/denied   special folder with DENY
    /noread    -> <tmp>/homes/alice/noread   special folder without READ
    /ro        -> <tmp>/ro                   virtual folder: READ and LIST only
and outside the tree <tmp>/outside with a secret.
"""
import ftplib
import os
import socket
import unittest

from ftpd import Daemon

PASSWORD = "s3cret"
SECRET = b"SECRET-BYTES-OUTSIDE"
INSIDE = b"inside-bytes"
ROUNDS = 50

ALL_RIGHTS = dict(FILE_PERMISSION_READ=1, FILE_PERMISSION_WRITE=1, FILE_PERMISSION_APPEND=1,
                  FILE_PERMISSION_DELETE=1, FILE_PERMISSION_RENAME=1, FOLDER_PERMISSION_LIST=1,
                  FOLDER_PERMISSION_CREATE=1, FOLDER_PERMISSION_REMOVE=1, FOLDER_PERMISSION_DENY=0,
                  PASS_DOWN_FLAGS=1)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def replace_with_link(path, target):
    """Puts a link to `target` in the place of `path` in one step."""
    tmp = path + ".swap"
    os.symlink(target, tmp)
    os.replace(tmp, path)


def replace_with_file(path, data):
    tmp = path + ".swap"
    write(tmp, data)
    os.replace(tmp, path)


def reply_of(call, *args):
    """The reply text of a command, also when ftplib raises it as an error."""
    try:
        return call(*args)
    except ftplib.Error as e:
        return str(e)


class _Tree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def prepare(d):
            acct = d.add_account("alice", PASSWORD)
            cls.home = home = acct["home"]
            cls.outside = os.path.join(d.dir, "outside")
            write(os.path.join(cls.outside, "secret.txt"), SECRET)
            write(os.path.join(home, "pub", "a.txt"), b"hello")
            write(os.path.join(home, "noread", "f.txt"), b"unreadable")
            cls.ro = os.path.join(d.dir, "ro")
            write(os.path.join(cls.ro, "file.txt"), b"read-only")
            d.add_folder(acct["id"], acct["folder_id"], os.path.join(home, "denied"), "", type_=2,
                         FOLDER_PERMISSION_DENY=1, FOLDER_PERMISSION_LIST=1, FILE_PERMISSION_READ=1,
                         PASS_DOWN_FLAGS=1)
            d.add_folder(acct["id"], acct["folder_id"], os.path.join(home, "noread"), "", type_=2,
                         FILE_PERMISSION_READ=0, FILE_PERMISSION_DELETE=0, FOLDER_PERMISSION_LIST=1,
                         PASS_DOWN_FLAGS=1)
            d.add_folder(acct["id"], acct["folder_id"], cls.ro, "ro", FILE_PERMISSION_READ=1,
                         FOLDER_PERMISSION_LIST=1, PASS_DOWN_FLAGS=1)
            write(os.path.join(home, "denied", "hidden.txt"), b"denied")
            cls.prepare_links(home)
        cls.d = Daemon.prepared(prepare)

    @classmethod
    def prepare_links(cls, home):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def setUp(self):
        self.ftp = self.d.ftp(timeout=20)
        self.ftp.login("alice", PASSWORD)
        self.ftp.voidcmd("TYPE I")
        self.addCleanup(self.quit)

    def quit(self):
        try:
            self.ftp.quit()
        except (ftplib.Error, OSError, EOFError):
            self.ftp.close()


class LinkSwappedAfterTheCheck(_Tree):
    """The file is checked when the command comes; a test thread of control (this one) swaps it
    for a link to a file outside before the data connection opens."""

    def start(self, command):
        """PASV, the command and its 150; answers the address to connect the data connection to."""
        host, port = ftplib.parse227(self.ftp.sendcmd("PASV"))
        self.ftp.putcmd(command)
        self.assertTrue(self.ftp.getresp().startswith("150"))
        return host, port

    def finish(self):
        """The final reply of the transfer (226 or a refusal)."""
        try:
            return self.ftp.getresp()
        except ftplib.Error as e:
            return str(e)

    def test_download_never_sends_a_byte_from_outside(self):
        name = os.path.join(self.home, "swap-get.txt")
        secret = os.path.join(self.outside, "secret.txt")
        delivered = []
        for _ in range(ROUNDS):
            replace_with_file(name, INSIDE)
            address = self.start("RETR swap-get.txt")
            replace_with_link(name, secret)
            data = b""
            with socket.create_connection(address, timeout=20) as s:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            self.finish()
            delivered.append(data)
            self.assertNotIn(b"SECRET", data)
        self.assertEqual(read(secret), SECRET)
        # A link to a file of the folder itself still serves it.
        replace_with_link(name, os.path.join(self.home, "pub", "a.txt"))
        address = self.start("RETR swap-get.txt")
        with socket.create_connection(address, timeout=20) as s:
            data = s.makefile("rb").read()
        self.assertTrue(self.finish().startswith("226"))
        self.assertEqual(data, b"hello")

    def test_upload_never_writes_outside(self):
        name = os.path.join(self.home, "swap-put.txt")
        target = os.path.join(self.outside, "target.txt")
        write(target, b"untouched")
        for i in range(ROUNDS):
            replace_with_file(name, INSIDE)
            address = self.start("STOR swap-put.txt")
            # An existing file outside, and a missing one that a write through the link would make.
            fresh = os.path.join(self.outside, "made-%d.txt" % i)
            replace_with_link(name, target if i % 2 == 0 else fresh)
            with socket.create_connection(address, timeout=20) as s:
                s.sendall(b"PAYLOAD-%d" % i)
            self.finish()
            self.assertEqual(read(target), b"untouched")
            self.assertFalse(os.path.exists(fresh))
        self.assertEqual(sorted(os.listdir(self.outside)), ["secret.txt", "target.txt"])
        # Without a swap the upload lands in its place.
        replace_with_file(name, INSIDE)
        address = self.start("STOR swap-put.txt")
        with socket.create_connection(address, timeout=20) as s:
            s.sendall(b"NEW")
        self.assertTrue(self.finish().startswith("226"))
        self.assertEqual(read(name), b"NEW")


class LinksKeepTheRightsOfTheirTargets(_Tree):
    @classmethod
    def prepare_links(cls, home):
        os.symlink(os.path.join(home, "denied"), os.path.join(home, "to-denied"))
        os.symlink(cls.ro, os.path.join(home, "to-ro"))
        os.symlink(os.path.join(home, "noread", "f.txt"), os.path.join(home, "to-noread.txt"))
        os.symlink("noread", os.path.join(home, "to-noread"))
        os.symlink(os.path.join(home, "pub"), os.path.join(home, "near"))
        os.symlink("pub/a.txt", os.path.join(home, "near.txt"))

    def refused(self, *command):
        reply = reply_of(self.ftp.sendcmd, " ".join(command))
        self.assertRegex(reply, r"^[45]\d\d ", " ".join(command))
        return reply

    def test_a_link_into_a_denied_folder_is_not_entered(self):
        self.refused("CWD", "/to-denied")
        self.refused("CWD", "to-denied")
        self.refused("SIZE", "/to-denied/hidden.txt")
        self.refused("RETR", "/to-denied/hidden.txt")
        self.assertEqual(self.ftp.pwd(), "/")
        # The folder itself refuses entering, as the link must.
        self.refused("CWD", "/denied")

    def test_a_link_into_a_read_only_folder_changes_nothing(self):
        self.refused("CWD", "/to-ro")
        self.refused("DELE", "/to-ro/file.txt")
        self.refused("MKD", "/to-ro/newdir")
        self.refused("RNFR", "/to-ro/file.txt")
        self.assertTrue(os.path.exists(os.path.join(self.ro, "file.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.ro, "newdir")))
        # The folder itself refuses the same.
        self.refused("DELE", "/ro/file.txt")
        self.refused("MKD", "/ro/newdir")

    def test_a_link_into_a_folder_without_read_gives_no_size(self):
        for path in ("/to-noread.txt", "/to-noread/f.txt", "/noread/f.txt"):
            self.refused("SIZE", path)
            self.refused("MDTM", path)
            self.refused("RETR", path)

    def test_a_link_inside_its_own_folder_still_works(self):
        self.assertTrue(self.ftp.sendcmd("CWD /near").startswith("250"))
        self.assertEqual(self.ftp.sendcmd("SIZE a.txt"), "213 5")
        self.ftp.cwd("/")
        self.assertEqual(self.ftp.sendcmd("SIZE /near.txt"), "213 5")
        chunks = []
        self.ftp.retrbinary("RETR /near/a.txt", chunks.append)
        self.assertEqual(b"".join(chunks), b"hello")
        self.assertIn("near", self.ftp.nlst("/"))
        self.assertNotIn("to-ro", self.ftp.nlst("/"))


if __name__ == "__main__":
    unittest.main()
