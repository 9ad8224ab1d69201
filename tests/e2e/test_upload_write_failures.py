"""An upload whose bytes do not all reach the file is answered and booked as failed: when the
file's close fails (injected: a preloaded shim fails the close of files named "*.closefail", as a
failed write-back on a network file system would) or the file system is full (a small tmpfs
mounted for the test)."""
import ftplib
import os
import subprocess
import tempfile
import unittest

from ftpd import Daemon, sanitized_build

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Closes the descriptor, then reports EIO for files whose name ends in ".closefail". */
int close(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  int failing = 0;
  if (n > 10) {
    target[n] = 0;
    failing = strcmp(target + n - 10, ".closefail") == 0;
  }
  int r = real(fd);
  if (r == 0 && failing) {
    errno = EIO;
    return -1;
  }
  return r;
}
"""

PAYLOAD = os.urandom(256 * 1024)


def build_shim(folder):
    source = os.path.join(folder, "close_fail.c")
    with open(source, "w") as f:
        f.write(SHIM)
    out = os.path.join(folder, "close_fail.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", out, source, "-ldl"], check=True, timeout=120)
    preload = [out]
    if sanitized_build():
        # The sanitizer runtime has to come first in the preload list of a sanitized program.
        asan = subprocess.run(["cc", "-print-file-name=libasan.so"], capture_output=True, text=True,
                              check=True).stdout.strip()
        preload.insert(0, asan)
    return ":".join(preload)


def store(ftp, name):
    """The final reply of an upload of PAYLOAD; the daemon may cut the data connection early."""
    ftp.voidcmd("TYPE I")
    with ftp.transfercmd("STOR " + name) as conn:
        try:
            conn.sendall(PAYLOAD)
        except OSError:
            pass  # cut by the daemon once it gave up: its reply tells why
    try:
        return ftp.voidresp()
    except ftplib.Error as e:
        return str(e)


class UploadWriteFailureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mount = tempfile.mkdtemp(prefix="orvik-full-")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", cls.mount],
                           capture_output=True, text=True)
        cls.mounted = r.returncode == 0
        d = Daemon()
        cls.d = d
        try:
            d.env["LD_PRELOAD"] = build_shim(d.dir)
            cls.account = d.add_account("writer", "secret", account={"LOG_FILE_TRANSFERS": 1})
            cls.full = d.add_account("full", "secret", home=cls.mount, account={"LOG_FILE_TRANSFERS": 1})
            d.start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        if cls.mounted:
            subprocess.run(["umount", cls.mount], check=False)
        os.rmdir(cls.mount)

    def booked(self, account_id, name):
        rows = self.d.sql("SELECT FILENAME, SUCCEEDED FROM TRANSFERLOGS WHERE ACCOUNT_ID = ?", (account_id,))
        return [int(r[1]) for r in rows if os.path.basename(r[0]) == name]

    def uploads(self, account_id):
        return self.d.sql("SELECT FILES_UPLOADED FROM ACCOUNTS WHERE ID = ?", (account_id,))[0][0]

    def check_failed_upload(self, user, account_id, name):
        before = self.uploads(account_id)
        ftp = self.d.ftp(timeout=30)
        ftp.login(user, "secret")
        end = store(ftp, name)
        self.assertRegex(end, r"^4(51|26) ", end)
        # The session goes on, and a good upload after it is still a success.
        self.assertTrue(ftp.sendcmd("NOOP").startswith("200"))
        ftp.quit()
        self.d.wait_for(lambda: self.booked(account_id, name) != [], timeout=30, what="the TRANSFERLOGS row")
        self.assertEqual(self.booked(account_id, name), [0])
        self.assertEqual(self.uploads(account_id), before, "a failed upload is counted nowhere")

    def test_failed_close_fails_the_upload(self):
        self.check_failed_upload("writer", self.account["id"], "lost.closefail")
        ftp = self.d.ftp(timeout=30)
        ftp.login("writer", "secret")
        self.assertTrue(store(ftp, "kept.bin").startswith("226"))
        ftp.quit()
        self.d.wait_for(lambda: self.booked(self.account["id"], "kept.bin") == [1], timeout=30,
                        what="the good upload's row")

    def test_full_file_system_fails_the_upload(self):
        if not self.mounted:
            self.skipTest("no tmpfs can be mounted here")
        self.check_failed_upload("full", self.full["id"], "big.bin")


if __name__ == "__main__":
    unittest.main()
