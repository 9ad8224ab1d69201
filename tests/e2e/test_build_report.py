"""What the server log says is missing from the build, checked against what the daemon does."""
import io
import os
import re
import unittest
import uuid

from ftpd import Daemon


class BuildReport(unittest.TestCase):
    def test_the_log_names_as_missing_only_what_is_missing(self):
        def prepare(d):
            acct = d.add_account("alice", "pw")
            with open(os.path.join(acct["home"], "f.bin"), "wb") as f:
                f.write(b"x" * 1000)
            # A script that runs at the login and answers a SITE command through the server
            # object: the scripting host and the script-visible server object are there.
            scripts = os.path.join(d.home, "Scripts")
            os.makedirs(scripts, exist_ok=True)
            with open(os.path.join(scripts, "site.js"), "w") as f:
                f.write("function Client_OnSiteCommand(text) {\n"
                        "  if (text == 'hello') { Client.SendReply('hi from ' + Server.ServerIdentifier);"
                        " return true; }\n"
                        "}\n")
            d.insert("Scripts", GUID=str(uuid.uuid4()).upper(), TYPE=0, START_TYPE=0, NAME="site.js",
                     FILENAME="site.js", ENABLE=1)
        d = Daemon.prepared(prepare, server_settings={"ENABLE_SCRIPTING_ENGINE": 1, "SCRIPT_TIMEOUT": 30})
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
        self.assertEqual(ftp.sendcmd("SITE hello"), "214 hi from UNIVERSAL")
        self.assertEqual(ftp.getline(), "200 Command okay")
        ftp.quit()
        missing = re.findall(r"\] (.*?) is not part of this build", d.log_text())
        for present in ("The data channel", "The FTP server core", "The database connection cache",
                        "The scripting host", "The script-visible server object"):
            self.assertNotIn(present, missing)


if __name__ == "__main__":
    unittest.main()
