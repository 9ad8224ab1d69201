"""Bandwidth caps against the real daemon on loopback: an account's download and upload caps are
met over a 20 s transfer to within 5 %, and never exceeded; so are upload caps over a 7 s upload,
whose start a long throttle tick would cost a large share of. The caps run at the same time, each
in a session of its own account (a cap per session, so that they do not share)."""
import ftplib
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ftpd import Daemon  # noqa: E402

SECONDS = 20
# KB/s, as the caps are configured (1 KB = 1024 bytes).
CAPS = (100, 1000, 10240)


class Zeros:
    """A file-like source of `size` zero bytes."""

    def __init__(self, size):
        self.left = size
        self.block = bytes(256 << 10)

    def read(self, n=-1):
        n = self.left if n < 0 else min(n, self.left)
        self.left -= n
        return self.block[:n] if n <= len(self.block) else bytes(n)


class BandwidthCapTest(unittest.TestCase):
    SECONDS = SECONDS
    CAPS = CAPS
    DIRECTIONS = (False, True)  # download, upload

    @classmethod
    def setUpClass(cls):
        cls.accounts = {}
        # The homes live in memory: what is measured is the cap, not how the disk keeps up with
        # the other tests' writes.
        cls.homes = tempfile.mkdtemp(prefix="orvik-bandwidth-", dir="/dev/shm")

        def prepare(d):
            for kb in cls.CAPS:
                account = d.add_account(
                    "cap%d" % kb, "secret", home=os.path.join(cls.homes, "cap%d" % kb),
                    settings={"IDLE_TIMEOUT": 300, "USE_BANDWIDTH_CAP": 1, "USE_BANDWIDTH_PER_USER": 1,
                              "DOWNLOAD_BANDWIDTH_CAP": kb, "UPLOAD_BANDWIDTH_CAP": kb})
                # Sparse: the download costs no memory.
                with open(os.path.join(account["home"], "down.bin"), "wb") as f:
                    f.truncate(kb * 1024 * cls.SECONDS)
                cls.accounts[kb] = account
        try:
            cls.d = Daemon.prepared(prepare)
        except Exception:
            shutil.rmtree(cls.homes, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        shutil.rmtree(cls.homes, ignore_errors=True)

    def transfer(self, kb, upload, results):
        """One capped transfer of SECONDS at the cap; its bytes per second go to results."""
        size = kb * 1024 * self.SECONDS
        ftp = self.d.ftp(timeout=self.SECONDS * 3)
        try:
            ftp.login("cap%d" % kb, "secret")
            ftp.voidcmd("TYPE I")
            got = [0]
            start = time.monotonic()
            if upload:
                end = ftp.storbinary("STOR up.bin", Zeros(size), blocksize=64 << 10)
            else:
                end = ftp.retrbinary("RETR down.bin", lambda b: got.__setitem__(0, got[0] + len(b)))
            elapsed = time.monotonic() - start
            moved = size if upload else got[0]
            results[(kb, upload)] = (end, moved, moved / elapsed)
            ftp.quit()
        except Exception as e:  # reported by the test thread
            results[(kb, upload)] = (repr(e), 0, 0.0)
        finally:
            ftp.close()

    def run_all(self, which):
        results = {}
        threads = [threading.Thread(target=self.transfer, args=(kb, upload, results)) for kb, upload in which]
        for t in threads:
            t.start()
        for t in threads:
            t.join(self.SECONDS * 4)
        return results

    def test_caps_are_met_within_five_percent_and_never_exceeded(self):
        for kb in self.CAPS:
            path = os.path.join(self.accounts[kb]["home"], "up.bin")
            self.addCleanup(lambda p=path: os.path.exists(p) and os.remove(p))
        every = [(kb, upload) for kb in self.CAPS for upload in self.DIRECTIONS]
        results = self.run_all(every)
        # A loaded machine can only slow a transfer down, never speed it past its cap: one that
        # fell short is measured once more, while one that went above the cap fails at once.
        short = [k for k in every
                 if results[k][0].startswith("226") and results[k][2] < k[0] * 1024 * 0.95
                 and results[k][2] <= k[0] * 1024]
        if short:
            results.update(self.run_all(short))
        for kb, upload in every:
            with self.subTest(cap=kb, upload=upload):
                end, moved, rate = results[(kb, upload)]
                self.assertTrue(end.startswith("226"), end)
                self.assertEqual(moved, kb * 1024 * self.SECONDS)
                cap = kb * 1024
                self.assertLessEqual(rate, cap, "%.0f B/s against a cap of %d" % (rate, cap))
                self.assertGreaterEqual(rate, cap * 0.95, "%.0f B/s against a cap of %d" % (rate, cap))


class ShortUploadCapTest(BandwidthCapTest):
    SECONDS = 7
    CAPS = (50, 300, 2000, 10240)
    DIRECTIONS = (True,)


if __name__ == "__main__":
    unittest.main()
