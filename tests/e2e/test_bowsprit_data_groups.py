"""Group members made by the automation server's group record log in to the FTP service with the
group's settings and folders, and stop logging in once the group is deleted with its members."""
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


class GroupRecordLoginTest(unittest.TestCase):
    def setUp(self):
        self.d, self.homes = daemon_with_homes(self)

    def helper(self, test, variable, value):
        env = dict(self.d.env, **{variable: value})
        run = subprocess.run([BOWSPRIT_TESTS, "--gtest_filter=GroupForLogin.%s" % test], env=env, timeout=120,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = run.stdout.decode(errors="replace")
        self.assertEqual(run.returncode, 0, out)
        self.assertIn("[  PASSED  ] 1 test", out)
        self.assertNotIn("SKIPPED", out)

    def add_member(self, group, profile, password, fmt):
        self.helper("AddsTheMemberTheEnvironmentNames", "ORVIK_TEST_GROUP_MEMBER",
                    "\t".join([group, profile, password, str(fmt)]))

    def delete_group(self, group, members, expected):
        self.helper("DeletesTheGroupTheEnvironmentNames", "ORVIK_TEST_DELETE_GROUP",
                    "\t".join([group, "1" if members else "0", "1" if expected else "0"]))

    def login(self, profile, password):
        ftp = self.d.ftp()
        try:
            ftp.encoding = "utf-8"
            reply = ftp.login(profile, password)
            listing = ftp.nlst()
            ftp.quit()
            return reply, listing
        finally:
            ftp.close()

    def test_members_log_in_until_their_group_is_deleted(self):
        members = [("m'ary", "s\u00e9cret", 1), ("sha", "pass word", 2), ("plain", "pw", 0)]
        for profile, password, fmt in members:
            self.add_member("crew", profile, password, fmt)
        group = self.d.sql("SELECT ID, SETTINGS_ID, HOME_FOLDER_ID FROM Groups WHERE NAME = 'crew'")
        self.assertEqual(len(group), 1)
        group_id, settings_id, group_folder = group[0]
        self.assertEqual(self.d.sql("SELECT NAME FROM GroupFolders WHERE ID = ?", (group_folder,)),
                         [(os.path.join(self.homes, "crew"),)])
        for profile, password, fmt in members:
            rows = self.d.sql("SELECT ID, SETTINGS_ID, PASSWORD, PASSWORD_FORMAT, ACCOUNT_TYPE, HOME_FOLDER_ID "
                              "FROM Accounts WHERE PROFILE_NAME = ?", (profile,))
            self.assertEqual(len(rows), 1)
            account_id, member_settings, stored, stored_fmt, account_type, folder_id = rows[0]
            self.assertEqual(member_settings, settings_id)
            self.assertEqual(stored, stored_digest(password, fmt) if fmt else password)
            self.assertEqual((stored_fmt, account_type), (fmt, 1))
            home = os.path.join(self.homes, "crew", profile)
            self.assertEqual(self.d.sql("SELECT NAME FROM Folders WHERE ID = ?", (folder_id,)), [(home,)])
            # The group makes its members' folders (AUTO_CREATE_ACCOUNT_FOLDERS is on by default).
            self.assertTrue(os.path.isdir(home))
            self.assertEqual(self.d.sql("SELECT COUNT(*) FROM GroupAccount WHERE GROUP_ID = ? AND ACCOUNT_ID = ?",
                                        (group_id, account_id)), [(1,)])

        self.d.start()
        for profile, password, fmt in members:
            with self.subTest(profile=profile):
                reply, listing = self.login(profile, password)
                self.assertTrue(reply.startswith("230"))
                # A member works in its group's folders: the group's home, where its own folder lies.
                self.assertIn(profile, listing)
                with self.assertRaises(ftplib.error_perm):
                    self.login(profile, password + "x")

        # A group with members is kept unless its members go too.
        self.delete_group("crew", members=False, expected=False)
        self.assertTrue(self.login("plain", "pw")[0].startswith("230"))
        self.delete_group("crew", members=True, expected=True)
        for table in ("Groups", "GroupAccount", "Accounts", "GroupFolders", "Folders", "Settings"):
            self.assertEqual(self.d.sql("SELECT COUNT(*) FROM %s" % table), [(0,)], table)
        for profile, password, fmt in members:
            with self.subTest(profile=profile, deleted=True):
                with self.assertRaises(ftplib.error_perm):
                    self.login(profile, password)


if __name__ == "__main__":
    unittest.main()
