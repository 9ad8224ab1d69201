"""Accounts, groups and member accounts administered through the automation server with
bowsprit-call: every property put, saved, read back from its column and got again; what the
objects answer with nothing open; group members; and the FTP service logging the accounts in."""
import base64
import datetime
import ftplib
import hashlib
import json
import os
import subprocess
import time
import unittest

from ftpd import BUILD
from bowsprit_host import daemon_with_homes, socket_answers, wait_server_gone

BOWSPRIT = os.path.join(BUILD, "bowsprit", "bowsprit")
CALL = os.path.join(BUILD, "bowsprit", "bowsprit-call")
APPID = "{D2E01F68-B7F1-421F-B3D6-631A33705820}"

VT_EMPTY, VT_I4, VT_DATE, VT_BSTR, VT_DISPATCH, VT_BOOL, VT_ARRAY_VARIANT = 0, 3, 7, 8, 9, 11, 0x200C

# The columns of the SETTINGS row that accounts and groups both show, as (property, type,
# column); "nbool" is a boolean shown as the negation of its column.
SETTINGS_PROPERTIES = [
    ("MaximumLogins", "long", "MAX_LOGINS"),
    ("IdleTimeout", "long", "IDLE_TIMEOUT"),
    ("HideHiddenFilesFolders", "bool", "HIDE_HIDDEN_FILES"),
    ("MaxSameIPLogin", "long", "MAX_MULTI_LOGIN"),
    ("EnableMaxSameLoginIPCheck", "bool", "ENABLE_MULTI_LOGIN"),
    ("EnableBandwidthControl", "bool", "USE_BANDWIDTH_CAP"),
    ("MaxUploadBandwidth", "long", "UPLOAD_BANDWIDTH_CAP"),
    ("MaxDownloadBandwidth", "long", "DOWNLOAD_BANDWIDTH_CAP"),
    ("ShareBandwidth", "nbool", "USE_BANDWIDTH_PER_USER"),
    ("LoginMessageFile", "text", "LOGIN_FILE"),
    ("CustomListenAddress", "text", "LISTEN_ADDRESS"),
    ("CustomListenPort", "long", "LISTEN_PORT"),
    ("BanType", "long", "BAN_TYPE"),
    ("BanInterval", "long", "BAN_INTERVAL"),
    ("IdleType", "long", "IDLE_TYPE"),
    ("ConnectionRetryInterval", "long", "RETRY_INTERVAL"),
    ("AllowIdling", "bool", "ENABLE_ALLOW_IDLING"),
    ("BlockFXP", "bool", "ENABLE_BLOCK_FXP"),
    ("BypassServerMax", "bool", "ENABLE_BYPASS_SERVER_MAX"),
    ("HammerBan", "bool", "ENABLE_RETRY_BAN"),
    ("OwnerCreate", "bool", "ENABLE_OWNER_CREATE"),
    ("GlobalPermBan", "bool", "ENABLE_GLOBAL_PERM_BAN"),
    ("EnableLoginMessage", "bool", "ENABLE_LOGIN_MESSAGE"),
    ("SiteAddUser", "bool", "ENABLE_SITECMD_ADDUSER"),
    ("SiteDelUser", "bool", "ENABLE_SITECMD_DELUSER"),
    ("SiteChangePassword", "bool", "ENABLE_SITECMD_CHPASS"),
    ("SiteUserInfo", "bool", "ENABLE_SITECMD_CHUNFO"),
    ("SiteClose", "bool", "ENABLE_SITECMD_CLOSE"),
    ("SiteOpen", "bool", "ENABLE_SITECMD_OPEN"),
    ("SiteTime", "bool", "ENABLE_SITECMD_TIME"),
    ("SiteWho", "bool", "ENABLE_SITECMD_WHO"),
    ("SiteTopUploaders", "bool", "ENABLE_SITECMD_UTOP"),
    ("SiteTopDownloaders", "bool", "ENABLE_SITECMD_DTOP"),
    ("SiteKick", "bool", "ENABLE_SITECMD_KICK"),
    ("EnableLoginTimeRestrictions", "bool", "USE_LOGIN_RESTRICTIONS"),
    ("SiteEnableUser", "bool", "ENABLE_SITECMD_CHENABLE"),
    ("SiteDisableUser", "bool", "ENABLE_SITECMD_CHDISABLE"),
    ("EnableCustomListen", "bool", "ENABLE_CUSTOM_LISTEN"),
    ("ConnectionLoginAttempts", "long", "MAX_LOGIN_ATTEMPTS"),
]

# The login fields of an ACCOUNTS row, which the member account object shows too.
LOGIN_PROPERTIES = [
    ("Profilename", "text", "PROFILE_NAME"),
    ("Username", "text", "NAME"),
    ("Password", "text", "PASSWORD"),
    ("UseExpireDate", "bool", "USE_EXPIRE_DATE"),
    ("ExpiryDate", "date", "EXPIRE_DATE"),
    ("EnableAccount", "bool", "ACCOUNT_ENABLED"),
    ("EmailAddress", "text", "EMAIL"),
    ("OSAuthentication", "bool", "OS_AUTHENTICATION"),
    ("EnableImpersonation", "bool", "IMPERSONATE_CLIENT"),
    ("AuthenticationServer", "text", "AUTHENTICATION_SERVER"),
    ("Comments", "text", "COMMENTS"),
]

# The rest of the account's ACCOUNTS columns.
ACCOUNT_PROPERTIES = LOGIN_PROPERTIES + [
    ("DisabledMessage", "text", "DISABLED_REASON"),
    ("PasswordFormat", "long", "PASSWORD_FORMAT"),
    ("LogFileTransfers", "bool", "LOG_FILE_TRANSFERS"),
    ("UseIPRules", "bool", "ENABLE_IP_RULES"),
    ("BlockUnlistedIPMasks", "bool", "BLOCK_UNLISTED_IPMASKS"),
    ("RatioProperties", "long", "RATIO_PROPERTIES"),
    ("QuotaProperties", "long", "QUOTA_PROPERTIES"),
    ("IPRulesProperties", "long", "IPRULES_PROPERTIES"),
    ("ScriptProperties", "long", "SCRIPT_PROPERTIES"),
]

# The account's SETTINGS columns beyond those a group shows.
ACCOUNT_SETTINGS_PROPERTIES = SETTINGS_PROPERTIES + [("AllowAnonymousAccess", "bool", "ALLOW_ANONYMOUS")]

GROUP_PROPERTIES = [
    ("Name", "text", "NAME"),
    ("EnableGroup", "nbool", "DISABLE_GROUP"),
    ("DisabledMessage", "text", "DISABLED_REASON"),
    ("SharedFolderName", "text", "SHARED_FOLDER_NAME"),
    ("AutoCreateAccountFolders", "bool", "AUTO_CREATE_ACCOUNT_FOLDERS"),
    ("SeparateSharedFolder", "bool", "SEPARATE_SHARED_FOLDER"),
    ("UseIPRules", "bool", "ENABLE_IP_RULES"),
    ("BlockUnlistedIPMasks", "bool", "BLOCK_UNLISTED_IPMASKS"),
]

# Members that are no column property, with what each answers with nothing open: (kind, member,
# arguments, expected vt or None for an unwritten result). All three classes have the first.
FOLDER_MEMBERS = [
    ("call", "CreateVirtualFolder", '"/v" "/tmp"', VT_DISPATCH),
    ("call", "CreateSpecialFolder", '1 "/tmp"', VT_DISPATCH),
    ("call", "Save", "", VT_BOOL),
    ("call", "GetRootFolder", "", VT_DISPATCH),
    ("call", "GetVirtualFolder", "1", VT_DISPATCH),
    ("call", "GetSpecialFolder", "1", VT_DISPATCH),
    ("call", "GetVirtualFolders", "0", None),
    ("call", "GetSpecialFolders", "0", None),
]

GRID_AND_SCRIPT_MEMBERS = [
    ("call", "AllowLoginTime", "0 0", None),
    ("call", "DenyLoginTime", "0 0", None),
    ("call", "LoginTimeStatus", "0 0", VT_BOOL),
    ("call", "GetIPRulesObject", "", VT_DISPATCH),
    ("call", "GetScriptsIDList", "", None),
    ("call", "AddScriptID", '"S"', None),
    ("call", "RemoveScriptID", '"S"', None),
]

USER_OTHER_MEMBERS = FOLDER_MEMBERS + GRID_AND_SCRIPT_MEMBERS + [
    ("get", "PasswordHash", "", VT_I4),
    ("get", "InGroup", "", VT_BOOL),
    ("get", "GroupName", "", VT_BSTR),
    ("call", "GetRatio", "", VT_DISPATCH),
    ("call", "GetQuota", "", VT_DISPATCH),
    ("get", "UseAccountFolders", "", VT_BOOL),
    ("get", "UseParentFolders", "", VT_BOOL),
    ("get", "MergeAccountParentFolders", "", VT_BOOL),
    ("call", "DeleteFolder", "1", VT_BOOL),
    ("get", "UserID", "", VT_I4),
    ("call", "ChangePassword", '"pw"', VT_BOOL),
]

GROUP_OTHER_MEMBERS = FOLDER_MEMBERS + GRID_AND_SCRIPT_MEMBERS + [
    ("call", "AddAccount", '"" "x" "pw" 0', VT_BOOL),
    ("call", "GetRatio", "", VT_DISPATCH),
    ("call", "GetQuota", "", VT_DISPATCH),
    ("get", "ApplyMaxUsersToGroup", "", VT_BOOL),
    ("get", "ApplyMaxUsersToAccounts", "", VT_BOOL),
    ("call", "DeleteFolder", "1", VT_BOOL),
    ("get", "GroupID", "", VT_I4),
]

GROUP_USER_OTHER_MEMBERS = FOLDER_MEMBERS

DEFAULTS = {"text": (VT_BSTR, ""), "long": (VT_I4, 0), "bool": (VT_BOOL, 0), "nbool": (VT_BOOL, 0)}


def stored_digest(password, fmt):
    digest = (hashlib.md5 if fmt == 1 else hashlib.sha1)(password.encode("utf-16-le")).digest()
    return base64.b64encode(digest).decode().rstrip("=")


def ole_date_text(value):
    moment = datetime.datetime(1899, 12, 30) + datetime.timedelta(days=value)
    return moment.strftime("%Y-%m-%d %H:%M:%S")


class Result:
    def __init__(self, record):
        self.hr = int(record["hr"], 16)
        self.vt = record.get("vt")
        self.value = record.get("value")

    def __repr__(self):
        return "Result(0x%08X, %r, %r)" % (self.hr, self.vt, self.value)


class AccountObjectsTest(unittest.TestCase):
    def setUp(self):
        self.d, self.homes = daemon_with_homes(self)
        self.conn = "Provider=Microsoft.Jet.OLEDB.4.0; data source=%s" % self.d.db
        self.socket = os.path.join(self.d.state, "com", APPID + ".sock")
        # Registered as a plain server: the first activation starts it, it ends after its last
        # client.
        run = subprocess.run([BOWSPRIT, "-RegServer"], env=self.d.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.addCleanup(self.wait_server_gone)

    def answers(self):
        return socket_answers(self.socket)

    def wait_server_gone(self):
        wait_server_gone(self.socket)

    def call(self, lines):
        script = "\n".join(lines) + "\n"
        run = subprocess.run([CALL, "--json"], input=script, env=self.d.env, capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        results = [Result(json.loads(line)) for line in run.stdout.splitlines()]
        self.assertEqual(len(results), len(lines), run.stdout)
        for line, r in zip(lines, results):
            self.assertEqual(r.hr, 0, "%s: %r" % (line, r))
        return results

    # ---- rows ------------------------------------------------------------------------------
    def account(self, profile, columns="*"):
        con_rows = self.d.sql("SELECT %s FROM Accounts WHERE PROFILE_NAME = ?" % columns, (profile,))
        self.assertEqual(len(con_rows), 1, profile)
        return con_rows[0]

    def column(self, table, key_column, key, column):
        rows = self.d.sql("SELECT %s FROM %s WHERE %s = ?" % (column, table, key_column), (key,))
        self.assertEqual(len(rows), 1, (table, key))
        return rows[0][0]

    def settings_column(self, settings_id, column):
        return self.column("Settings", "ID", settings_id, column)

    # ---- the round trip of a property table ------------------------------------------------
    def put_literal(self, name, kind, index, bool_literal):
        if kind == "text":
            return '"t-%s"' % name
        if kind == "long":
            return str(100 + index)
        if kind == "date":
            return "date:%s" % (45000.5 + index)
        return bool_literal

    def expected(self, name, kind, index, bool_raw):
        """(column value, got value) of a put made by put_literal."""
        if kind == "text":
            return "t-" + name, "t-" + name
        if kind == "long":
            return 100 + index, 100 + index
        if kind == "date":
            return ole_date_text(45000.5 + index), 45000.5 + index
        # Booleans are compared by truth: the database keeps its own form of true.
        if kind == "nbool":
            return bool_raw != -1, (-1 if bool_raw == -1 else 0)
        return bool_raw == -1, (-1 if bool_raw == -1 else 0)

    def round_trip(self, progid, open_line, reopen_line, table, read_column):
        """Puts every property of the table (VARIANT_TRUE first, then a VARIANT_BOOL of 1),
        saves, reads each column back by its name and gets each property from a new object."""
        for bool_literal, bool_raw in (("bool:-1", -1), ("bool:1", 1)):
            with self.subTest(bools=bool_literal):
                lines = ["create o %s" % progid, open_line if bool_raw == -1 else reopen_line]
                for i, (name, kind, _row, _column) in enumerate(table):
                    lines.append("put o %s %s" % (name, self.put_literal(name, kind, i, bool_literal)))
                lines += ["call o Save", "release o", "create o %s" % progid, reopen_line]
                lines += ["get o %s" % name for name, _k, _r, _c in table]
                results = self.call(lines)
                self.assertEqual(results[1].value, -1, "open")
                saved = results[2 + len(table)]
                self.assertEqual((saved.vt, saved.value), (VT_BOOL, -1), "save")
                self.assertEqual(results[5 + len(table)].value, -1, "reopen")
                gets = results[6 + len(table):]
                for i, (name, kind, row, column) in enumerate(table):
                    stored, got = self.expected(name, kind, i, bool_raw)
                    column_value = read_column(row, column)
                    if kind in ("bool", "nbool"):
                        column_value = bool(column_value)
                    self.assertEqual(column_value, stored, name)
                    self.assertEqual(gets[i].value, got, name)

    def nothing_open(self, progid, table, others, prelude=()):
        """Every member of an object with nothing open: gets give their default (a date nothing),
        puts do nothing, methods give their default or leave their result unwritten."""
        lines = ["create o %s" % progid] + list(prelude)
        checks = []
        for name, kind, _column in table:
            lines.append("put o %s %s" % (name, self.put_literal(name, kind, 0, "bool:-1")))
            checks.append(None)
            lines.append("get o %s" % name)
            checks.append(None if kind == "date" else DEFAULTS[kind])
        for verb, name, args, vt in others:
            lines.append(("%s o %s %s" % (verb, name, args)).rstrip())
            if vt is None:
                checks.append(None)
            else:
                checks.append((vt, {VT_BSTR: "", VT_I4: 0, VT_BOOL: 0, VT_DISPATCH: None}[vt]))
        results = self.call(lines)[1 + len(prelude):]
        for line, check, r in zip(lines[1 + len(prelude):], checks, results):
            if check is None:
                self.assertIsNone(r.vt, line)
            else:
                self.assertEqual((r.vt, r.value), check, line)

    # ---- tests ---------------------------------------------------------------------------
    def test_account_properties_reach_their_columns(self):
        self.assertEqual([r.value for r in self.call(['create u Bowsprit.User',
                                                      'call u Create "" "alice" "pw" 0 ""'])][1], -1)
        settings_id, = self.account("alice", "SETTINGS_ID")
        table = [(n, k, "A", c) for n, k, c in ACCOUNT_PROPERTIES]
        table += [(n, k, "S", c) for n, k, c in ACCOUNT_SETTINGS_PROPERTIES]

        def read(row, column):
            if row == "S":
                return self.settings_column(settings_id, column)
            return self.column("Accounts", "SETTINGS_ID", settings_id, column)

        # The profile name is one of the puts: the account opens again under its new name.
        self.round_trip("Bowsprit.User", 'call o Open "" "alice"', 'call o Open "" "t-Profilename"', table, read)

    def test_group_properties_reach_their_columns(self):
        self.assertEqual(self.call(['create g Bowsprit.Group', 'call g Create "" "crew" ""'])[1].value, -1)
        group_id, settings_id = self.d.sql("SELECT ID, SETTINGS_ID FROM Groups WHERE NAME = 'crew'")[0]
        table = [(n, k, "G", c) for n, k, c in GROUP_PROPERTIES]
        table += [(n, k, "S", c) for n, k, c in SETTINGS_PROPERTIES]

        def read(row, column):
            if row == "S":
                return self.settings_column(settings_id, column)
            return self.column("Groups", "ID", group_id, column)

        self.round_trip("Bowsprit.Group", 'call o Open "" "crew"', 'call o Open "" "t-Name"', table, read)

    def test_member_account_properties_reach_their_columns(self):
        self.call(['create g Bowsprit.Group', 'call g Create "" "crew" ""', 'call g Open "" "crew"',
                   'call g AddAccount "" "mate" "pw" 1'])
        account_id, = self.account("mate", "ID")
        table = [(n, k, "A", c) for n, k, c in LOGIN_PROPERTIES]
        self.round_trip("Bowsprit.GroupUser", 'call o Open "%s" "mate"' % self.conn,
                        'call o Open "%s" "t-Profilename"' % self.conn, table,
                        lambda row, column: self.column("Accounts", "ID", account_id, column))

    def test_choices_and_aliases(self):
        self.call(['create u Bowsprit.User', 'call u Create "" "solo" "pw" 0 ""',
                   'create g Bowsprit.Group', 'call g Create "" "crew" ""'])
        r = self.call([
            'create u Bowsprit.User', 'call u Open "" "solo"',
            # One property, two names; the put is not checked.
            'put u PasswordHash 9', 'get u PasswordFormat', 'put u PasswordFormat 1', 'get u PasswordHash',
            # The folder choice is a group member's: on a stand-alone account puts do nothing.
            'get u MergeAccountParentFolders', 'put u UseAccountFolders bool:-1', 'get u UseAccountFolders',
            'call u Save',
            'create g Bowsprit.Group', 'call g Open "" "crew"',
            'get g ApplyMaxUsersToAccounts', 'put g ApplyMaxUsersToGroup bool:0', 'get g ApplyMaxUsersToGroup',
            'get g ApplyMaxUsersToAccounts', 'call g Save',
        ])
        self.assertEqual([r[i].value for i in (3, 5, 6, 8, 9)], [9, 1, -1, 0, -1])
        self.assertEqual(self.account("solo", "PASSWORD_FORMAT, FOLDER_PROPERTIES"), (1, 0))
        # Either put makes its own choice, whatever the value.
        self.assertEqual([r[i].value for i in (14, 15, 16)], [-1, 0, -1])
        self.assertEqual(self.d.sql("SELECT MAX_USERS_TYPE FROM Groups WHERE NAME = 'crew'"), [(1,)])
        r = self.call(['create g Bowsprit.Group', 'call g Open "" "crew"', 'put g ApplyMaxUsersToAccounts bool:0',
                       'get g ApplyMaxUsersToGroup', 'get g ApplyMaxUsersToAccounts', 'call g Save'])
        self.assertEqual([x.value for x in r[3:5]], [0, -1])
        self.assertEqual(self.d.sql("SELECT MAX_USERS_TYPE FROM Groups WHERE NAME = 'crew'"), [(0,)])

    def test_objects_with_nothing_open(self):
        user_table = ACCOUNT_PROPERTIES + ACCOUNT_SETTINGS_PROPERTIES
        self.nothing_open("Bowsprit.User", user_table, USER_OTHER_MEMBERS)
        self.nothing_open("Bowsprit.Group", GROUP_PROPERTIES + SETTINGS_PROPERTIES, GROUP_OTHER_MEMBERS)
        self.nothing_open("Bowsprit.GroupUser", LOGIN_PROPERTIES, GROUP_USER_OTHER_MEMBERS)
        # A failed Open leaves nothing open, whatever was open before; Create leaves nothing open.
        self.nothing_open("Bowsprit.User", user_table, USER_OTHER_MEMBERS,
                          prelude=['call o Create "" "alice" "pw" 0 ""'])
        self.nothing_open("Bowsprit.User", user_table, USER_OTHER_MEMBERS,
                          prelude=['call o Open "" "alice"', 'call o Open "" "nobody"'])
        self.nothing_open("Bowsprit.Group", GROUP_PROPERTIES + SETTINGS_PROPERTIES, GROUP_OTHER_MEMBERS,
                          prelude=['call o Create "" "crew" ""'])
        self.nothing_open("Bowsprit.GroupUser", LOGIN_PROPERTIES, GROUP_USER_OTHER_MEMBERS,
                          prelude=['call o Open "%s" "alice"' % self.conn, 'call o Open "%s" "nobody"' % self.conn])
        # Nothing of it reached the rows.
        self.assertEqual(self.d.sql("SELECT COUNT(*) FROM Accounts"), [(1,)])
        self.assertEqual(self.d.sql("SELECT COUNT(*) FROM Groups"), [(1,)])
        self.assertEqual(self.account("alice", "EMAIL, ACCOUNT_ENABLED"), (None, 1))

    def test_only_the_configured_database_is_opened(self):
        other = "Provider=Microsoft.Jet.OLEDB.4.0; data source=%s" % os.path.join(self.d.dir, "other.mdb")
        r = self.call([
            'create u Bowsprit.User', 'call u Create "%s" "alice" "pw" 0 ""' % other,
            'call u Create "%s" "alice" "pw" 0 ""' % self.conn, 'call u Open "%s" "alice"' % other,
            'call u Open "%s" "alice"' % self.conn,
            'create g Bowsprit.Group', 'call g Create "%s" "crew" ""' % other, 'call g Create "" "crew" ""',
            'call g Open "%s" "crew"' % other, 'call g Open "" "crew"',
            'call g AddAccount "%s" "mate" "pw" 0' % other, 'call g AddAccount "%s" "mate" "pw" 0' % self.conn,
            'create m Bowsprit.GroupUser', 'call m Open "%s" "mate"' % other, 'call m Open "%s" "mate"' % self.conn,
        ])
        self.assertEqual([x.value for x in r if x.vt == VT_BOOL],
                         [0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1])
        self.assertFalse(os.path.exists(os.path.join(self.d.dir, "other.mdb")))
        self.assertEqual(self.d.sql("SELECT PROFILE_NAME FROM Accounts ORDER BY ID"), [("alice",), ("mate",)])

    def test_group_members_through_both_objects(self):
        r = self.call([
            'create g Bowsprit.Group', 'call g Create "" "crew" ""', 'call g Open "" "crew"',
            'put g MaximumLogins 3', 'call g AllowLoginTime 3 4', 'call g Save',
            'call g AddAccount "" "m0" "p0" 0', 'call g AddAccount "" "m1" "p1" 1',
            'call g AddAccount "" "m2" "p2" 2',
        ])
        self.assertEqual([x.value for x in r[6:]], [-1, -1, -1])
        group_settings, = self.d.sql("SELECT SETTINGS_ID FROM Groups WHERE NAME = 'crew'")[0]
        for profile, password, fmt in (("m0", "p0", 0), ("m1", "p1", 1), ("m2", "p2", 2)):
            stored, stored_fmt, settings_id, folders = self.account(
                profile, "PASSWORD, PASSWORD_FORMAT, SETTINGS_ID, FOLDER_PROPERTIES")
            self.assertEqual(stored, stored_digest(password, fmt) if fmt else password)
            self.assertEqual((stored_fmt, settings_id, folders), (fmt, group_settings, 2))

        r = self.call([
            'create u Bowsprit.User', 'call u Open "" "m1"', 'get u InGroup', 'get u GroupName',
            # The group's settings are not changed through a member; its own columns are.
            'put u MaximumLogins 5', 'get u MaximumLogins', 'put u ShareBandwidth bool:0',
            'put u EmailAddress "m1@example.org"', 'put u PasswordFormat 2',
            # Its grid is the group's, read but not changed.
            'call u LoginTimeStatus 3 4', 'call u LoginTimeStatus 3 5', 'call u AllowLoginTime 3 5',
            'call u LoginTimeStatus 3 5',
            # One folder choice of three.
            'get u UseParentFolders', 'put u UseAccountFolders bool:-1', 'get u UseAccountFolders',
            'get u UseParentFolders', 'get u MergeAccountParentFolders', 'put u UseAccountFolders bool:0',
            'get u UseAccountFolders', 'call u Save',
            'create m Bowsprit.GroupUser', 'call m Open "%s" "m2"' % self.conn, 'get m Profilename',
            'put m EnableAccount bool:1', 'put m Password "plain text"', 'call m Save',
        ])
        self.assertEqual([x.value for x in r[2:4]], [-1, "crew"])
        self.assertEqual(r[5].value, 3)
        self.assertEqual([x.value for x in r[9:13]], [-1, 0, None, 0])
        self.assertEqual([x.value for x in r[13:21]], [-1, None, -1, 0, 0, None, -1, -1])
        self.assertEqual(self.settings_column(group_settings, "MAX_LOGINS"), 3)
        self.assertEqual(self.settings_column(group_settings, "USE_BANDWIDTH_PER_USER"), 0)
        grid = self.settings_column(group_settings, "LOGIN_RESTRICTIONS")
        self.assertEqual(grid[3 * 24 + 4], "1")
        self.assertEqual(grid[3 * 24 + 5], "0")
        self.assertEqual(self.account("m1", "EMAIL, PASSWORD_FORMAT, FOLDER_PROPERTIES"), ("m1@example.org", 2, 1))
        self.assertEqual([x.value for x in r[22:]], [-1, "m2", None, None, -1])
        # The member object stores the password as given, and 1 is no VARIANT_TRUE.
        self.assertEqual(self.account("m2", "PASSWORD, PASSWORD_FORMAT, ACCOUNT_ENABLED"), ("plain text", 2, 0))

    def test_typical_request_and_logins(self):
        self.d.set_server(PASSWORD_FORMAT=2)
        shared = os.path.join(self.d.dir, "shared")
        os.makedirs(shared)
        with open(os.path.join(shared, "merged.txt"), "w") as f:
            f.write("merged")
        r = self.call([
            'create u Bowsprit.User', 'call u Create "" "typical" "first" 0 ""', 'get u Profilename',
            'call u Open "" "typical"', 'put u EmailAddress "typical@example.org"', 'put u MaximumLogins 4',
            'put u Comments "made by a script"',
            'call u GetRootFolder => root', 'call root AddMergeFolder "%s"' % shared,
            'call u ChangePassword "s3cret word"', 'get u PasswordFormat', 'call u Save',
            'call u Open "" "typical"', 'call u GetRootFolder => again', 'call again GetMergeFolders',
            'get u EmailAddress',
        ])
        self.assertEqual([x.value for x in r[1:4]], [-1, "", -1])
        self.assertEqual(r[7].vt, VT_DISPATCH)
        self.assertEqual([x.value for x in r[8:12]], [-1, -1, 2, -1])
        self.assertEqual(r[14].value, [{"vt": VT_BSTR, "value": shared}])
        self.assertEqual(r[15].value, "typical@example.org")
        account_id, settings_id, password, fmt, email, comments, home_id = self.account(
            "typical", "ID, SETTINGS_ID, PASSWORD, PASSWORD_FORMAT, EMAIL, COMMENTS, HOME_FOLDER_ID")
        self.assertEqual((password, fmt), (stored_digest("s3cret word", 2), 2))
        self.assertEqual((email, comments), ("typical@example.org", "made by a script"))
        self.assertEqual(self.settings_column(settings_id, "MAX_LOGINS"), 4)
        self.assertEqual(self.d.sql("SELECT NAME FROM AccountFoldersMT WHERE ACCOUNT_ID = ? AND FOLDER_ID = ?",
                                    (account_id, home_id)), [(shared,)])

        accounts = [("typical", "s3cret word")]
        for fmt in (0, 1, 2):
            profile, password = "fmt%d" % fmt, "pass %d \u00e9" % fmt
            self.assertEqual(self.call(['create u Bowsprit.User',
                                        'call u Create "" "%s" "%s" %d ""' % (profile, password, fmt)])[1].value, -1)
            self.assertEqual(self.account(profile, "PASSWORD_FORMAT")[0], fmt)
            accounts.append((profile, password))

        self.d.start()
        for profile, password in accounts:
            with self.subTest(profile=profile):
                ftp = self.d.ftp()
                try:
                    ftp.encoding = "utf-8"
                    self.assertTrue(ftp.login(profile, password).startswith("230"))
                    if profile == "typical":
                        self.assertIn("merged.txt", ftp.nlst())
                    ftp.quit()
                finally:
                    ftp.close()
                ftp = self.d.ftp()
                try:
                    ftp.encoding = "utf-8"
                    with self.assertRaises(ftplib.error_perm):
                        ftp.login(profile, password + "x")
                finally:
                    ftp.close()

    def test_group_grid_governs_its_members_logins(self):
        # Three groups, each with one member: one whose grid allows every hour, one whose grid
        # denies every hour with the restrictions on, and one with that grid but restrictions off.
        lines = ['create g Bowsprit.Group']
        for group, deny, restrict in (("open", False, True), ("closed", True, True), ("unchecked", True, False)):
            lines += ['call g Create "" "%s" ""' % group, 'call g Open "" "%s"' % group]
            for day in range(7):
                for hour in range(24):
                    lines.append("call g %s %d %d" % ("DenyLoginTime" if deny else "AllowLoginTime", day, hour))
            lines += ['put g EnableLoginTimeRestrictions bool:%d' % (-1 if restrict else 0),
                      'call g LoginTimeStatus 6 23', 'call g Save',
                      'call g AddAccount "" "%s-member" "pw" 2' % group]
        results = self.call(lines)
        self.assertEqual([x.value for x in results if x.vt == VT_BOOL],
                         [-1, -1, -1, -1, -1] + [-1, -1, 0, -1, -1] + [-1, -1, 0, -1, -1])
        for group, cell in (("open", "1"), ("closed", "0"), ("unchecked", "0")):
            settings_id, = self.d.sql("SELECT SETTINGS_ID FROM Groups WHERE NAME = ?", (group,))[0]
            self.assertEqual(self.settings_column(settings_id, "LOGIN_RESTRICTIONS"), cell * 168)
        # A member reads its group's grid.
        r = self.call(['create u Bowsprit.User', 'call u Open "" "closed-member"', 'call u LoginTimeStatus 2 12',
                       'get u EnableLoginTimeRestrictions'])
        self.assertEqual([x.value for x in r[1:]], [-1, 0, -1])

        self.d.start()
        outcome = {}
        for group in ("open", "closed", "unchecked"):
            ftp = self.d.ftp()
            try:
                try:
                    outcome[group] = ftp.login("%s-member" % group, "pw")[:3]
                except ftplib.error_perm as e:
                    outcome[group] = str(e)[:3]
            finally:
                ftp.close()
        self.assertEqual(outcome, {"open": "230", "closed": "530", "unchecked": "230"})

    def test_folder_objects_of_an_account(self):
        self.call(['create u Bowsprit.User', 'call u Create "" "alice" "pw" 0 ""'])
        account_id, home_id = self.account("alice", "ID, HOME_FOLDER_ID")
        r = self.call([
            'create u Bowsprit.User', 'call u Open "" "alice"',
            # Two objects on one folder read each other's puts.
            'call u GetRootFolder => a', 'call u GetRootFolder => b', 'put a PathName "/srv/alice"',
            'get b PathName',
            # Folders made at once, found by ID whatever their type.
            'call u CreateVirtualFolder "/pub" "/srv/pub" => v', 'get v FolderID',
            'call u GetVirtualFolders 123', 'call u GetVirtualFolders 0',
            'call u GetSpecialFolders %d' % home_id,
            'call u CreateSpecialFolder %d "/srv/alice/in" => s' % home_id, 'get s FolderID',
            'call u GetSpecialFolders %d' % home_id,
            'call u Save',
        ])
        self.assertEqual(r[5].value, "/srv/alice")
        virtual = r[7].value
        self.assertEqual(r[8].value, [{"vt": VT_I4, "value": virtual}])
        self.assertEqual(r[9].value, r[8].value)
        self.assertEqual(r[10].value, [])
        special = r[12].value
        self.assertEqual(r[13].value, [{"vt": VT_I4, "value": special}])
        self.assertEqual(r[14].value, -1)
        self.assertEqual(self.d.sql("SELECT NAME FROM Folders WHERE ID = ?", (home_id,)), [("/srv/alice",)])
        self.assertEqual(self.d.sql("SELECT ALIAS, NAME, TYPE, ACCOUNT_ID FROM Folders WHERE ID IN (?, ?) ORDER BY ID",
                                    (virtual, special)),
                         [("/pub", "/srv/pub", 1, account_id), ("/", "/srv/alice/in", 2, account_id)])

        r = self.call([
            'create u Bowsprit.User', 'call u Open "" "alice"',
            'call u GetSpecialFolder %d => v' % virtual, 'get v Alias', 'call u GetVirtualFolder %d => s' % special,
            'get s PathName', 'call u GetRootFolder => root',
            # A deleted folder's object finds nothing; so do all of them after the next Open.
            'call u DeleteFolder %d' % special, 'get s PathName', 'call u DeleteFolder %d' % special,
            'call u Open "" "alice"', 'get v Alias', 'get root PathName', 'call u GetRootFolder => again',
            'get again PathName', 'release u', 'get again PathName',
        ])
        self.assertEqual([r[i].value for i in (3, 5, 7, 8, 9, 10, 11, 12, 14, 16)],
                         ["/pub", "/srv/alice/in", -1, "", 0, -1, "", "", "/srv/alice", ""])
        self.assertEqual(self.d.sql("SELECT COUNT(*) FROM Folders WHERE ID = ?", (special,)), [(0,)])

    def test_record_objects_of_a_group(self):
        self.call(['create g Bowsprit.Group', 'call g Create "" "crew" ""', 'call g Create "" "other" ""'])
        ratio_id, quota_id = self.d.sql("SELECT RATIO_ID, QUOTA_ID FROM Groups WHERE NAME = 'crew'")[0]
        r = self.call([
            'create g Bowsprit.Group', 'call g Open "" "crew"',
            # Every call gives a new object; both name the same record part.
            'call g GetRatio => a', 'call g GetRatio => b', 'put a DownloadRatio 7', 'get b DownloadRatio',
            'call g GetQuota => q', 'put q MaximumQuota 4096', 'call g GetIPRulesObject => rules', 'call g Save',
            # The next Open unbinds them all.
            'call g Open "" "other"', 'get a DownloadRatio', 'get b DownloadRatio', 'get q MaximumQuota',
        ])
        self.assertEqual([r[i].vt for i in (2, 3, 6, 8)], [VT_DISPATCH] * 4)
        self.assertEqual([r[i].value for i in (5, 9, 10, 11, 12, 13)], [7, -1, -1, 0, 0, 0])
        self.assertEqual(self.column("Ratios", "ID", ratio_id, "DOWNLOAD_RATIO"), 7)
        self.assertEqual(self.column("Quotas", "ID", quota_id, "MAX_QUOTA"), 4096)

    def test_failed_save_answers_false_and_writes_nothing(self):
        self.call(['create u Bowsprit.User', 'call u Create "" "alice" "pw" 0 ""',
                   'create g Bowsprit.Group', 'call g Create "" "crew" ""', 'call g Open "" "crew"',
                   'call g AddAccount "" "mate" "pw" 0'])
        before = {table: self.d.sql("SELECT * FROM %s ORDER BY ID" % table)
                  for table in ("Accounts", "Settings", "Groups", "Folders", "GroupFolders")}
        # The SETTINGS row is written after the ACCOUNTS and GROUPS columns were set: the whole
        # save goes back.
        self.d.sql("CREATE TRIGGER refuse_settings BEFORE UPDATE ON Settings "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END")
        self.d.sql("CREATE TRIGGER refuse_folders BEFORE UPDATE ON Folders "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END")
        r = self.call([
            'create u Bowsprit.User', 'call u Open "" "alice"', 'put u EmailAddress "new@example.org"',
            'put u MaximumLogins 9', 'call u AllowLoginTime 0 0', 'call u Save',
            'create g Bowsprit.Group', 'call g Open "" "crew"', 'put g DisabledMessage "gone"',
            'put g IdleTimeout 77', 'call g Save',
            'create m Bowsprit.GroupUser', 'call m Open "%s" "mate"' % self.conn, 'put m Comments "changed"',
            'call m GetRootFolder => f', 'put f PathName "/elsewhere"', 'call m Save',
        ])
        self.assertEqual([r[i].value for i in (1, 5, 7, 10, 12, 16)], [-1, 0, -1, 0, -1, 0])
        after = {table: self.d.sql("SELECT * FROM %s ORDER BY ID" % table) for table in before}
        self.assertEqual(after, before)


if __name__ == "__main__":
    unittest.main()
