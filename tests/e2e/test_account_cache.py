"""The account cache and refused logins: a change to an account's row (enabled, password) decides
the next login after a refusal, with database caching off (nothing is kept) and on (the refused
account's cached copy is dropped)."""
import ftplib
import unittest

from ftpd import Daemon


def login(d, name, password):
    """The reply to the login, or the refusal's text."""
    f = d.ftp()
    try:
        return f.login(name, password)
    except ftplib.error_perm as e:
        return str(e)
    finally:
        f.close()


class AccountCacheTest(unittest.TestCase):
    def check_changes_decide_after_refusal(self, caching):
        d = Daemon(server_settings={"BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0,
                                    "ENABLE_DBASE_CACHING": caching})
        self.addCleanup(d.close)
        off = d.add_account("dora", "secret", account={"ACCOUNT_ENABLED": 0})
        moved = d.add_account("paul", "old")
        d.start()

        # Refused as disabled; enabled in the database, the next login is served.
        self.assertIn("Account Disabled", login(d, "dora", "secret"))
        d.update("Accounts", off["id"], ACCOUNT_ENABLED=1)
        self.assertTrue(login(d, "dora", "secret").startswith("230"))

        # A refused password, then the password changed in the database: the new one is
        # accepted and the old one refused.
        self.assertIn("Login is incorrect", login(d, "paul", "new"))
        d.update("Accounts", moved["id"], PASSWORD="new")
        self.assertTrue(login(d, "paul", "new").startswith("230"))
        self.assertIn("Login is incorrect", login(d, "paul", "old"))

    def test_without_caching(self):
        self.check_changes_decide_after_refusal(0)

    def test_with_caching(self):
        self.check_changes_decide_after_refusal(1)


if __name__ == "__main__":
    unittest.main()
