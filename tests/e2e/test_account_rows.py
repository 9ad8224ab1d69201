"""The rows of accounts made and deleted by both administration paths: SITE adduser and deluser
on the FTP service, and the automation server's group, account and deletion calls through
bowsprit-call. Whichever path makes an account and whichever deletes it, the group's rows and
every other member's rows survive, and nothing the deleted account owned is left behind."""
import ftplib
import json
import os
import subprocess
import unittest

from ftpd import BUILD, Daemon
from bowsprit_host import wait_server_gone

BOWSPRIT = os.path.join(BUILD, "bowsprit", "bowsprit")
CALL = os.path.join(BUILD, "bowsprit", "bowsprit-call")
APPID = "{D2E01F68-B7F1-421F-B3D6-631A33705820}"

ADMIN_RIGHTS = {"ENABLE_SITECMD_ADDUSER": 1, "ENABLE_SITECMD_DELUSER": 1}
LINKS = (("Settings", "SETTINGS_ID"), ("Ratios", "RATIO_ID"), ("Quotas", "QUOTA_ID"))


def site(f, text):
    try:
        return f.sendcmd("SITE " + text)
    except ftplib.Error as e:
        return str(e)


class AccountRowsTest(unittest.TestCase):
    def setUp(self):
        d = Daemon(server_settings={"PASSWORD_FORMAT": 0, "BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0})
        self.addCleanup(d.close)
        self.d = d
        self.base = os.path.join(d.dir, "homes")
        d.set_account_home_base(self.base)
        d.set_server(DEFAULT_FOLDER=self.base)
        d.add_account("boss", "b0ss", settings=dict(IDLE_TIMEOUT=300, **ADMIN_RIGHTS))
        self.socket = os.path.join(d.state, "com", APPID + ".sock")
        run = subprocess.run([BOWSPRIT, "-RegServer"], env=d.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.addCleanup(wait_server_gone, self.socket)

    def call(self, *lines):
        run = subprocess.run([CALL, "--json"], input="\n".join(lines) + "\n", env=self.d.env, capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        results = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertEqual(len(results), len(lines), run.stdout)
        for line, r in zip(lines, results):
            self.assertEqual(int(r["hr"], 16), 0, "%s: %r" % (line, r))
        return [r.get("value") for r in results]

    def links(self, table, key, value):
        rows = self.d.sql("SELECT SETTINGS_ID, RATIO_ID, QUOTA_ID FROM %s WHERE %s = ?" % (table, key), (value,))
        self.assertEqual(len(rows), 1, value)
        return rows[0]

    def unreferenced(self):
        """The SETTINGS, RATIOS and QUOTAS rows that no account or group points at."""
        return {table: self.d.sql("SELECT ID FROM %s WHERE ID NOT IN (SELECT %s FROM Accounts) "
                                  "AND ID NOT IN (SELECT %s FROM Groups) ORDER BY ID" % (table, column, column))
                for table, column in LINKS}

    def assert_rows_exist(self, ids, what):
        for (table, _), row in zip(LINKS, ids):
            with self.subTest(what=what, table=table):
                self.assertEqual(self.d.sql("SELECT COUNT(*) FROM %s WHERE ID = ?" % table, (row,)), [(1,)])

    def test_accounts_made_and_deleted_either_way_leave_the_group_whole(self):
        d = self.d
        leftovers = self.unreferenced()
        # Made through the automation server: the group, two members and a stand-alone account.
        self.assertEqual(self.call('create g Bowsprit.Group', 'call g Create "" "crew" ""',
                                   'call g Open "" "crew"', 'call g AddAccount "" "auto1" "pa1" 0',
                                   'call g AddAccount "" "auto2" "pa2" 0',
                                   'create u Bowsprit.User', 'call u Create "" "solo" "ps" 0 ""')[1:],
                         [-1, -1, -1, -1, "object", -1])
        d.add_account("plain", "pl41n")
        d.start()
        boss = d.ftp()
        self.addCleanup(boss.close)
        boss.login("boss", "b0ss")
        # Made through SITE: two more members.
        for name in ("site1", "site2"):
            self.assertEqual(site(boss, "adduser crew %s pw%s %s" % (name, name, os.path.join(self.base, name))),
                             '200 User "%s" created.' % name)
        group = self.links("Groups", "NAME", "crew")
        for name in ("auto1", "auto2", "site1", "site2"):
            self.assertEqual(self.links("Accounts", "NAME", name)[0], group[0], name)

        # Each member and each stand-alone account deleted by the path that did not make it.
        self.assertEqual(site(boss, "deluser auto1"), '200 User "auto1" deleted.')
        self.assertEqual(site(boss, "deluser solo"), '200 User "solo" deleted.')
        self.assertEqual(self.call('create s Bowsprit.Server', 'call s DeleteAccount "" "site1"',
                                   'call s DeleteAccount "" "plain"')[1:], [-1, -1])
        self.assertEqual(d.sql("SELECT COUNT(*) FROM Accounts WHERE NAME IN ('auto1', 'solo', 'site1', 'plain')"),
                         [(0,)])
        self.assert_rows_exist(group, "crew")
        for name in ("auto2", "site2"):
            self.assert_rows_exist(self.links("Accounts", "NAME", name), name)
        self.assertEqual(self.unreferenced(), leftovers)
        for name in ("auto2", "site2"):
            f = d.ftp()
            self.addCleanup(f.close)
            self.assertTrue(f.login(name, "pa2" if name == "auto2" else "pwsite2").startswith("230"), name)

        # The group goes with its remaining members, and nothing of theirs stays.
        self.assertEqual(self.call('create s Bowsprit.Server', 'call s DeleteGroup "" "crew" bool:-1')[1:], [-1])
        self.assertEqual(d.sql("SELECT COUNT(*) FROM Accounts WHERE NAME IN ('auto2', 'site2')"), [(0,)])
        self.assertEqual(d.sql("SELECT COUNT(*) FROM GroupAccount"), [(0,)])
        self.assertEqual(self.unreferenced(), leftovers)
        self.assert_rows_exist(self.links("Accounts", "NAME", "boss"), "boss")


if __name__ == "__main__":
    unittest.main()
