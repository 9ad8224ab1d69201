"""Listings of a folder large enough that its entries are read, queried and formatted by several
threads at once: every line is as the listing format makes it, once, in its place (name order
without regard to case, time order, both reversed, and NLST), byte for byte."""
import ftplib
import os
import time
import unittest

from ftpd import Daemon

OLD = 978321845  # 2001-01-01 04:04:05 UTC: every time shows its year
FILES = 3000
FOLDERS = 40


def entries():
    """(name, is_folder, size, mtime) of every entry: names of several lengths and cases, and
    pairs that differ only in case; every time differs."""
    out = []
    for i in range(FILES):
        prefix = ("F", "f", "file-", "File_")[i % 4]
        suffix = ("", ".a", ".txt", ".data-%d" % (i % 13))[i % 3]
        out.append(("%s%05d%s" % (prefix, (i * 7919) % 100000, suffix), False, (i * 37) % 100003, OLD + i * 3607))
    for i in range(0, FILES, 300):
        out.append(("Same%d" % i, False, i, OLD - 1000 - i))
        out.append(("same%d" % i, False, i + 1, OLD - 2000 - i))
    for i in range(FOLDERS):
        out.append(("dir %03d" % i, True, 0, OLD + 86400 * 400 + i))
    return out


def line(name, folder, size, mtime):
    kind = b"drwx------" if folder else b"-rwx------"
    date = time.strftime("%b %d  %Y", time.gmtime(mtime)).encode()
    return b"%s   1 user     group %14d %s %s" % (kind, 0 if folder else size, date, name.encode())


def name_order(e):
    # ASCII letters folded, then the exact bytes for names that differ only in case.
    return (e[0].lower().encode(), e[0].encode())


class LargeListingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Daemon(server_settings={"BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0,
                                        "LOG_CLIENT_ACTIVITY": 0})
        cls.d.env["TZ"] = "UTC"
        try:
            home = cls.d.add_account("ana", "pw", settings={"IDLE_TIMEOUT": 600})["home"]
            many = os.path.join(home, "many")
            os.makedirs(many)
            cls.entries = entries()
            for name, folder, size, mtime in cls.entries:
                path = os.path.join(many, name)
                if folder:
                    os.mkdir(path)
                else:
                    with open(path, "wb") as f:
                        f.truncate(size)
                os.utime(path, (mtime, mtime))
            cls.d.start()
        except Exception:
            cls.d.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def listing(self, command):
        ftp = ftplib.FTP(timeout=60)
        try:
            ftp.connect(self.d.host, self.d.port)
            ftp.login("ana", "pw")
            chunks = []
            ftp.retrbinary(command, chunks.append)
            ftp.quit()
            return b"".join(chunks)
        finally:
            ftp.close()

    def test_every_line_is_in_its_place(self):
        by_name = sorted(self.entries, key=name_order)
        by_time = sorted(self.entries, key=lambda e: e[3])
        cases = [
            ("LIST many", [line(*e) for e in by_name]),
            ("LIST -r many", [line(*e) for e in reversed(by_name)]),
            ("LIST -t many", [line(*e) for e in by_time]),
            ("LIST -tr many", [line(*e) for e in reversed(by_time)]),
            ("NLST many", [e[0].encode() for e in by_name]),
        ]
        for command, want in cases:
            with self.subTest(command=command):
                got = self.listing(command)
                self.assertTrue(got.endswith(b"\r\n"))
                lines = got[:-2].split(b"\r\n")
                self.assertEqual(len(lines), len(want))
                for i, (g, w) in enumerate(zip(lines, want)):
                    self.assertEqual(g, w, "line %d" % i)


if __name__ == "__main__":
    unittest.main()
