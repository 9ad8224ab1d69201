"""Uploads against the real daemon on loopback, through each of its two receive paths: a plain
upload is spliced from the socket into the file (it holds a pipe while it runs); MODE Z and an
upload bandwidth cap take the buffered path, which reads the bytes. Both must store every byte
as sent, whatever the size around the receive block, resume with REST and append with APPE, keep
what a client sent before it closed, and fail (451/426, never 226) when the file system fills."""
import ftplib
import hashlib
import os
import socket
import subprocess
import tempfile
import time
import unittest
import zlib

from ftpd import Daemon

BLOCK = 256 * 1024  # the receive block of the default settings
SIZES = (0, 1, BLOCK - 1, BLOCK, BLOCK + 1, 64 * 1024 * 1024 + 7)
# user, how the upload is sent
PATHS = (("plain", "stream"), ("capped", "stream"), ("plain", "modez"))


def payload(size, seed=0):
    """Bytes that differ along the whole file, so that a misplaced block shows."""
    block = hashlib.sha256(b"%d" % seed).digest() * 2048  # 64 KiB
    out = bytearray()
    i = 0
    while len(out) < size:
        out += hashlib.sha256(b"%d:%d" % (seed, i)).digest() + block[32:]
        i += 1
    return bytes(out[:size])


def pipes_of(pid):
    """The daemon's pipe descriptors, as (descriptor, pipe) pairs."""
    found = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("pipe:"):
            found.add((fd, link))
    return found


class UploadPathsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mount = tempfile.mkdtemp(prefix="orvik-upfull-")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", cls.mount],
                           capture_output=True, text=True)
        cls.mounted = r.returncode == 0
        cls.d = Daemon(server_settings={"MODE_Z_SUPPORT": 1, "BAN_LOGIN_FAILURES": 0,
                                        "BAN_HAMMERING_IPS": 0})
        try:
            cls.homes = {}
            cls.homes["plain"] = cls.d.add_account("plain", "pw")["home"]
            # A cap far above what loopback moves here: it changes the path, not the speed.
            cls.homes["capped"] = cls.d.add_account(
                "capped", "pw", settings={"IDLE_TIMEOUT": 300, "USE_BANDWIDTH_CAP": 1, "USE_BANDWIDTH_PER_USER": 1,
                                          "UPLOAD_BANDWIDTH_CAP": 4 * 1024 * 1024})["home"]
            if cls.mounted:
                cls.homes["full"] = cls.d.add_account("full", "pw", home=cls.mount)["home"]
            cls.d.start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        if cls.mounted:
            subprocess.run(["umount", cls.mount], check=False)
        os.rmdir(cls.mount)

    def session(self, user):
        ftp = self.d.ftp(timeout=60)
        self.addCleanup(ftp.close)
        ftp.login(user, "pw")
        ftp.voidcmd("TYPE I")
        return ftp

    def path(self, user, name):
        p = os.path.join(self.homes[user], name)
        self.addCleanup(lambda: os.path.exists(p) and os.unlink(p))
        return p

    def upload(self, ftp, command, data, how, rest=None, during=None):
        """Sends data on one data connection (compressed for MODE Z); the final reply's text.
        `during` runs once the first part is out, with the connection still open."""
        wire = data
        if how == "modez":
            ftp.voidcmd("MODE Z")
            wire = zlib.compress(data, 1)
        conn = ftp.transfercmd(command, rest)
        try:
            first = min(len(wire), 1 << 20)
            conn.sendall(wire[:first])
            if during:
                during()
            conn.sendall(wire[first:])
        except OSError:
            pass  # cut by the daemon once it gave up: its reply tells why
        finally:
            conn.close()
        try:
            return ftp.voidresp()
        except ftplib.Error as e:
            return str(e)
        finally:
            if how == "modez":
                ftp.voidcmd("MODE S")

    def stored(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_every_size_arrives_byte_for_byte_on_each_path(self):
        for (user, how) in PATHS:
            ftp = self.session(user)
            for size in SIZES:
                with self.subTest(user=user, how=how, size=size):
                    name = "up-%s-%d.bin" % (how, size)
                    data = payload(size, size)
                    end = self.upload(ftp, "STOR " + name, data, how)
                    self.assertTrue(end.startswith("226"), end)
                    got = self.stored(self.path(user, name))
                    self.assertEqual(len(got), size)
                    self.assertTrue(got == data, "the stored bytes differ from those sent")
            ftp.quit()

    def test_plain_uploads_splice_and_the_others_do_not(self):
        for (user, how), spliced in zip(PATHS, (True, False, False)):
            with self.subTest(user=user, how=how):
                ftp = self.session(user)
                name = "probe-%s.bin" % how
                target = self.path(user, name)
                before = pipes_of(self.d.pid)
                seen = []

                def look():
                    # Something of the first part has reached the file: the receive path runs.
                    self.d.wait_for(lambda: os.path.exists(target) and os.path.getsize(target) > 0,
                                    timeout=30, what="the first bytes on disk")
                    # Only the pipes opened since: others the daemon closes meanwhile do not count.
                    seen.append(len(pipes_of(self.d.pid) - before))
                data = payload(8 << 20, 7)
                end = self.upload(ftp, "STOR " + name, data, how, during=look)
                self.assertTrue(end.startswith("226"), end)
                self.assertEqual(self.stored(target), data)
                self.assertEqual(seen, [2] if spliced else [0])
                ftp.quit()

    def test_rest_and_appe_write_at_the_right_place(self):
        head, tail = payload(3 * BLOCK + 5, 1), payload(2 * BLOCK + 3, 2)
        for (user, how) in PATHS:
            with self.subTest(user=user, how=how):
                ftp = self.session(user)
                name = "resume-%s.bin" % how
                target = self.path(user, name)
                with open(target, "wb") as f:
                    f.write(head + b"old tail that REST cuts off")
                # REST at the end of the first part, then the rest of the file.
                self.assertTrue(self.upload(ftp, "STOR " + name, tail, how, rest=len(head)).startswith("226"))
                self.assertEqual(self.stored(target), head + tail)
                self.assertTrue(self.upload(ftp, "APPE " + name, head, how).startswith("226"))
                self.assertEqual(self.stored(target), head + tail + head)
                ftp.quit()

    def test_a_client_that_closes_early_leaves_what_it_sent(self):
        # In stream mode the close ends the file: what came before it is the upload.
        sent = payload(5 * BLOCK + 11, 3)
        for user in ("plain", "capped"):
            with self.subTest(user=user):
                ftp = self.session(user)
                name = "early-%s.bin" % user
                conn = ftp.transfercmd("STOR " + name)
                conn.sendall(sent)
                conn.close()
                self.assertTrue(ftp.voidresp().startswith("226"))
                self.assertEqual(self.stored(self.path(user, name)), sent)
                ftp.quit()

    def test_a_client_that_resets_mid_upload_does_not_get_226(self):
        sent = payload(3 * BLOCK, 4)
        for user in ("plain", "capped"):
            with self.subTest(user=user):
                ftp = self.session(user)
                name = "reset-%s.bin" % user
                target = self.path(user, name)
                conn = ftp.transfercmd("STOR " + name)
                conn.sendall(sent)
                self.d.wait_for(lambda: os.path.exists(target) and os.path.getsize(target) > 0,
                                timeout=30, what="the first bytes on disk")
                # A reset, not a close: the upload did not end.
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                conn.close()
                try:
                    end = ftp.voidresp()
                except ftplib.Error as e:
                    end = str(e)
                self.assertFalse(end.startswith("2"), end)
                # What reached the file is a prefix of what was sent.
                got = self.stored(target)
                self.assertEqual(got, sent[:len(got)])
                self.assertTrue(ftp.sendcmd("NOOP").startswith("200"))
                ftp.quit()

    def test_a_full_file_system_fails_the_upload_on_each_path(self):
        if not self.mounted:
            self.skipTest("no tmpfs can be mounted here")
        data = payload(6 << 20, 5)
        for how in ("stream", "modez"):
            with self.subTest(how=how):
                ftp = self.session("full")
                name = "full-%s.bin" % how
                target = os.path.join(self.mount, name)
                end = self.upload(ftp, "STOR " + name, data, how)
                self.assertRegex(end, r"^4(51|26) ", end)
                got = self.stored(target)
                self.assertLess(len(got), len(data))
                self.assertEqual(got, data[:len(got)])
                os.unlink(target)
                self.assertTrue(ftp.sendcmd("NOOP").startswith("200"))
                ftp.quit()


if __name__ == "__main__":
    unittest.main()
