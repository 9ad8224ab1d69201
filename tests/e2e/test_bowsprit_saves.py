"""Two administrators' objects of one record saved one after the other through bowsprit-call:
the second save keeps what the first one wrote to a list of the record, and a record deleted
underneath an open object is not written back."""
import os
import subprocess
import unittest

from ftpd import BUILD
from bowsprit_host import daemon_with_homes, Session, wait_server_gone

BOWSPRIT = os.path.join(BUILD, "bowsprit", "bowsprit")
APPID = "{D2E01F68-B7F1-421F-B3D6-631A33705820}"
SCRIPT = "{5C1A2B3D-0000-4000-8000-00000000AB01}"
TRUE, FALSE, DONE = "0x00000000 VT_BOOL -1", "0x00000000 VT_BOOL 0", "0x00000000 - -"


class SavesTest(unittest.TestCase):
    def setUp(self):
        self.d, self.homes = daemon_with_homes(self)
        subprocess.run([BOWSPRIT, "-RegServer"], env=self.d.env, check=True, capture_output=True, timeout=60)
        self.addCleanup(wait_server_gone, os.path.join(self.d.state, "com", APPID + ".sock"))
        self.d.sql("INSERT INTO Scripts (GUID, TYPE, START_TYPE, NAME, FILENAME, ENABLE) VALUES (?, 0, 1, 's', 's.js', 1)",
                   (SCRIPT,))
        self.sessions = []
        first = self.session()
        for line, want in (('create u Bowsprit.User', None), ('call u Create "" "alice" "pw" 0 ""', TRUE),
                           ('create g Bowsprit.Group', None), ('call g Create "" "crew" ""', TRUE)):
            got = first(line)
            if want:
                self.assertEqual(got, want, line)
        first.close()

    def session(self):
        s = Session(self.d.env)
        self.addCleanup(s.close)
        return s

    def run_lines(self, session, lines):
        for line in lines:
            got = session(line)
            self.assertTrue(got.startswith("0x00000000"), (line, got))
            if line.startswith("call ") and line.split()[2] in ("Open", "Save", "AddMergeFolder"):
                self.assertEqual(got, TRUE, line)

    def test_a_second_save_keeps_the_lists_the_first_one_changed(self):
        user_open = ['create o Bowsprit.User', 'call o Open "" "alice"']
        group_open = ['create o Bowsprit.Group', 'call o Open "" "crew"']
        server_open = ['create o Bowsprit.ServerSettings', 'call o Open "" ""']
        # (what, how both open, what the first one changes, what the second one changes, the
        # rows that show the first one's change)
        cases = [
            ("account IP rule", user_open,
             ['call o GetIPRulesObject => r', 'call r AddIPRule "10.1.2.3" 1 bool:-1'],
             ['put o EmailAddress "second@example.org"'],
             "SELECT HOST_IP_MASK FROM AccountIPRules", [("10.1.2.3",)]),
            ("group IP rule", group_open,
             ['call o GetIPRulesObject => r', 'call r AddIPRule "10.4.5.6" 0 bool:-1'],
             ['put o MaximumLogins 9'],
             "SELECT HOST_IP_MASK FROM GroupIPRules", [("10.4.5.6",)]),
            ("account script link", user_open, ['call o AddScriptID "%s"' % SCRIPT],
             ['put o EmailAddress "second@example.org"'],
             "SELECT COUNT(*) FROM AccountScripts", [(1,)]),
            ("group script link", group_open, ['call o AddScriptID "%s"' % SCRIPT], ['put o MaximumLogins 9'],
             "SELECT COUNT(*) FROM GroupScripts", [(1,)]),
            ("merge folder", user_open, ['call o GetRootFolder => f', 'call f AddMergeFolder "/srv/shared"'],
             ['put o EmailAddress "second@example.org"'],
             "SELECT NAME FROM AccountFoldersMT", [("/srv/shared",)]),
            ("server exclusion", server_open, ['call o GetExclusionsObject => e', 'call e AddEntry "10.7.8.9" 1'],
             ['put o DefaultPort 2222'],
             "SELECT HOST_IP_MASK FROM ServerIPExclusions", [("10.7.8.9",)]),
            ("server domain", server_open, ['call o GetRestrictionsObject => e', 'call e AddEntry "10.7.8.10" 1'],
             ['put o DefaultPort 2223'],
             "SELECT HOST_IP_MASK FROM ServerDomains", [("10.7.8.10",)]),
            ("group grid", group_open, ['call o AllowLoginTime 1 1'], ['call o AllowLoginTime 2 2'],
             "SELECT substr(LOGIN_RESTRICTIONS, 26, 1), substr(LOGIN_RESTRICTIONS, 51, 1) FROM Settings "
             "WHERE ID = (SELECT SETTINGS_ID FROM Groups WHERE NAME = 'crew')", [("1", "1")]),
        ]
        for what, opening, first_change, second_change, query, rows in cases:
            with self.subTest(what):
                a, b = self.session(), self.session()
                self.run_lines(a, opening)
                self.run_lines(b, opening)
                self.run_lines(a, first_change + ['call o Save'])
                self.run_lines(b, second_change + ['call o Save'])
                self.assertEqual(self.d.sql(query), rows)
                # A save with nothing changed writes no list either.
                self.run_lines(b, ['call o Save'])
                self.assertEqual(self.d.sql(query), rows)
                a.close()
                b.close()

    def test_a_list_change_is_written_as_the_difference(self):
        a = self.session()
        self.run_lines(a, ['create o Bowsprit.User', 'call o Open "" "alice"', 'call o GetIPRulesObject => r',
                           'call r AddIPRule "10.0.0.1" 1 bool:-1', 'call r AddIPRule "10.0.0.2" 1 bool:-1',
                           'call o Save'])
        b = self.session()
        self.run_lines(b, ['create o Bowsprit.User', 'call o Open "" "alice"', 'call o GetIPRulesObject => r'])
        ids = b('call r GetIPRulesList').split(" ", 2)[2].strip("[]").split(", ")
        masks = {b('call r GetHostIPMask "%s"' % i).split()[-1]: i for i in ids}
        # The second one removes one rule and disables the other; meanwhile the first one adds one.
        self.run_lines(a, ['call r AddIPRule "10.0.0.3" 0 bool:-1', 'call o Save'])
        self.run_lines(b, ['call r RemoveIPRule "%s"' % masks["10.0.0.1"],
                           'call r SetEnableStatus "%s" bool:0' % masks["10.0.0.2"], 'call o Save'])
        self.assertEqual(self.d.sql("SELECT HOST_IP_MASK, ENABLE FROM AccountIPRules ORDER BY HOST_IP_MASK"),
                         [("10.0.0.2", 0), ("10.0.0.3", 1)])

    def test_records_deleted_underneath_are_not_written(self):
        a = self.session()
        self.run_lines(a, ['create u Bowsprit.User', 'call u Open "" "alice"', 'create g Bowsprit.Group',
                           'call g Open "" "crew"'])
        [(settings, logins)] = self.d.sql("SELECT Settings.ID, MAX_LOGINS FROM Accounts, Settings "
                                          "WHERE NAME = 'alice' AND Settings.ID = SETTINGS_ID")
        self.d.sql("DELETE FROM Accounts WHERE NAME = 'alice'")
        self.d.sql("DELETE FROM Groups WHERE NAME = 'crew'")
        self.assertEqual(a('put u MaximumLogins %d' % (logins + 7)), DONE)
        self.assertEqual(a('call u Save'), FALSE)
        self.assertEqual(self.d.sql("SELECT MAX_LOGINS FROM Settings WHERE ID = ?", (settings,)), [(logins,)])
        # A folder of the deleted account makes no row.
        self.assertEqual(a('call u CreateVirtualFolder "/v" "%s"' % self.homes).split()[1], "VT_DISPATCH")
        self.assertEqual(self.d.sql("SELECT COUNT(*) FROM Folders WHERE ALIAS = '/v'"), [(0,)])
        # A member of the deleted group is not made.
        self.assertEqual(a('call g AddAccount "" "bob" "pw" 0'), FALSE)
        self.assertEqual(self.d.sql("SELECT COUNT(*) FROM Accounts WHERE NAME = 'bob'"), [(0,)])
        self.assertEqual(a('call g Save'), FALSE)


if __name__ == "__main__":
    unittest.main()
