"""Accounts made by the automation server's account record log in to the FTP service: the
stored digests are the ones the service checks, and the rows and home folder are what it reads."""
import base64
import ftplib
import hashlib
import os
import subprocess
import unittest

from bowsprit_host import daemon_with_homes
from ftpd import BUILD

BOWSPRIT_TESTS = os.path.join(BUILD, "bowsprit", "bowsprit_tests")


def stored_digest(password, fmt):
    digest = (hashlib.md5 if fmt == 1 else hashlib.sha1)(password.encode("utf-16-le")).digest()
    return base64.b64encode(digest).decode().rstrip("=")


class AccountRecordLoginTest(unittest.TestCase):
    def setUp(self):
        self.d, self.homes = daemon_with_homes(self)

    def create(self, profile, password, fmt):
        env = dict(self.d.env, ORVIK_TEST_ACCOUNT="%s\t%s\t%d" % (profile, password, fmt))
        run = subprocess.run([BOWSPRIT_TESTS, "--gtest_filter=AccountForLogin.*"], env=env, timeout=120,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = run.stdout.decode(errors="replace")
        self.assertEqual(run.returncode, 0, out)
        self.assertIn("[  PASSED  ] 1 test", out)
        self.assertNotIn("SKIPPED", out)

    def test_digest_accounts_log_in(self):
        cases = [("md5user", "s\u00e9cret", 1), ("shauser", "pass \U0001F600 word", 2)]
        for profile, password, fmt in cases:
            self.create(profile, password, fmt)
            rows = self.d.sql("SELECT ID, ACCOUNT_ID, PASSWORD, PASSWORD_FORMAT, HOME_FOLDER_ID FROM Accounts "
                              "WHERE PROFILE_NAME = ?", (profile,))
            self.assertEqual(len(rows), 1)
            account_id, own_id, stored, stored_fmt, folder_id = rows[0]
            self.assertEqual(own_id, account_id)
            self.assertEqual(stored, stored_digest(password, fmt))
            self.assertNotIn("=", stored)
            self.assertEqual(stored_fmt, fmt)
            folder = self.d.sql("SELECT NAME, ALIAS, ROOT_ID, ACCOUNT_ID FROM Folders WHERE ID = ?", (folder_id,))
            self.assertEqual(folder, [(os.path.join(self.homes, profile), "/", folder_id, account_id)])
            self.assertTrue(os.path.isdir(os.path.join(self.homes, profile)))
        with open(os.path.join(self.homes, "md5user", "hello.txt"), "w") as f:
            f.write("hello")

        self.d.start()
        for profile, password, fmt in cases:
            with self.subTest(profile=profile):
                ftp = self.d.ftp()
                try:
                    ftp.encoding = "utf-8"
                    self.assertTrue(ftp.login(profile, password).startswith("230"))
                    if profile == "md5user":
                        self.assertIn("hello.txt", ftp.nlst())
                    ftp.quit()
                finally:
                    ftp.close()
                ftp = self.d.ftp()
                try:
                    ftp.encoding = "utf-8"
                    with self.assertRaises(ftplib.error_perm):
                        ftp.login(profile, password + "x")
                finally:
                    ftp.close()


if __name__ == "__main__":
    unittest.main()
