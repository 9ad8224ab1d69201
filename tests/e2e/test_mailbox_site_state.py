"""The stored site state against the real daemon: a site closed through the command mailbox is
not stored at once, the service's stop stores it, and with REMEMBER_SERVER_STATE the next start
begins with the site closed (new ftplib connections refused); opened again and stopped, the
next start begins open."""
import ftplib
import os
import subprocess
import unittest

from ftpd import BUILD, Daemon

TOOL = os.path.join(BUILD, "halyard", "orvik-mailbox")


class SiteStateTest(unittest.TestCase):
    def setUp(self):
        self.d = Daemon(server_settings={"REMEMBER_SERVER_STATE": 1})
        self.addCleanup(self.d.close)
        self.d.add_account("demo", "demo")

    def send(self, code):
        r = subprocess.run([TOOL, str(code)], env=self.d.env, capture_output=True, text=True, timeout=120)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "true"), r.stderr)

    def stored(self):
        return bool(self.d.sql("SELECT SITE_SERVER_STATE FROM SERVERSETTINGS")[0][0])

    def assert_closed(self):
        with self.assertRaises(ftplib.error_temp) as refused:
            self.d.ftp()
        self.assertTrue(str(refused.exception).startswith("421"))

    def assert_open(self):
        ftp = self.d.ftp()
        try:
            self.assertTrue(ftp.login("demo", "demo").startswith("230"))
        finally:
            ftp.close()

    def test_the_stop_stores_a_site_closed_through_the_mailbox_and_the_next_start_restores_it(self):
        self.d.start()
        self.send(2)
        self.assert_closed()
        self.assertFalse(self.stored())
        self.d.stop()
        self.assertTrue(self.stored())
        self.d.start()
        self.assert_closed()
        self.send(1)
        self.assert_open()
        self.d.stop()
        self.assertFalse(self.stored())
        self.d.start()
        self.assert_open()


if __name__ == "__main__":
    unittest.main()
