"""Login refusals against the real daemon: one row per refusal of the login decision, each
answered with its exact 530 lines, the successful login, and the server's ban of an address
after repeated wrong passwords."""
import ftplib
import os
import shutil
import socket
import time
import unittest
import uuid

from ftpd import Daemon

CLOSING = "530 closing control connection."


def refusal(text):
    return "530-%s\n%s" % (text, CLOSING)


class LoginRefusalsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        d = cls.d = Daemon(
            config_extra='  <MESSAGE Type="AccountExpired" Text="%ACCOUNT_NAME% expired (from %REMOTE_IP%)"/>\n',
            server_settings={"VALIDATE_HOME_FOLDER": 1, "BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0,
                             "ENABLE_DBASE_CACHING": 1})
        # A failed set-up never reaches tearDownClass: the daemon is closed either way.
        cls.addClassCleanup(cls.d.close)
        d.add_account("alice", "secret")
        d.add_account("off", "pw", account={"ACCOUNT_ENABLED": 0})
        d.add_account("offwhy", "pw", account={"ACCOUNT_ENABLED": 0, "DISABLED_REASON": "Closed for audit"})
        d.add_account("old", "pw", account={"USE_EXPIRE_DATE": 1, "EXPIRE_DATE": "2001-01-01 00:00:00"})
        ruled = d.add_account("ruled", "pw", account={"ENABLE_IP_RULES": 1, "BLOCK_UNLISTED_IPMASKS": 0})
        d.insert("AccountIPRules", ACCOUNT_ID=ruled["id"], HOST_IP_MASK="127.0.0.*", RESTRICTION_TYPE=1, ENABLE=1)
        # A permanent ban for this account only (its settings keep it from being global).
        banned = d.add_account("banned", "pw", settings={"IDLE_TIMEOUT": 300, "ENABLE_GLOBAL_PERM_BAN": 0})
        d.insert("BanList", ACCOUNT_ID=banned["id"], BANNED_IP="127.0.*", BAN_TYPE=0,
                 BAN_DATE="2020-01-01 00:00:00")
        homeless = d.add_account("homeless", "pw")
        shutil.rmtree(homeless["home"])
        d.add_account("full", "pw", settings={"IDLE_TIMEOUT": 300, "MAX_LOGINS": 0})
        d.add_account("once", "pw", settings={"IDLE_TIMEOUT": 300, "ENABLE_MULTI_LOGIN": 1, "MAX_MULTI_LOGIN": 1})
        d.add_account("window", "pw", settings={"IDLE_TIMEOUT": 300, "USE_LOGIN_RESTRICTIONS": 1,
                                                "LOGIN_RESTRICTIONS": "0" * 168})
        # A disabled group, and a group whose limit of one login is taken by its first member.
        off_group = d.insert("Groups", SETTINGS_ID=0, QUOTA_ID=0, RATIO_ID=0, NAME="closed", DISABLE_GROUP=1)
        member = d.add_account("member", "pw")
        d.insert("GroupAccount", GROUP_ID=off_group, ACCOUNT_ID=member["id"])
        small = d.insert("Groups", SETTINGS_ID=0, QUOTA_ID=0, RATIO_ID=0, NAME="small", MAX_USERS_TYPE=1)
        first = d.add_account("first", "pw")
        second = d.add_account("second", "pw", settings={"IDLE_TIMEOUT": 300, "MAX_LOGINS": 1})
        for a in (first, second):
            d.insert("GroupAccount", GROUP_ID=small, ACCOUNT_ID=a["id"])
        d.start()

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def login(self, name, password):
        ftp = self.d.ftp()
        try:
            ftp.login(name, password)
        except ftplib.error_perm as e:
            ftp.close()
            return str(e)
        return ftp

    def test_refusal_table(self):
        rows = [
            ("unknown account", "nobody", "pw", "Login is incorrect"),
            ("wrong password", "alice", "wrong", "Login is incorrect"),
            ("disabled", "off", "pw", "Account Disabled"),
            ("disabled with a reason", "offwhy", "pw", "Closed for audit"),
            ("expired (configured text)", "old", "pw", "old expired (from 127.0.0.1)"),
            ("address rule", "ruled", "pw", "Your domain or IP not allowed for this account"),
            ("banned", "banned", "pw", 'User IP "127.0.0.1" is banned'),
            ("missing home folder", "homeless", "pw",
             "Home Folder does not exist. Please contact the administrator"),
            ("account full", "full", "pw", 'Account "full" is full'),
            ("disabled group", "member", "pw", "Group is disabled"),
            ("outside the login window", "window", "pw",
             None),  # authentication's own text, checked by its start below
        ]
        for label, name, password, text in rows:
            with self.subTest(label):
                answer = self.login(name, password)
                self.assertIsInstance(answer, str, label)
                if text is None:
                    self.assertTrue(answer.startswith("530-Login permission denied."), answer)
                    self.assertTrue(answer.endswith("\n" + CLOSING), answer)
                else:
                    self.assertEqual(answer, refusal(text))
        # The expired account is refused, not deleted.
        self.assertEqual(self.d.sql("SELECT COUNT(*) FROM Accounts WHERE NAME = 'old'")[0][0], 1)

    def test_success_and_limits_of_open_logins(self):
        ftp = self.login("alice", "secret")
        self.assertNotIsInstance(ftp, str, ftp)
        self.assertTrue(ftp.lastresp.startswith("230"), ftp.lastresp)
        ftp.quit()

        first = self.login("once", "pw")
        self.assertNotIsInstance(first, str, first)
        self.assertEqual(self.login("once", "pw"), refusal("Maximum logins exceeded"))
        first.quit()
        # The logout gave the login back.
        again = self.wait_for_login("once", "pw")
        again.quit()

        member = self.login("first", "pw")
        self.assertNotIsInstance(member, str, member)
        self.assertEqual(self.login("second", "pw"), refusal("The group this account belongs in is full"))
        member.quit()

    def wait_for_login(self, name, password, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            answer = self.login(name, password)
            if not isinstance(answer, str) or time.monotonic() > deadline:
                self.assertNotIsInstance(answer, str, answer)
                return answer
            time.sleep(0.1)


class ServerFullTest(unittest.TestCase):
    def test_server_full(self):
        d = Daemon(server_settings={"USE_SERVER_MAX": 1, "SERVER_MAX_USERS": 0, "BAN_HAMMERING_IPS": 0})
        try:
            d.add_account("carol", "pw")
            d.add_account("vip", "pw", settings={"IDLE_TIMEOUT": 300, "ENABLE_BYPASS_SERVER_MAX": 1})
            d.start()
            ftp = d.ftp()
            with self.assertRaises(ftplib.error_perm) as e:
                ftp.login("carol", "pw")
            self.assertEqual(str(e.exception), refusal("Server is full"))
            ftp.close()
            ftp = d.ftp()
            ftp.login("vip", "pw")  # may pass the server's limit
            ftp.quit()
        finally:
            d.close()


class GlobalPermanentBanTest(unittest.TestCase):
    def test_a_global_ban_closes_new_connections(self):
        d = Daemon(server_settings={"BAN_HAMMERING_IPS": 0})
        try:
            owner = d.add_account("owner", "pw", settings={"IDLE_TIMEOUT": 300, "ENABLE_GLOBAL_PERM_BAN": 1})
            d.insert("BanList", ACCOUNT_ID=owner["id"], BANNED_IP="127.0.0.*", BAN_TYPE=0,
                     BAN_DATE="2020-01-01 00:00:00")
            d.start()
            with d.connect() as s:
                s.settimeout(10)
                self.assertEqual(s.recv(100), b"")
            # Read again at the first connection a short while (2 s) after the last finding: a
            # flood from the address is refused at the accept until then.
            d.sql("DELETE FROM BanList")

            def greeted():
                with d.connect() as s:
                    s.settimeout(10)
                    return s.recv(100).startswith(b"220")

            d.wait_for(greeted, timeout=30, what="the ban to be lifted")
        finally:
            d.close()


class AdmissionTest(unittest.TestCase):
    def greeted(self, d):
        with d.connect() as s:
            s.settimeout(10)
            return s.recv(100).startswith(b"220")

    def test_domain_restrictions_and_connection_floods(self):
        d = Daemon(server_settings={"ENABLE_RESTRICTED": 1, "RESTRICT_NON_LISTED": 0, "BAN_HAMMERING_IPS": 1,
                                    "MAX_LOGIN_ATTEMPTS": 2, "MIN_CONNECT_INTERVAL": 60, "BAN_INTERVAL": 300})
        try:
            d.start()
            d.insert("ServerDomains", GUID=str(uuid.uuid4()).upper(), HOST_IP_MASK="127.0.0.0/8", RESTRICTION_TYPE=1,
                     SERVER_IDENTIFIER="UNIVERSAL")
            # Refused by the server's list (read on every connection); a refused connection is not
            # counted towards the flood rule.
            for _ in range(3):
                self.assertFalse(self.greeted(d))
            d.sql("DELETE FROM ServerDomains")
            self.assertTrue(self.greeted(d))
            self.assertTrue(self.greeted(d))
            # The third connection within the interval bans the address.
            self.assertFalse(self.greeted(d))
            self.assertFalse(self.greeted(d))
        finally:
            d.close()


class FailedLoginBanTest(unittest.TestCase):
    def test_three_wrong_passwords_ban_the_address_for_the_interval(self):
        # An interval of a few seconds: the ban must still hold when the next connection arrives,
        # however slowly a loaded machine gets there.
        d = Daemon(server_settings={"BAN_LOGIN_FAILURES": 1, "MAX_LOGIN_FAILURES": 3, "BAN_INTERVAL": 5,
                                    "BAN_HAMMERING_IPS": 0})
        try:
            d.add_account("dave", "right")
            d.start()
            for _ in range(3):
                ftp = d.ftp()
                with self.assertRaises(ftplib.error_perm):
                    ftp.login("dave", "wrong")
                ftp.close()
            # Banned: the connection is closed without a greeting.
            with socket.create_connection((d.host, d.port), timeout=10) as s:
                s.settimeout(10)
                self.assertEqual(s.recv(100), b"")
            # The expiry pass (every 10 s) lifts the ban once it is older than the interval.
            deadline = time.monotonic() + 60
            greeting = b""
            while time.monotonic() < deadline:
                with socket.create_connection((d.host, d.port), timeout=10) as s:
                    s.settimeout(10)
                    greeting = s.recv(100)
                if greeting:
                    break
                time.sleep(0.5)
            self.assertTrue(greeting.startswith(b"220"), greeting)
            ftp = d.ftp()
            ftp.login("dave", "right")
            ftp.quit()
        finally:
            d.close()


if __name__ == "__main__":
    unittest.main()
