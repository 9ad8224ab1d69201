"""The server object's database members through bowsprit-call: the connection string that
config.xml gives, the server identifier, the account and group lists of a seeded database, and the
deletion of accounts and groups."""
import os
import sqlite3
import subprocess
import unittest

from bowsprit_host import BowspritHost
from ftpd import DBINIT

CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<CONFIGURATION>
{database}</CONFIGURATION>
"""


def database_element(**attributes):
    return "  <DATABASE %s/>\n" % " ".join('%s="%s"' % item for item in attributes.items())


class ServerDatabaseTest(unittest.TestCase):
    def start(self, config=None, seed=True):
        self.host = BowspritHost()
        self.addCleanup(self.host.close)
        self.db = os.path.join(self.host.home, "orvik.mdb")
        if seed:
            subprocess.run([DBINIT, self.db], env=self.host.env, check=True, timeout=60, stdout=subprocess.DEVNULL)
        if config is not None:
            with open(os.path.join(self.host.home, "config.xml"), "w") as f:
                f.write(config)
        return self.host

    def sql(self, statement, params=()):
        con = sqlite3.connect(self.db, timeout=30)
        try:
            cur = con.execute(statement, params)
            con.commit()
            return cur.lastrowid
        finally:
            con.close()

    def add_account(self, profile):
        settings = self.sql("INSERT INTO Settings (IDLE_TIMEOUT) VALUES (300)")
        account = self.sql("INSERT INTO Accounts (ACCOUNT_ID, SETTINGS_ID, HOME_FOLDER_ID, QUOTA_ID, RATIO_ID, "
                           "PROFILE_NAME, NAME, ACCOUNT_TYPE) VALUES (-1, ?, 0, 0, 0, ?, ?, 0)",
                           (settings, profile, "name of %s" % profile))
        self.sql("UPDATE Accounts SET ACCOUNT_ID = ? WHERE ID = ?", (account, account))
        return account

    def add_group(self, name):
        settings = self.sql("INSERT INTO Settings (IDLE_TIMEOUT) VALUES (300)")
        return self.sql("INSERT INTO Groups (NAME, SETTINGS_ID, QUOTA_ID, RATIO_ID) VALUES (?, ?, 0, 0)", (name, settings)), settings

    def add_member(self, group, group_settings, profile):
        account = self.sql("INSERT INTO Accounts (ACCOUNT_ID, SETTINGS_ID, HOME_FOLDER_ID, QUOTA_ID, RATIO_ID, "
                           "PROFILE_NAME, NAME, ACCOUNT_TYPE) VALUES (-1, ?, 0, 0, 0, ?, ?, 1)", (group_settings, profile, profile))
        self.sql("UPDATE Accounts SET ACCOUNT_ID = ? WHERE ID = ?", (account, account))
        self.sql("INSERT INTO GroupAccount (GROUP_ID, ACCOUNT_ID) VALUES (?, ?)", (group, account))

    def count(self, table, where="1=1", params=()):
        con = sqlite3.connect(self.db, timeout=30)
        try:
            return con.execute("SELECT COUNT(*) FROM %s WHERE %s" % (table, where), params).fetchone()[0]
        finally:
            con.close()

    def test_connection_string_of_config_variants(self):
        home_db = "Provider=Microsoft.Jet.OLEDB.4.0; data source=%s"
        cases = [
            ("no config.xml", None, None),
            ("no DATABASE element", CONFIG.format(database=""), None),
            ("empty attribute", CONFIG.format(database=database_element(ConnectionString="")), None),
            ("Default in capitals", CONFIG.format(database=database_element(ConnectionString="DEFAULT")), None),
            ("a string of its own", CONFIG.format(database=database_element(
                ConnectionString="Provider=SQLOLEDB.1; Data Source=db.example; Initial Catalog=ftp")),
             "Provider=SQLOLEDB.1; Data Source=db.example; Initial Catalog=ftp"),
        ]
        for name, config, expected in cases:
            with self.subTest(name):
                host = BowspritHost()
                try:
                    if config is not None:
                        with open(os.path.join(host.home, "config.xml"), "w") as f:
                            f.write(config)
                    wanted = expected or home_db % os.path.join(host.home, "orvik.mdb")
                    self.assertEqual(host.call("create s Bowsprit.Server\nget s ConnectionString\n"),
                                     ["0x00000000 VT_DISPATCH object", "0x00000000 VT_BSTR " + wanted])
                finally:
                    host.close()

    def test_sql_provider_and_server_identifier(self):
        config = CONFIG.format(database=database_element(ConnectionString="", ServerIdentifier="EAST"))
        host = self.start(config)
        self.assertEqual(host.call("create s Bowsprit.Server\nget s IsSQLProvider\nget s ServerIdentifier\n")[1:],
                         ["0x00000000 VT_BOOL 0", "0x00000000 VT_BSTR EAST"])
        # The identifier is read anew at each call; the connection string stays the first one read.
        with open(os.path.join(host.home, "config.xml"), "w") as f:
            f.write(CONFIG.format(database=database_element(ConnectionString="Provider=SQLOLEDB.1; Data Source=x")))
        self.assertEqual(host.call("create s Bowsprit.Server\nget s ServerIdentifier\nget s ConnectionString\n")[1:],
                         ["0x00000000 VT_BSTR UNIVERSAL",
                          "0x00000000 VT_BSTR Provider=Microsoft.Jet.OLEDB.4.0; data source=%s" % self.db])

    def test_sql_provider_is_false_when_the_connection_fails(self):
        # No SQL Server answers here: the connection cannot be opened.
        config = CONFIG.format(database=database_element(
            ConnectionString="Provider=SQLOLEDB.1; Data Source=127.0.0.1,1; Initial Catalog=none"))
        host = self.start(config, seed=False)
        self.assertEqual(host.call("create s Bowsprit.Server\nget s IsSQLProvider\n")[1:], ["0x00000000 VT_BOOL 0"])

    def test_lists_of_a_seeded_database(self):
        host = self.start()
        self.assertEqual(host.call('create s Bowsprit.Server\ncall s GetAccountList ""\ncall s GetGroupList "x"\n')[1:],
                         ["0x00000000 VT_ARRAY|VT_VARIANT []", "0x00000000 VT_ARRAY|VT_VARIANT []"])
        for profile in ["ann", None, "bob"]:
            self.add_account(profile)
        self.add_group("crew")
        self.add_group("staff")
        lines = host.call('create s Bowsprit.Server\ncall s GetAccountList "any"\ncall s GetGroupList ""\n')[1:]
        self.assertEqual(lines, ["0x00000000 VT_ARRAY|VT_VARIANT [ann, bob]",
                                 "0x00000000 VT_ARRAY|VT_VARIANT [crew, staff]"])

    def test_lists_of_a_missing_database_are_empty(self):
        host = self.start(seed=False)
        self.assertEqual(host.call('create s Bowsprit.Server\ncall s GetAccountList ""\n')[1:],
                         ["0x00000000 VT_ARRAY|VT_VARIANT []"])
        self.assertFalse(os.path.exists(self.db))

    def test_delete_account_and_group(self):
        host = self.start()
        self.add_account("ann")
        group, settings = self.add_group("crew")
        self.add_member(group, settings, "mia")
        lines = host.call('create s Bowsprit.Server\n'
                          'call s DeleteAccount "d" "nobody"\n'
                          'call s DeleteAccount "d" "ann"\n'
                          # A group with members stays unless VARIANT_TRUE asks for them to go too.
                          'call s DeleteGroup "d" "crew" bool:1\n'
                          'call s DeleteGroup "d" "crew" bool:0\n')[1:]
        self.assertEqual(lines, ["0x00000000 VT_BOOL 0", "0x00000000 VT_BOOL -1", "0x00000000 VT_BOOL 0",
                                 "0x00000000 VT_BOOL 0"])
        self.assertEqual(self.count("Accounts", "PROFILE_NAME = 'ann'"), 0)
        self.assertEqual(self.count("Groups", "NAME = 'crew'"), 1)
        self.assertEqual(host.call('create s Bowsprit.Server\ncall s DeleteGroup "d" "crew" bool:-1\n')[1:],
                         ["0x00000000 VT_BOOL -1"])
        self.assertEqual(self.count("Groups"), 0)
        self.assertEqual(self.count("Accounts", "PROFILE_NAME = 'mia'"), 0)


if __name__ == "__main__":
    unittest.main()
