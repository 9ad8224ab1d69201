"""A failed automation call leaves its reason in the error log when ORVIK_COM_ERROR_LOG asks for
one, and nowhere when it does not: a save against a database that refuses the write."""
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

from ftpd import BUILD
from bowsprit_host import daemon_with_homes, Session, wait_server_gone

BOWSPRIT = os.path.join(BUILD, "bowsprit", "bowsprit")
APPID = "{D2E01F68-B7F1-421F-B3D6-631A33705820}"
TRUE, FALSE = "0x00000000 VT_BOOL -1", "0x00000000 VT_BOOL 0"
REASON = "settings are frozen for the audit"


class ComErrorLogTest(unittest.TestCase):
    def failed_save(self, setting):
        """Creates an account, makes the database refuse every change of a settings row and saves
        a change to it through a server started with ORVIK_COM_ERROR_LOG = `setting` (None: unset);
        answers the daemon."""
        d, _ = daemon_with_homes(self)
        d.env.pop("ORVIK_COM_ERROR_LOG", None)
        if setting is not None:
            d.env["ORVIK_COM_ERROR_LOG"] = setting
        subprocess.run([BOWSPRIT, "-RegServer"], env=d.env, check=True, capture_output=True, timeout=60)
        self.addCleanup(wait_server_gone, os.path.join(d.state, "com", APPID + ".sock"))
        s = Session(d.env)
        self.addCleanup(s.close)
        for line in ('create u Bowsprit.User', 'call u Create "" "alice" "pw" 0 ""', 'call u Open "" "alice"'):
            got = s(line)
            self.assertTrue(got.startswith("0x00000000"), (line, got))
        d.sql("CREATE TRIGGER frozen BEFORE UPDATE ON Settings BEGIN SELECT RAISE(ABORT, '%s'); END" % REASON)
        self.assertEqual(s('put u MaximumLogins 7'), "0x00000000 - -")
        self.assertEqual(s('call u Save'), FALSE)
        s.close()
        wait_server_gone(os.path.join(d.state, "com", APPID + ".sock"))
        return d

    def logged(self, folder):
        """Every file under `folder` that mentions the database's reason."""
        found = []
        for path in glob.glob(os.path.join(folder, "**"), recursive=True):
            if os.path.isfile(path) and not path.endswith((".mdb", ".db", ".sqlite")):
                with open(path, "rb") as f:
                    if REASON.encode() in f.read():
                        found.append(path)
        return found

    def test_the_reason_goes_to_the_log_the_setting_asks_for(self):
        d = self.failed_save("1")
        log = os.path.join(d.state, "com", "com-errors.log")
        self.assertEqual(self.logged(d.dir), [log])
        with open(log, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertTrue(lines)
        self.assertTrue(all("\tCode = " in line for line in lines), lines)
        self.assertTrue(any(REASON in line for line in lines), lines)

        elsewhere = tempfile.mkdtemp(prefix="com-errors-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        named = os.path.join(elsewhere, "named.log")
        d = self.failed_save(named)
        self.assertEqual(self.logged(elsewhere), [named])
        self.assertEqual(self.logged(d.dir), [])

    def test_without_the_setting_the_reason_goes_nowhere(self):
        for setting in (None, "", "0"):
            with self.subTest(setting=setting):
                d = self.failed_save(setting)
                self.assertEqual(self.logged(d.dir), [])
                self.assertEqual(glob.glob(os.path.join(d.state, "com", "com-errors.log*")), [])


if __name__ == "__main__":
    unittest.main()
