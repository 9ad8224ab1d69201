"""SITE account administration through ftplib: adduser, deluser, chpass, disableuser and
enableuser with and without the rights, the rows they leave in the database, and a new account
that logs in and is limited by its group."""
import base64
import ftplib
import hashlib
import io
import os
import unittest

from ftpd import Daemon

ALL_RIGHTS = {"ENABLE_SITECMD_" + r: 1 for r in (
    "ADDUSER", "DELUSER", "CHPASS", "CHDISABLE", "CHENABLE", "CHUNFO", "CLOSE", "OPEN", "TIME", "WHO",
    "UTOP", "DTOP", "WKUP", "WKDN", "MNUP", "MNDN", "KICK")}


def site(f, text):
    try:
        return f.sendcmd("SITE " + text)
    except ftplib.Error as e:
        return str(e)


def login_reply(d, name, password):
    f = d.ftp()
    try:
        return f.login(name, password)
    except ftplib.Error as e:
        return str(e)
    finally:
        f.close()


def stored(password, fmt):
    data = password.encode("utf-16-le")
    digest = hashlib.md5(data) if fmt == 1 else hashlib.sha1(data)
    return base64.b64encode(digest.digest()).decode().rstrip("=")


class SiteAccountsTest(unittest.TestCase):
    def start(self, password_format=0, prepare=None):
        d = Daemon(server_settings={"PASSWORD_FORMAT": password_format, "BAN_LOGIN_FAILURES": 0,
                                    "BAN_HAMMERING_IPS": 0, "LOG_CLIENT_ACTIVITY": 1})
        self.addCleanup(d.close)
        self.base = os.path.join(d.dir, "homes")
        d.set_account_home_base(self.base)
        d.add_account("boss", "b0ss", settings=dict(IDLE_TIMEOUT=300, **ALL_RIGHTS))
        d.add_account("helper", "h3lp", settings={"IDLE_TIMEOUT": 300, "ENABLE_SITECMD_CHPASS": 1,
                                                  "ENABLE_SITECMD_WHO": 1})
        d.add_account("plain", "pl41n")
        # The group: read-only shared tree, no SITE rights of its own.
        self.shared = os.path.join(d.dir, "shared")
        os.makedirs(self.shared)
        with open(os.path.join(self.shared, "readme.txt"), "w") as f:
            f.write("hello")
        settings = d.insert("Settings", IDLE_TIMEOUT=300, ENABLE_SITECMD_WHO=0)
        quota = d.insert("Quotas", ENABLE_QUOTA=0)
        ratio = d.insert("Ratios", ENABLE_RATIO=0)
        self.group = d.insert("Groups", NAME="crew", SETTINGS_ID=settings, QUOTA_ID=quota, RATIO_ID=ratio,
                              DISABLE_GROUP=0, MAX_USERS_TYPE=0)
        self.group_settings = settings
        root = d.insert("GroupFolders", GROUP_ID=self.group, ROOT_ID=-1, NAME=self.shared, ALIAS="/", TYPE=0,
                        FILE_PERMISSION_READ=1, FILE_PERMISSION_WRITE=0, FOLDER_PERMISSION_LIST=1,
                        FOLDER_PERMISSION_DENY=0, PASS_DOWN_FLAGS=1)
        d.update("GroupFolders", root, ROOT_ID=root)
        d.update("Groups", self.group, HOME_FOLDER_ID=root)
        if prepare:
            prepare(d)
        d.start()
        self.d = d
        self.boss = d.ftp()
        self.boss.login("boss", "b0ss")
        self.addCleanup(self.boss.close)
        return d

    def account(self, name):
        rows = self.d.sql("SELECT ID, ACCOUNT_ID, SETTINGS_ID, HOME_FOLDER_ID, RATIO_ID, QUOTA_ID, PASSWORD, "
                          "PASSWORD_FORMAT, ACCOUNT_TYPE, FOLDER_PROPERTIES, ACCOUNT_ENABLED FROM Accounts "
                          "WHERE NAME = ?", (name,))
        keys = ("id", "account_id", "settings", "folder", "ratio", "quota", "password", "format", "type",
                "folders", "enabled")
        return [dict(zip(keys, r)) for r in rows]

    def test_adduser_makes_a_member_that_logs_in_limited_by_its_group(self):
        d = self.start()
        home = os.path.join(self.base, "newbie")
        self.assertEqual(site(self.boss, "adduser crew newbie n3wp4ss %s" % home), '200 User "newbie" created.')
        [acc] = self.account("newbie")
        self.assertEqual(acc["account_id"], acc["id"])
        self.assertEqual((acc["type"], acc["folders"], acc["password"], acc["format"], acc["enabled"]),
                         (1, 2, "n3wp4ss", 0, 1))
        group = d.sql("SELECT SETTINGS_ID, RATIO_ID, QUOTA_ID FROM Groups WHERE ID = ?", (self.group,))[0]
        # It shares its group's settings, ratio and quota rows.
        self.assertEqual((acc["settings"], acc["ratio"], acc["quota"]), group)
        self.assertEqual(d.sql("SELECT IDLE_TIMEOUT, ENABLE_SITECMD_WHO FROM Settings WHERE ID = ?",
                               (acc["settings"],)), [(300, 0)])
        self.assertEqual(d.sql("SELECT GROUP_ID FROM GroupAccount WHERE ACCOUNT_ID = ?", (acc["id"],)),
                         [(self.group,)])
        self.assertEqual(d.sql("SELECT ACCOUNT_ID, ROOT_ID, NAME, ALIAS FROM Folders WHERE ID = ?",
                               (acc["folder"],)), [(acc["id"], acc["folder"], home, "/")])

        # It logs in; the group's tree is read-only and the group grants no SITE right.
        f = d.ftp()
        self.addCleanup(f.close)
        self.assertTrue(f.login("newbie", "n3wp4ss").startswith("230"))
        self.assertIn("readme.txt", f.nlst())
        with self.assertRaises(ftplib.error_perm):
            f.storbinary("STOR new.txt", io.BytesIO(b"x"))
        self.assertEqual(site(f, "who"), "550 Permission Denied")
        self.assertFalse(os.path.exists(os.path.join(self.shared, "new.txt")))

        # A second account of that name, an unknown group, and home folders outside the base are
        # refused, and nothing is written for them.
        before = d.sql("SELECT COUNT(*) FROM Accounts")[0][0], d.sql("SELECT COUNT(*) FROM Folders")[0][0], \
            d.sql("SELECT COUNT(*) FROM Settings")[0][0]
        for command, name in (("adduser crew newbie x %s" % home, "newbie"),
                              ("adduser nogroup other x %s" % os.path.join(self.base, "other"), "other"),
                              ("adduser crew esc x %s/../outside" % self.base, "esc"),
                              ("adduser crew esc2 x /etc", "esc2")):
            with self.subTest(command=command):
                self.assertEqual(site(self.boss, command), '550 Error creating user "%s".' % name)
        after = d.sql("SELECT COUNT(*) FROM Accounts")[0][0], d.sql("SELECT COUNT(*) FROM Folders")[0][0], \
            d.sql("SELECT COUNT(*) FROM Settings")[0][0]
        self.assertEqual(before, after)
        # A failure at the last row leaves no half-made account behind.
        d.sql("CREATE TRIGGER refuse_member BEFORE INSERT ON GroupAccount BEGIN SELECT RAISE(ABORT, 'no'); END")
        self.assertEqual(site(self.boss, "adduser crew half x %s" % os.path.join(self.base, "half")),
                         '550 Error creating user "half".')
        d.sql("DROP TRIGGER refuse_member")
        self.assertEqual(self.account("half"), [])
        after = d.sql("SELECT COUNT(*) FROM Accounts")[0][0], d.sql("SELECT COUNT(*) FROM Folders")[0][0], \
            d.sql("SELECT COUNT(*) FROM Settings")[0][0]
        self.assertEqual(before, after)
        self.assertEqual(site(self.boss, "adduser crew onlythree x"),
                         '501 Invalid syntax. use "site adduser group username password homefolder". see site help')

    def test_new_passwords_take_the_servers_format(self):
        for fmt in (1, 2):
            with self.subTest(format=fmt):
                d = self.start(fmt)
                home = os.path.join(self.base, "dig")
                self.assertEqual(site(self.boss, "adduser crew dig s3cr3t %s" % home), '200 User "dig" created.')
                [acc] = self.account("dig")
                self.assertEqual((acc["password"], acc["format"]), (stored("s3cr3t", fmt), fmt))
                self.assertTrue(login_reply(d, "dig", "s3cr3t").startswith("230"))
                self.assertEqual(site(self.boss, "chpass plain fr3sh"), '200 User "plain" password changed.')
                [acc] = self.account("plain")
                self.assertEqual((acc["password"], acc["format"]), (stored("fr3sh", fmt), fmt))
                self.assertTrue(login_reply(d, "plain", "fr3sh").startswith("230"))

    def test_rights_are_needed_and_refusals_change_nothing(self):
        d = self.start()
        f = d.ftp()
        self.addCleanup(f.close)
        f.login("plain", "pl41n")
        home = os.path.join(self.base, "x")
        for command in ("adduser crew x y %s" % home, "deluser boss", "chpass boss z", "disableuser boss",
                        "enableuser boss"):
            with self.subTest(command=command):
                self.assertEqual(site(f, command), "550 Permission Denied")
        [boss] = self.account("boss")
        self.assertEqual((boss["password"], boss["enabled"]), ("b0ss", 1))
        self.assertEqual(self.account("x"), [])

    def test_chpass_cannot_reach_a_more_privileged_account(self):
        d = self.start()
        f = d.ftp()
        self.addCleanup(f.close)
        f.login("helper", "h3lp")
        self.assertEqual(site(f, "chpass boss t4ken"), '550 Error changing password for "boss".')
        self.assertEqual(self.account("boss")[0]["password"], "b0ss")
        # Accounts holding no right the helper lacks, its own included, can be changed.
        self.assertEqual(site(f, "chpass plain ch4nged"), '200 User "plain" password changed.')
        self.assertEqual(site(f, "chpass helper m1ne"), '200 User "helper" password changed.')
        self.assertEqual(self.account("plain")[0]["password"], "ch4nged")
        self.assertEqual(site(f, "chpass nobody x"), '550 Error changing password for "nobody".')
        self.assertEqual(site(f, "chpass onlyone"),
                         '501 Invalid syntax. use "site chpass username password". see site help')

    def test_each_account_command_stays_within_the_callers_rights(self):
        # One caller per command holding that command's right alone, and for each an account of
        # its own holding every SITE right (disabled where the command would enable it); a group
        # whose settings hold every SITE right. Each caller may act on a plain account, never on
        # the all-rights one, and may not make a member of the all-rights group.
        callers = {"ADDUSER": "adder", "DELUSER": "deleter", "CHPASS": "passer", "CHDISABLE": "disabler",
                   "CHENABLE": "enabler"}

        def prepare(d):
            for right, name in callers.items():
                d.add_account(name, "pw", settings={"IDLE_TIMEOUT": 300, "ENABLE_SITECMD_" + right: 1})
            for kind in ("del", "pass", "dis", "en"):
                enabled = {"ACCOUNT_ENABLED": 0 if kind == "en" else 1}
                d.add_account("top_" + kind, "t0p", settings=dict(IDLE_TIMEOUT=300, **ALL_RIGHTS), account=enabled)
                d.add_account("low_" + kind, "pw", account=enabled)
            settings = d.insert("Settings", IDLE_TIMEOUT=300, **ALL_RIGHTS)
            d.insert("Groups", NAME="admins", SETTINGS_ID=settings, QUOTA_ID=d.insert("Quotas", ENABLE_QUOTA=0),
                     RATIO_ID=d.insert("Ratios", ENABLE_RATIO=0), DISABLE_GROUP=0, MAX_USERS_TYPE=0)

        d = self.start(prepare=prepare)
        home = os.path.join(self.base, "mole")
        rows = [
            # caller, refused command and its reply, the account it must leave as it was,
            # allowed command and its reply
            ("adder", "adduser admins mole m0le %s" % home, '550 Error creating user "mole".', "mole",
             "adduser crew mole m0le %s" % home, '200 User "mole" created.'),
            ("deleter", "deluser top_del", '550 Error deleting user "top_del".', "top_del",
             "deluser low_del", '200 User "low_del" deleted.'),
            ("passer", "chpass top_pass t4ken", '550 Error changing password for "top_pass".', "top_pass",
             "chpass low_pass n3w", '200 User "low_pass" password changed.'),
            ("disabler", "disableuser top_dis", "550 Error disabling user top_dis.", "top_dis",
             "disableuser low_dis", "200 User low_dis account disabled."),
            ("enabler", "enableuser top_en", "550 Error enabling user top_en.", "top_en",
             "enableuser low_en", "200 User low_en account enabled."),
        ]
        for caller, refused, refusal, kept, allowed, done in rows:
            with self.subTest(caller=caller):
                before = self.account(kept)
                f = d.ftp()
                self.addCleanup(f.close)
                f.login(caller, "pw")
                self.assertEqual(site(f, refused), refusal)
                self.assertEqual(self.account(kept), before)
                self.assertEqual(site(f, allowed), done)
                f.close()
        self.assertIn("Login is incorrect", login_reply(d, "top_pass", "t4ken"))
        self.assertEqual(self.account("low_del"), [])
        self.assertEqual(self.account("low_pass")[0]["password"], "n3w")
        self.assertEqual(self.account("low_dis")[0]["enabled"], 0)
        self.assertEqual(self.account("low_en")[0]["enabled"], 1)
        self.assertEqual(len(self.account("mole")), 1)

    def test_a_nul_in_a_name_or_password_is_a_syntax_error(self):
        d = self.start()
        home = os.path.join(self.base, "nul")
        adduser = '501 Invalid syntax. use "site adduser group username password homefolder". see site help'
        chpass = '501 Invalid syntax. use "site chpass username password". see site help'
        rows = [
            ("adduser crew nu\0l pw %s" % home, adduser),
            ("adduser crew nul p\0w %s" % home, adduser),
            ("adduser cr\0ew nul pw %s" % home, adduser),
            ("chpass pl\0ain x", chpass),
            ("chpass plain n\0ew", chpass),
            ("deluser plain\0x", '501 Invalid syntax. use "site deluser username". see site help'),
            ("disableuser plain\0x", '501 Invalid syntax. use "site disableuser username". see site help'),
        ]
        [plain] = self.account("plain")
        accounts = d.sql("SELECT COUNT(*) FROM Accounts")
        for command, syntax in rows:
            with self.subTest(command=command):
                self.assertEqual(site(self.boss, command), syntax)
                self.assertEqual(self.account("plain"), [plain])
                self.assertEqual(d.sql("SELECT COUNT(*) FROM Accounts"), accounts)
        self.assertFalse(os.path.exists(home))

    def test_disable_enable_and_delete(self):
        d = self.start()
        self.assertEqual(site(self.boss, "disableuser plain"), "200 User plain account disabled.")
        self.assertEqual(self.account("plain")[0]["enabled"], 0)
        self.assertIn("Disabled", login_reply(d, "plain", "pl41n"))
        self.assertEqual(site(self.boss, "enableuser plain"), "200 User plain account enabled.")
        self.assertTrue(login_reply(d, "plain", "pl41n").startswith("230"))
        self.assertEqual(site(self.boss, "disableuser nobody"), "550 Error disabling user nobody.")
        self.assertEqual(site(self.boss, "enableuser nobody"), "550 Error enabling user nobody.")
        self.assertEqual(site(self.boss, "enableuser"),
                         '501 Invalid syntax. use "site enableuser username". see site help')

        # Every row that names the account goes; the group's rows stay.
        self.assertEqual(site(self.boss, "adduser crew gone pw %s" % os.path.join(self.base, "gone")),
                         '200 User "gone" created.')
        [acc] = self.account("gone")
        aid = acc["id"]
        d.sql('INSERT INTO AccountLimits (ACCOUNT_ID, TYPE, DIRECTION, UNITS, "LIMIT", ENABLED) '
              "VALUES (?, 0, 0, 0, 1, 1)", (aid,))
        d.insert("AccountIPRules", ACCOUNT_ID=aid, HOST_IP_MASK="10.*", RESTRICTION_TYPE=0, ENABLE=1)
        d.insert("AutoOSLoginRules", ACCOUNT_ID=aid, LOGIN_NAME="gone", ACCESS_TYPE=0)
        d.insert("OSUsers", ACCOUNT_ID=aid, USERNAME="gone")
        d.insert("BanList", ACCOUNT_ID=aid, BANNED_IP="10.0.0.1", BAN_TYPE=0)
        self.assertEqual(site(self.boss, "deluser gone"), '200 User "gone" deleted.')
        for table in ("Accounts", "Folders", "GroupAccount", "AccountLimits", "AccountIPRules",
                      "AutoOSLoginRules", "OSUsers", "BanList", "AccountFoldersMT", "AccountScripts"):
            with self.subTest(table=table):
                self.assertEqual(d.sql("SELECT COUNT(*) FROM %s WHERE ACCOUNT_ID = ?" % table, (aid,)), [(0,)])
        group = d.sql("SELECT SETTINGS_ID, RATIO_ID, QUOTA_ID FROM Groups WHERE ID = ?", (self.group,))[0]
        self.assertEqual(group[0], self.group_settings)
        for table, row in zip(("Settings", "Ratios", "Quotas"), group):
            with self.subTest(table=table):
                self.assertEqual(d.sql("SELECT COUNT(*) FROM %s WHERE ID = ?" % table, (row,)), [(1,)])
        self.assertIn("Login is incorrect", login_reply(d, "gone", "pw"))
        self.assertEqual(site(self.boss, "deluser gone"), '550 Error deleting user "gone".')

    def test_passwords_are_masked_in_the_client_log(self):
        d = self.start()
        site(self.boss, "adduser crew masked hidd3n %s" % os.path.join(self.base, "masked"))
        site(self.boss, "chpass masked hidd3n2")
        self.boss.quit()

        def logged():
            texts = [t for p, t in d.client_logs().items() if p.startswith("boss" + os.sep)]
            return [t for t in texts if "User Quit" in t and "SITE chpass" in t]
        [text] = d.wait_for(logged, what="the client log of the session")
        self.assertNotIn("hidd3n", text)
        self.assertIn("SITE adduser crew masked xxxxx ", text)
        self.assertIn("SITE chpass masked xxxxx", text)
        self.assertNotIn("hidd3n", d.log_text())


if __name__ == "__main__":
    unittest.main()
