"""Network drives against the real daemon: an account's virtual folder names a path on a
network share, which config.xml maps to the local folder the share is mounted on; the share's
stored password is decrypted with the configured key; shares that cannot be reached are
reported with their error codes, and no password reaches the server log."""
import ftplib
import io
import os
import unittest

from ftpd import Daemon

KEY = "Orvik-network-drive-key-0123456789abcdefghijk"
# "secret" in the stored form with that key (6 bytes), as the automation server writes it.
STORED_SECRET = "nrXEag5sHEz93nmZRWgxrA=="
WARNING = "WARNING: Unable to establish connection to network resource (%s). ErrorCode[%d] %s"
RIGHTS = {"FILE_PERMISSION_READ": 1, "FOLDER_PERMISSION_LIST": 1, "PASS_DOWN_FLAGS": 1}


class NetworkDrivesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Daemon()
        cls.addClassCleanup(cls.d.close)
        d = cls.d
        cls.mount = os.path.join(d.dir, "mounted-docs")
        os.makedirs(os.path.join(cls.mount, "Reports"))
        with open(os.path.join(cls.mount, "Reports", "q1.txt"), "wb") as f:
            f.write(b"first quarter\r\n")
        config = os.path.join(d.home, "config.xml")
        with open(config) as f:
            text = f.read()
        shares = ('  <NETWORKDRIVE PasswordKey="%s">\n'
                  '    <SHARE Name="\\\\fileserver\\docs" Path="%s"/>\n'
                  '    <SHARE Name="\\\\fileserver\\offline" Path="%s"/>\n'
                  '  </NETWORKDRIVE>\n') % (KEY, cls.mount, os.path.join(d.dir, "not-mounted"))
        with open(config, "w") as f:
            f.write(text.replace("</CONFIGURATION>", shares + "</CONFIGURATION>"))

        acct = d.add_account("net", "pw")

        def share_row(name, alias, path, **password):
            d.insert("Folders", ACCOUNT_ID=acct["id"], ROOT_ID=acct["folder_id"], NAME=name, ALIAS=alias,
                     TYPE=1, USE_CONNECTNETWORK_DRIVE=1, NETWORK_PATH=path, NETWORK_USERNAME="svc",
                     **dict(RIGHTS, **password))

        share_row("\\\\fileserver\\docs\\Reports", "reports", "\\\\fileserver\\docs",
                  NETWORK_PASSWORD=STORED_SECRET, NETWORK_PASSWORD_MODE=1, NETWORK_PASSWORD_LENGTH=6)
        # A stored length past the decrypted bytes: refused, the password never read.
        share_row("\\\\fileserver\\docs", "damaged", "\\\\fileserver\\docs\\",
                  NETWORK_PASSWORD=STORED_SECRET, NETWORK_PASSWORD_MODE=1, NETWORK_PASSWORD_LENGTH=17)
        share_row("\\\\elsewhere\\share", "unknown", "\\\\elsewhere\\share", NETWORK_PASSWORD="plainpass")
        share_row("\\\\fileserver\\offline", "offline", "\\\\fileserver\\offline", NETWORK_PASSWORD="plainpass")
        d.start()

    def login(self):
        ftp = self.d.ftp()
        ftp.login("net", "pw")
        self.addCleanup(ftp.close)
        return ftp

    def test_a_folder_on_a_mapped_share_serves_the_mounted_files(self):
        ftp = self.login()
        self.assertIn("q1.txt", ftp.nlst("/reports"))
        out = io.BytesIO()
        ftp.retrbinary("RETR /reports/q1.txt", out.write)
        self.assertEqual(out.getvalue(), b"first quarter\r\n")

    def test_unreachable_shares_are_reported_and_no_password_is_logged(self):
        self.login()
        expected = [
            WARNING % ("\\\\fileserver\\docs\\", 86, "The specified network password is not correct."),
            WARNING % ("\\\\elsewhere\\share", 67, "The network name cannot be found."),
            WARNING % ("\\\\fileserver\\offline", 53, "The network path was not found."),
        ]
        log = self.d.wait_for(lambda: (lambda t: t if all(line in t for line in expected) else "")(self.d.log_text()),
                              what="the warning lines")
        # The share that was reached is not reported.
        self.assertNotIn("(\\\\fileserver\\docs)", log)
        for secret in ("secret", "plainpass"):
            self.assertNotIn(secret, log)


if __name__ == "__main__":
    unittest.main()
