"""Logout accounting against the real daemon: a session that ends leaves its USERLOGS row and
its last login on the account, adds to the stored totals without undoing what the administrator
changed meanwhile, and a connection that never logged in writes nothing."""
import ftplib
import unittest

from ftpd import Daemon


class LogoutAccountingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        d = cls.d = Daemon(server_settings={"BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0,
                                            "ENABLE_DBASE_CACHING": 1})
        # A failed set-up never reaches tearDownClass: the daemon is closed either way.
        cls.addClassCleanup(cls.d.close)
        # Client logins are tracked by default; make sure a settings row does not say otherwise.
        d.sql("UPDATE ServerLogSettings SET TRACK_CLIENT_LOGIN = 1")
        cls.alice = d.add_account("alice", "secret", account={
            "FILES_UPLOADED": 4, "KB_UPLOADED": 40, "FILES_DOWNLOADED": 6, "KB_DOWNLOADED": 60,
            "HIGHEST_UPLOAD_RATE": 7, "HIGHEST_DOWNLOAD_RATE": 8,
            "USE_EXPIRE_DATE": 1, "EXPIRE_DATE": "2040-01-01 00:00:00"})
        cls.bob = d.add_account("bob", "pw")
        d.start()

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def user_logs(self, account_id):
        return self.d.sql("SELECT IP_ADDRESS, SESSION_ID, LOGIN, LOGOUT, FILES_UPLOADED, KB_DOWNLOADED "
                          "FROM USERLOGS WHERE ACCOUNT_ID = ? ORDER BY ID", (account_id,))

    def test_logout_writes_its_row_and_keeps_changes_made_meanwhile(self):
        d, aid = self.d, self.alice["id"]
        before = len(self.user_logs(aid))
        ftp = d.ftp()
        ftp.login("alice", "secret")
        # The administrator extends the account and resets a total while the session runs.
        d.sql("UPDATE Accounts SET EXPIRE_DATE = '2045-06-30 00:00:00', KB_DOWNLOADED = 0 WHERE ID = ?", (aid,))
        ftp.quit()
        rows = d.wait_for(lambda: len(self.user_logs(aid)) > before and self.user_logs(aid),
                          what="the USERLOGS row")
        self.assertEqual(len(rows), before + 1)
        ip, session_id, login, logout, files_up, kb_down = rows[-1]
        self.assertEqual(ip, "127.0.0.1")
        self.assertTrue(session_id and session_id.isdigit(), session_id)
        self.assertTrue(login and logout and logout >= login, (login, logout))
        self.assertEqual((files_up, kb_down), (0, 0))
        (expire, kb_downloaded, files_uploaded, last_ip, last_login), = d.sql(
            "SELECT EXPIRE_DATE, KB_DOWNLOADED, FILES_UPLOADED, LAST_LOGIN_IP, LAST_LOGIN_DATE "
            "FROM Accounts WHERE ID = ?", (aid,))
        self.assertTrue(str(expire).startswith("2045-06-30"), expire)
        self.assertEqual(kb_downloaded, 0)
        self.assertEqual(files_uploaded, 4)
        self.assertEqual(last_ip, "127.0.0.1")
        self.assertEqual(last_login, login)

    def test_connection_that_never_logged_in_writes_nothing(self):
        d, bid = self.d, self.bob["id"]
        ftp = d.ftp()
        with self.assertRaises(ftplib.error_perm):
            ftp.login("bob", "wrong")
        ftp.close()
        ftp = d.ftp()
        ftp.sendcmd("USER bob")
        ftp.quit()
        # A later logged-in session of another account shows that logouts have been handled.
        other = d.ftp()
        other.login("alice", "secret")
        other.quit()
        d.wait_for(lambda: len(self.user_logs(self.alice["id"])) >= 1, what="alice's row")
        self.assertEqual(self.user_logs(bid), [])
        (last_login,), = d.sql("SELECT LAST_LOGIN_DATE FROM Accounts WHERE ID = ?", (bid,))
        self.assertIsNone(last_login)


if __name__ == "__main__":
    unittest.main()
