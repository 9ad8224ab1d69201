"""The log tables' rows are written in batches behind the sessions: a clean stop right after a
burst of logins still leaves one USERLOGS row per session (those that quit and those the stop
closed) and one TRANSFERLOGS row per transfer, read from the database once the daemon is gone."""
import io
import sqlite3
import unittest

from ftpd import Daemon


class LogRowsAtStopTest(unittest.TestCase):
    QUIT = 40
    OPEN = 5
    UPLOADS = 6

    def test_rows_of_every_session_survive_a_clean_stop(self):
        d = Daemon(server_settings={"BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0})
        self.addCleanup(d.close)
        d.sql("UPDATE ServerLogSettings SET TRACK_CLIENT_LOGIN = 1")
        account = d.add_account("burst", "pw", account={"LOG_FILE_TRANSFERS": 1},
                                settings={"IDLE_TIMEOUT": 300, "MAX_LOGINS": 1000})
        d.start()
        open_sessions = []
        self.addCleanup(lambda: [s.close() for s in open_sessions])
        for i in range(self.QUIT):
            ftp = d.ftp()
            ftp.login("burst", "pw")
            if i < self.UPLOADS:
                ftp.storbinary("STOR up-%d.bin" % i, io.BytesIO(b"x" * 4096))
            ftp.quit()
        for _ in range(self.OPEN):
            ftp = d.ftp()
            ftp.login("burst", "pw")
            open_sessions.append(ftp)
        # At once: the last rows are still queued (or their logouts not yet handled).
        self.assertEqual(d.stop(), 0, d.output_text())
        con = sqlite3.connect(d.db, timeout=30)
        try:
            users = con.execute("SELECT COUNT(*) FROM USERLOGS WHERE ACCOUNT_ID = ?", (account["id"],)).fetchone()[0]
            transfers = con.execute("SELECT COUNT(*) FROM TRANSFERLOGS WHERE ACCOUNT_ID = ? AND SUCCEEDED <> 0",
                                    (account["id"],)).fetchone()[0]
        finally:
            con.close()
        self.assertEqual(users, self.QUIT + self.OPEN)
        self.assertEqual(transfers, self.UPLOADS)


if __name__ == "__main__":
    unittest.main()
