"""One writer per file: while an upload writes a file, a second upload of it (STOR, APPE, or a
STOR resumed with REST) is refused with 451 and booked as failed, the file's name can be neither
deleted nor renamed, and downloads of it are served. Real sessions on loopback against the
daemon, the writers started at once."""
import ftplib
import os
import queue
import threading
import unittest

from ftpd import Daemon, quit_quietly, reply, reply_of

SIZE = 4 * 1024 * 1024
BUSY = "Device or resource busy"


def send_quietly(sock, data):
    """A refused upload's connection is closed under the sender."""
    try:
        sock.sendall(data)
    except OSError:
        pass


def store(ftp, line, data, rest=None):
    """One upload to its end reply, whether or not the server took its bytes."""
    try:
        sock = ftp.transfercmd(line, rest=rest)
    except ftplib.Error as e:
        return str(e)
    with sock:
        send_quietly(sock, data)
    return reply_of(ftp)


class UploadSharingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def prepare(d):
            cls.account = d.add_account("writer", "secret", account={"LOG_FILE_TRANSFERS": 1})
        cls.d = Daemon.prepared(prepare)

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def session(self):
        ftp = self.d.ftp(timeout=60)
        ftp.login("writer", "secret")
        self.addCleanup(quit_quietly, ftp)
        return ftp

    def path(self, name):
        return os.path.join(self.account["home"], name)

    def booked(self, name):
        rows = self.d.sql("SELECT FILENAME, SUCCEEDED FROM TRANSFERLOGS WHERE ACCOUNT_ID = ? ORDER BY ID",
                          (self.account["id"],))
        return [int(r[1]) for r in rows if os.path.basename(r[0]) == name]

    def wait_booked(self, name, count):
        self.d.wait_for(lambda: len(self.booked(name)) >= count, timeout=60, what="the TRANSFERLOGS rows")
        return self.booked(name)

    def race(self, commands, name):
        """Two sessions upload `name` at once, each holding its data connection open until one of
        them has been answered. Answers the two end replies and the two payloads."""
        payloads = [b"A" * SIZE, b"B" * SIZE]
        sessions = [self.session(), self.session()]
        for ftp in sessions:
            ftp.voidcmd("TYPE I")
        answers = queue.Queue()
        go = threading.Event()

        def upload(i):
            try:
                sock = sessions[i].transfercmd("%s %s" % (commands[i], name))
            except ftplib.Error as e:
                answers.put((i, str(e)))
                return
            with sock:
                reader = threading.Thread(target=lambda: answers.put((i, reply_of(sessions[i]))))
                reader.start()
                send_quietly(sock, payloads[i][:-1])
                go.wait(120)
                send_quietly(sock, payloads[i][-1:])
            reader.join(120)

        threads = [threading.Thread(target=upload, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        try:
            first = answers.get(timeout=60)
        except queue.Empty:
            first = None
        go.set()
        for t in threads:
            t.join(180)
        self.assertIsNotNone(first, "both uploads were taken while neither had ended")
        ends = [None, None]
        ends[first[0]] = first[1]
        while not answers.empty():
            i, text = answers.get()
            ends[i] = text
        return ends, payloads

    def test_only_one_of_two_writers_at_once_is_served(self):
        pairs = [("STOR", "STOR"), ("STOR", "APPE")]
        for commands in pairs:
            name = "raced-%s.bin" % commands[1].lower()
            with self.subTest(commands=commands):
                for round_ in range(20):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                    ends, payloads = self.race(commands, name)
                    served = [i for i in range(2) if ends[i] and ends[i].startswith("226 ")]
                    self.assertEqual(len(served), 1, (round_, ends))
                    refused = 1 - served[0]
                    self.assertEqual(ends[refused], "451 " + BUSY, (round_, ends))
                    with open(self.path(name), "rb") as f:
                        content = f.read()
                    self.assertTrue(content == payloads[served[0]], (round_, len(content), content[:1]))
                    rows = self.wait_booked(name, 2 * (round_ + 1))
                    self.assertEqual(sorted(rows[-2:]), [0, 1], (round_, rows))

    def test_a_file_being_written_is_held_but_readable(self):
        name = "held.bin"
        holder = self.session()
        holder.voidcmd("TYPE I")
        sock = holder.transfercmd("STOR " + name)
        self.addCleanup(sock.close)
        first = b"A" * (1024 * 1024)
        sock.sendall(first)
        self.d.wait_for(lambda: os.path.exists(self.path(name)) and os.path.getsize(self.path(name)) >= len(first),
                        timeout=60,
                        what="the holder's first bytes in the file")
        other = self.session()
        other.voidcmd("TYPE I")
        refused_uploads = [("STOR", None), ("APPE", None), ("STOR", 100)]
        for command, rest in refused_uploads:
            with self.subTest(command=command, rest=rest):
                self.assertEqual(store(other, "%s %s" % (command, name), b"B" * 300000, rest), "451 " + BUSY)
        self.assertEqual(reply(other, "DELE " + name), "450 " + BUSY)
        self.assertTrue(reply(other, "RNFR " + name).startswith("350 "))
        self.assertEqual(reply(other, "RNTO moved.bin"), "553 " + BUSY)
        self.assertFalse(os.path.exists(self.path("moved.bin")))
        # A reader is served what is there, and nothing of the refused writers reached the file.
        chunks = []
        self.assertTrue(other.retrbinary("RETR " + name, chunks.append).startswith("226 "))
        got = b"".join(chunks)
        self.assertGreaterEqual(len(got), len(first))
        self.assertEqual(got, b"A" * len(got))
        rest = b"A" * (SIZE - len(first))
        sock.sendall(rest)
        sock.close()
        self.assertTrue(reply_of(holder).startswith("226 "))
        with open(self.path(name), "rb") as f:
            self.assertTrue(f.read() == b"A" * SIZE, "the held file changed")
        rows = self.wait_booked(name, 5)
        self.assertEqual(rows.count(0), 3, rows)
        self.assertEqual(rows.count(1), 2, rows)  # the download and the holder's upload
        # Released at its end: the name can go now.
        self.assertEqual(reply(other, "DELE " + name), "250 Requested file action okay, completed.")


if __name__ == "__main__":
    unittest.main()
