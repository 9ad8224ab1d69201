"""What the server log says is missing from the build, checked against what the daemon does."""
import io
import os
import re
import unittest

from ftpd import Daemon


class BuildReport(unittest.TestCase):
    def test_the_log_names_as_missing_only_what_is_missing(self):
        def prepare(d):
            acct = d.add_account("alice", "pw")
            with open(os.path.join(acct["home"], "f.bin"), "wb") as f:
                f.write(b"x" * 1000)
        d = Daemon.prepared(prepare)
        self.addCleanup(d.close)
        ftp = d.ftp()
        self.addCleanup(ftp.close)
        ftp.login("alice", "pw")
        # Logins and transfers in both directions work: the server core and the data channel
        # are there.
        got = io.BytesIO()
        ftp.retrbinary("RETR f.bin", got.write)
        self.assertEqual(got.getvalue(), b"x" * 1000)
        ftp.storbinary("STOR g.bin", io.BytesIO(b"y" * 10))
        ftp.quit()
        missing = re.findall(r"\] (.*?) is not part of this build", d.log_text())
        self.assertTrue(missing)  # the parts that truly are not built are still named
        for present in ("The data channel", "The FTP server core", "The database connection cache"):
            self.assertNotIn(present, missing)


if __name__ == "__main__":
    unittest.main()
