"""Listings of a folder with varied entries, byte for byte: LIST (name and time order, reversed,
masked), NLST, MLSD and STAT <path>, over UTF-8 and over the ANSI character set. The expected texts
were taken from the server before its listing code was rewritten for speed; they pin every
column's width, the order of entries, the hidden and unlisted entries and the conversions.

Two things depend on the moment of the run: the time column of an entry changed an hour ago (put
in when the test runs), and the MLSD create fact (a file's birth time, which no call sets; only
its form is checked)."""
import ftplib
import os
import re
import select
import socket
import sys
import time
import unittest

from ftpd import Daemon

OLD = 978321845  # 2001-01-01 04:04:05 UTC

# name, kind, size, mtime offset from OLD in seconds (None: an hour ago). Every time differs, so
# that the time order leaves nothing to the order of the directory.
ENTRIES = [
    ("plain.txt", "file", 12, 0),
    ("Plain.txt", "file", 5, 60),
    ("with space and  two.txt", "file", 3, 120),
    ("caf\u00e9 \u65e5\u672c.bin", "file", 7, 180),
    ("big.iso", "sparse", 5 * 2**30 + 3, 240),
    ("Zeta", "file", 1, 86400),
    ("alpha", "file", 1, -86400),
    ("tab\there", "file", 4, 300),
    (".hidden", "file", 2, 360),
    ("sub dir", "dir", 0, 420),
    ("recent.log", "file", 1234567, None),
    (b"not-utf8-\xff\xfe.bin", "file", 9, 480),  # not UTF-8: listed as its own bytes
]
# A link shows what it names; the targets lie deeper, with times of their own.
LINKS = [("link-to-file", "sub dir/inner.dat"), ("link-to-dir", "sub dir/deeper"),
         ("dangling", "missing"), ("outside", "/etc")]

# (commands before, listing command, how it is read)
CASES = [
    ([], "LIST", "data"),
    ([], "LIST -t", "data"),
    ([], "LIST -r", "data"),
    ([], "LIST -tr", "data"),
    ([], "LIST *.txt", "data"),
    ([], "LIST sub dir", "data"),
    ([], "NLST", "data"),
    ([], "MLSD", "data"),
    ([], "STAT .", "control"),
    ([], "STAT -t .", "control"),
    (["OPTS UTF8 OFF"], "LIST", "data"),
    (["OPTS UTF8 OFF"], "NLST", "data"),
]

# Each text as its lines, without their CR LF ends.
GOLDEN = {
    ((), 'LIST'): [
        b'-rwx------   1 user     group              1 Dec 31  2000 alpha',
        b'-rwx------   1 user     group     5368709123 Jan 01  2001 big.iso',
        b'-rwx------   1 user     group              7 Jan 01  2001 caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.bin',
        b'drwx------   1 user     group              0 Jan 01  2001 link-to-dir',
        b'-rwx------   1 user     group              8 Jan 01  2001 link-to-file',
        b'-rwx------   1 user     group              9 Jan 01  2001 not-utf8-\xff\xfe.bin',
        b'-rwx------   1 user     group              5 Jan 01  2001 Plain.txt',
        b'-rwx------   1 user     group             12 Jan 01  2001 plain.txt',
        b'-rwx------   1 user     group        1234567 {recent} recent.log',
        b'drwx------   1 user     group              0 Jan 01  2001 sub dir',
        b'-rwx------   1 user     group              4 Jan 01  2001 tab?here',
        b'-rwx------   1 user     group              3 Jan 01  2001 with space and  two.txt',
        b'-rwx------   1 user     group              1 Jan 02  2001 Zeta',
    ],
    ((), 'LIST -t'): [
        b'-rwx------   1 user     group              1 Dec 31  2000 alpha',
        b'-rwx------   1 user     group             12 Jan 01  2001 plain.txt',
        b'-rwx------   1 user     group              8 Jan 01  2001 link-to-file',
        b'-rwx------   1 user     group              5 Jan 01  2001 Plain.txt',
        b'drwx------   1 user     group              0 Jan 01  2001 link-to-dir',
        b'-rwx------   1 user     group              3 Jan 01  2001 with space and  two.txt',
        b'-rwx------   1 user     group              7 Jan 01  2001 caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.bin',
        b'-rwx------   1 user     group     5368709123 Jan 01  2001 big.iso',
        b'-rwx------   1 user     group              4 Jan 01  2001 tab?here',
        b'drwx------   1 user     group              0 Jan 01  2001 sub dir',
        b'-rwx------   1 user     group              9 Jan 01  2001 not-utf8-\xff\xfe.bin',
        b'-rwx------   1 user     group              1 Jan 02  2001 Zeta',
        b'-rwx------   1 user     group        1234567 {recent} recent.log',
    ],
    ((), 'LIST -r'): [
        b'-rwx------   1 user     group              1 Jan 02  2001 Zeta',
        b'-rwx------   1 user     group              3 Jan 01  2001 with space and  two.txt',
        b'-rwx------   1 user     group              4 Jan 01  2001 tab?here',
        b'drwx------   1 user     group              0 Jan 01  2001 sub dir',
        b'-rwx------   1 user     group        1234567 {recent} recent.log',
        b'-rwx------   1 user     group             12 Jan 01  2001 plain.txt',
        b'-rwx------   1 user     group              5 Jan 01  2001 Plain.txt',
        b'-rwx------   1 user     group              9 Jan 01  2001 not-utf8-\xff\xfe.bin',
        b'-rwx------   1 user     group              8 Jan 01  2001 link-to-file',
        b'drwx------   1 user     group              0 Jan 01  2001 link-to-dir',
        b'-rwx------   1 user     group              7 Jan 01  2001 caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.bin',
        b'-rwx------   1 user     group     5368709123 Jan 01  2001 big.iso',
        b'-rwx------   1 user     group              1 Dec 31  2000 alpha',
    ],
    ((), 'LIST -tr'): [
        b'-rwx------   1 user     group        1234567 {recent} recent.log',
        b'-rwx------   1 user     group              1 Jan 02  2001 Zeta',
        b'-rwx------   1 user     group              9 Jan 01  2001 not-utf8-\xff\xfe.bin',
        b'drwx------   1 user     group              0 Jan 01  2001 sub dir',
        b'-rwx------   1 user     group              4 Jan 01  2001 tab?here',
        b'-rwx------   1 user     group     5368709123 Jan 01  2001 big.iso',
        b'-rwx------   1 user     group              7 Jan 01  2001 caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.bin',
        b'-rwx------   1 user     group              3 Jan 01  2001 with space and  two.txt',
        b'drwx------   1 user     group              0 Jan 01  2001 link-to-dir',
        b'-rwx------   1 user     group              5 Jan 01  2001 Plain.txt',
        b'-rwx------   1 user     group              8 Jan 01  2001 link-to-file',
        b'-rwx------   1 user     group             12 Jan 01  2001 plain.txt',
        b'-rwx------   1 user     group              1 Dec 31  2000 alpha',
    ],
    ((), 'LIST *.txt'): [
        b'-rwx------   1 user     group              5 Jan 01  2001 Plain.txt',
        b'-rwx------   1 user     group             12 Jan 01  2001 plain.txt',
        b'-rwx------   1 user     group              3 Jan 01  2001 with space and  two.txt',
    ],
    ((), 'LIST sub dir'): [
        b'drwx------   1 user     group              0 Jan 01  2001 deeper',
        b'-rwx------   1 user     group              8 Jan 01  2001 inner.dat',
    ],
    ((), 'NLST'): [
        b'alpha',
        b'big.iso',
        b'caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.bin',
        b'link-to-dir',
        b'link-to-file',
        b'not-utf8-\xff\xfe.bin',
        b'Plain.txt',
        b'plain.txt',
        b'recent.log',
        b'sub dir',
        b'tab?here',
        b'with space and  two.txt',
        b'Zeta',
    ],
    ((), 'MLSD'): [
        b'type=file;create=<birth>;modify=20001231040405;size=1;perm=fadrw; alpha',
        b'type=file;create=<birth>;modify=20010101040805;size=5368709123;perm=fadrw; big.iso',
        b'type=file;create=<birth>;modify=20010101040705;size=7;perm=fadrw; caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.bin',
        b'type=dir;create=<birth>;modify=20010101040535;perm=fcdle; link-to-dir',
        b'type=file;create=<birth>;modify=20010101040435;size=8;perm=fadrw; link-to-file',
        b'type=file;create=<birth>;modify=20010101041205;size=9;perm=fadrw; not-utf8-\xff\xfe.bin',
        b'type=file;create=<birth>;modify=20010101040505;size=5;perm=fadrw; Plain.txt',
        b'type=file;create=<birth>;modify=20010101040405;size=12;perm=fadrw; plain.txt',
        b'type=file;create=<birth>;modify={recent_mlsd};size=1234567;perm=fadrw; recent.log',
        b'type=dir;create=<birth>;modify=20010101041105;perm=fcdle; sub dir',
        b'type=file;create=<birth>;modify=20010101040905;size=4;perm=fadrw; tab?here',
        b'type=file;create=<birth>;modify=20010101040605;size=3;perm=fadrw; with space and  two.txt',
        b'type=file;create=<birth>;modify=20010102040405;size=1;perm=fadrw; Zeta',
    ],
    ((), 'STAT .'): [
        b'212-Directory Status',
        b'-rwx------   1 user     group              1 Dec 31  2000 alpha',
        b'-rwx------   1 user     group     5368709123 Jan 01  2001 big.iso',
        b'-rwx------   1 user     group              7 Jan 01  2001 caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.bin',
        b'drwx------   1 user     group              0 Jan 01  2001 link-to-dir',
        b'-rwx------   1 user     group              8 Jan 01  2001 link-to-file',
        b'-rwx------   1 user     group              9 Jan 01  2001 not-utf8-\xff\xfe.bin',
        b'-rwx------   1 user     group              5 Jan 01  2001 Plain.txt',
        b'-rwx------   1 user     group             12 Jan 01  2001 plain.txt',
        b'-rwx------   1 user     group        1234567 {recent} recent.log',
        b'drwx------   1 user     group              0 Jan 01  2001 sub dir',
        b'-rwx------   1 user     group              4 Jan 01  2001 tab?here',
        b'-rwx------   1 user     group              3 Jan 01  2001 with space and  two.txt',
        b'-rwx------   1 user     group              1 Jan 02  2001 Zeta',
        b'212 End of directory status',
    ],
    ((), 'STAT -t .'): [
        b'212-Directory Status',
        b'-rwx------   1 user     group              1 Dec 31  2000 alpha',
        b'-rwx------   1 user     group             12 Jan 01  2001 plain.txt',
        b'-rwx------   1 user     group              8 Jan 01  2001 link-to-file',
        b'-rwx------   1 user     group              5 Jan 01  2001 Plain.txt',
        b'drwx------   1 user     group              0 Jan 01  2001 link-to-dir',
        b'-rwx------   1 user     group              3 Jan 01  2001 with space and  two.txt',
        b'-rwx------   1 user     group              7 Jan 01  2001 caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.bin',
        b'-rwx------   1 user     group     5368709123 Jan 01  2001 big.iso',
        b'-rwx------   1 user     group              4 Jan 01  2001 tab?here',
        b'drwx------   1 user     group              0 Jan 01  2001 sub dir',
        b'-rwx------   1 user     group              9 Jan 01  2001 not-utf8-\xff\xfe.bin',
        b'-rwx------   1 user     group              1 Jan 02  2001 Zeta',
        b'-rwx------   1 user     group        1234567 {recent} recent.log',
        b'212 End of directory status',
    ],
    (('OPTS UTF8 OFF',), 'LIST'): [
        b'-rwx------   1 user     group              1 Dec 31  2000 alpha',
        b'-rwx------   1 user     group     5368709123 Jan 01  2001 big.iso',
        b'-rwx------   1 user     group              7 Jan 01  2001 caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.bin',
        b'drwx------   1 user     group              0 Jan 01  2001 link-to-dir',
        b'-rwx------   1 user     group              8 Jan 01  2001 link-to-file',
        b'-rwx------   1 user     group              9 Jan 01  2001 not-utf8-\xff\xfe.bin',
        b'-rwx------   1 user     group              5 Jan 01  2001 Plain.txt',
        b'-rwx------   1 user     group             12 Jan 01  2001 plain.txt',
        b'-rwx------   1 user     group        1234567 {recent} recent.log',
        b'drwx------   1 user     group              0 Jan 01  2001 sub dir',
        b'-rwx------   1 user     group              4 Jan 01  2001 tab?here',
        b'-rwx------   1 user     group              3 Jan 01  2001 with space and  two.txt',
        b'-rwx------   1 user     group              1 Jan 02  2001 Zeta',
    ],
    (('OPTS UTF8 OFF',), 'NLST'): [
        b'alpha',
        b'big.iso',
        b'caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.bin',
        b'link-to-dir',
        b'link-to-file',
        b'not-utf8-\xff\xfe.bin',
        b'Plain.txt',
        b'plain.txt',
        b'recent.log',
        b'sub dir',
        b'tab?here',
        b'with space and  two.txt',
        b'Zeta',
    ],
}


def populate(home, recent):
    for name, kind, size, offset in ENTRIES:
        path = os.path.join(os.fsencode(home), os.fsencode(name))
        if kind == "dir":
            os.mkdir(path)
            with open(os.path.join(path, b"inner.dat"), "wb") as f:
                f.write(b"12345678")
            os.utime(os.path.join(path, b"inner.dat"), (OLD + 30, OLD + 30))
            os.mkdir(os.path.join(path, b"deeper"))
            os.utime(os.path.join(path, b"deeper"), (OLD + 90, OLD + 90))
        else:
            with open(path, "wb") as f:
                if kind == "sparse":
                    f.truncate(size)
                else:
                    f.write(b"x" * size)
        t = recent if offset is None else OLD + offset
        os.utime(path, (t, t))
    for name, target in LINKS:
        os.symlink(target, os.path.join(home, name))


def expected(text, recent):
    tm = time.gmtime(recent)
    return (text.replace(b"{recent}", time.strftime("%b %d %H:%M", tm).encode())
                .replace(b"{recent_mlsd}", time.strftime("%Y%m%d%H%M%S", tm).encode()))


class ListingGoldenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.recent = int(time.time()) - 3600
        cls.d = Daemon(server_settings={"BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0})
        cls.d.env["TZ"] = "UTC"
        try:
            populate(cls.d.add_account("ana", "pw")["home"], cls.recent)
            cls.d.start()
        except Exception:
            cls.d.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def listing(self, before, command, channel):
        # latin-1 both ways: the bytes on the wire come through as they are.
        ftp = ftplib.FTP(encoding="latin-1", timeout=30)
        try:
            ftp.connect(self.d.host, self.d.port)
            ftp.login("ana", "pw")
            for c in before:
                ftp.sendcmd(c)
            if channel == "control":
                # The reply as it came, line ends and all, read from the socket itself.
                ftp.putcmd(command)
                raw = b""
                while not re.search(rb"(^|\r\n)212 [^\r\n]*\r\n$", raw):
                    got = ftp.sock.recv(65536)
                    self.assertTrue(got, "the connection ended inside the reply")
                    raw += got
                ftp.quit()
                return raw
            chunks = []
            ftp.retrbinary(command, chunks.append)
            ftp.quit()
            return b"".join(chunks)
        finally:
            ftp.close()

    def normalised(self, text):
        # The create fact is the file's birth time: only its form is fixed.
        return re.sub(rb"create=\d{14};", b"create=<birth>;", text)

    def test_every_listing_is_byte_for_byte_as_before(self):
        for before, command, channel in CASES:
            with self.subTest(before=before, command=command):
                got = self.normalised(self.listing(before, command, channel))
                want = [expected(ln, self.recent) for ln in GOLDEN[(tuple(before), command)]]
                self.assertTrue(got.endswith(b"\r\n"), got)
                self.assertEqual(got[:-2].split(b"\r\n"), want)

    def capture(self):
        # Prints the texts in the form GOLDEN holds them (for when a format changes on purpose).
        tm = time.gmtime(self.recent)
        for before, command, channel in CASES:
            got = self.normalised(self.listing(before, command, channel))
            got = got.replace(time.strftime("%b %d %H:%M", tm).encode(), b"{recent}")
            got = got.replace(time.strftime("%Y%m%d%H%M%S", tm).encode(), b"{recent_mlsd}")
            print("    %r: [" % ((tuple(before), command),))
            for ln in got[:-2].split(b"\r\n"):
                print("        %r," % ln)
            print("    ],")


class ListingOffIoThreadsTest(unittest.TestCase):
    """Listings of a large folder are built away from the threads that serve the connections:
    while more of them are being built than there are such threads, another session is still
    answered, before any of the listings is ready."""
    FILES = 80000
    LISTINGS = 12  # more than the daemon has I/O threads

    @classmethod
    def setUpClass(cls):
        cls.d = Daemon(server_settings={"BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0,
                                        "LOG_CLIENT_ACTIVITY": 0})
        try:
            home = cls.d.add_account("ana", "pw", settings={"IDLE_TIMEOUT": 600, "MAX_LOGINS": 1000})["home"]
            many = os.path.join(home, "many")
            os.makedirs(many)
            for i in range(cls.FILES):
                os.close(os.open(os.path.join(many, "f%06d" % i), os.O_CREAT | os.O_WRONLY, 0o644))
            cls.d.start()
        except Exception:
            cls.d.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def login(self):
        ftp = self.d.ftp(timeout=120)
        self.addCleanup(ftp.close)
        ftp.login("ana", "pw")
        return ftp

    def test_other_sessions_are_answered_while_listings_are_built(self):
        listers = [self.login() for _ in range(self.LISTINGS)]
        other = self.login()
        data = []
        for ftp in listers:
            host, port = ftplib.parse227(ftp.sendcmd("PASV"))
            data.append(socket.create_connection((host, port), timeout=120))
            self.addCleanup(data[-1].close)
        for ftp in listers:
            ftp.putcmd("LIST many")
        self.assertTrue(other.sendcmd("NOOP").startswith("200"))
        ready = select.select([ftp.sock for ftp in listers], [], [], 0)[0]
        self.assertEqual(ready, [], "a listing was answered before the other session")
        for ftp, conn in zip(listers, data):
            self.assertTrue(ftp.getresp().startswith("150"))
            received = bytearray()
            while True:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    break
                received += chunk
            conn.close()
            self.assertTrue(ftp.voidresp().startswith("226"))
            self.assertEqual(received.count(b"\r\n"), self.FILES)
        # A command sent behind a listing is taken after it: during its transfer, where PWD
        # has no place, or, when the machine is slow to take it, once the transfer has ended.
        ftp = listers[0]
        host, port = ftplib.parse227(ftp.sendcmd("PASV"))
        conn = socket.create_connection((host, port), timeout=120)
        self.addCleanup(conn.close)
        ftp.sock.sendall(b"NLST many\r\nPWD\r\n")
        self.assertTrue(ftp.getline().startswith("150"))
        while conn.recv(1 << 20):
            pass
        conn.close()
        replies = sorted(ftp.getline()[:3] for _ in range(2))
        self.assertIn(replies, (["226", "503"], ["226", "257"]))


if __name__ == "__main__":
    if sys.argv[1:] == ["--capture"]:
        ListingGoldenTest.setUpClass()
        try:
            ListingGoldenTest("capture").capture()
        finally:
            ListingGoldenTest.tearDownClass()
    else:
        unittest.main()
