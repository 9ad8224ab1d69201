"""The README's automation examples, run as written beside a data folder prepared as `make run`
prepares it: the test object, then an administrator's first account, quota and group."""
import os
import re
import shutil
import sqlite3
import subprocess
import tempfile
import time
import unittest

from ftpd import BUILD

BOWSPRIT = os.path.join(BUILD, "bowsprit", "bowsprit")
DBINIT = os.path.join(BUILD, "halyard", "orvik-dbinit")
README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
APPID = "{D2E01F68-B7F1-421F-B3D6-631A33705820}"


def readme_examples():
    """The README's shell blocks that call bowsprit-call, each without its fence's indentation."""
    with open(README) as f:
        text = f.read()
    blocks = []
    for indent, body in re.findall(r"^( *)```sh\n(.*?)^\1```$", text, re.M | re.S):
        lines = [line[len(indent):] if line.startswith(indent) else line for line in body.splitlines()]
        if any("bowsprit-call" in line for line in lines):
            blocks.append("\n".join(lines) + "\n")
    return blocks


class BowspritReadmeTest(unittest.TestCase):
    def setUp(self):
        # A checkout's top folder: the build beside a data folder run/ with its database, and
        # Bowsprit registered in run/state as make run registers it.
        self.top = tempfile.mkdtemp(prefix="bowsprit-readme-")
        os.symlink(BUILD, os.path.join(self.top, "build"))
        run = os.path.join(self.top, "run")
        os.makedirs(run)
        subprocess.run([DBINIT, os.path.join(run, "orvik.mdb")], check=True, capture_output=True, timeout=60)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("ORVIK_")}
        self.env["ORVIK_IPC_NAMESPACE"] = "bowsprit-readme-%d" % os.getpid()
        subprocess.run([BOWSPRIT, "-RegServer"], env=dict(self.env, ORVIK_STATE_DIR=os.path.join(run, "state")),
                       check=True, capture_output=True, timeout=60)
        self.db = os.path.join(run, "orvik.mdb")
        self.socket = os.path.join(run, "state", "com", APPID + ".sock")

    def tearDown(self):
        # The started server ends a few seconds after its last client, taking its socket along.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and os.path.exists(self.socket):
            time.sleep(0.1)
        shutil.rmtree(self.top, ignore_errors=True)

    def sql(self, query):
        with sqlite3.connect(self.db) as c:
            return c.execute(query).fetchall()

    def test_the_examples_run_as_written(self):
        blocks = readme_examples()
        self.assertEqual(len(blocks), 2, blocks)
        # One shell, as someone types them one after the other.
        r = subprocess.run(["bash", "-e", "-c", "".join(blocks)], cwd=self.top, env=self.env, capture_output=True,
                           text=True, timeout=180)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[:3], ["0x00000000 VT_DISPATCH object", "0x00000000 - -", "0x00000000 VT_BSTR hi"])
        script = [line for line in blocks[1].splitlines()[2:-1]]
        self.assertEqual(len(lines) - 3, len(script), r.stdout)
        for command, line in zip(script, lines[3:]):
            self.assertTrue(line.startswith("0x00000000 "), (command, line))
            if command.startswith("call ") and "=>" not in command:
                self.assertEqual(line, "0x00000000 VT_BOOL -1", command)

        home = os.path.join(self.top, "run", "ftp", "alice")
        self.assertTrue(os.path.isdir(home))
        [(password, quota_id, home_id)] = self.sql(
            "SELECT PASSWORD, QUOTA_ID, HOME_FOLDER_ID FROM Accounts WHERE NAME = 'alice'")
        self.assertEqual(password, "wonderland")
        self.assertEqual(self.sql("SELECT NAME, FILE_PERMISSION_READ, FILE_PERMISSION_WRITE, FILE_PERMISSION_DELETE, "
                                  "FOLDER_PERMISSION_CREATE FROM Folders WHERE ID = %d" % home_id),
                         [(home, 1, 1, 1, 1)])
        self.assertEqual(self.sql("SELECT ENABLE_QUOTA, MAX_QUOTA FROM Quotas WHERE ID = %d" % quota_id),
                         [(1, 1048576)])
        self.assertEqual(self.sql("SELECT Accounts.PASSWORD FROM Accounts, Groups "
                                  "WHERE Accounts.SETTINGS_ID = Groups.SETTINGS_ID AND Groups.NAME = 'crew' "
                                  "AND Accounts.NAME = 'bob'"), [("builder",)])


if __name__ == "__main__":
    unittest.main()
