"""The open-login limits of an account and of a group against the real daemon: the logins up to
the limit are accepted, the next one is refused with its 530 lines, and once one of the sessions
has quit a new login is accepted again. Sessions of other accounts, logged in beside, change
nothing."""
import ftplib
import time
import unittest

from ftpd import Daemon

CLOSING = "530 closing control connection."


def refusal(text):
    return "530-%s\n%s" % (text, CLOSING)


class LoginLimitsTest(unittest.TestCase):
    LIMIT = 3

    @classmethod
    def setUpClass(cls):
        d = cls.d = Daemon(server_settings={"BAN_LOGIN_FAILURES": 0, "BAN_HAMMERING_IPS": 0, "USE_SERVER_MAX": 0})
        cls.addClassCleanup(cls.d.close)
        # PreLoginConnectionsPerAddress stays at its default: the sessions here wait for nothing.
        d.add_account("capped", "pw", settings={"IDLE_TIMEOUT": 300, "MAX_LOGINS": cls.LIMIT})
        d.add_account("bystander", "pw", settings={"IDLE_TIMEOUT": 300, "MAX_LOGINS": 100})
        # A group limited by its members' own MAX_LOGINS: at most LIMIT of them at once.
        group = d.insert("Groups", SETTINGS_ID=0, QUOTA_ID=0, RATIO_ID=0, NAME="crew", MAX_USERS_TYPE=1)
        for name in ("deck1", "deck2"):
            member = d.add_account(name, "pw", settings={"IDLE_TIMEOUT": 300, "MAX_LOGINS": cls.LIMIT})
            d.insert("GroupAccount", GROUP_ID=group, ACCOUNT_ID=member["id"])
        d.start()

    def login(self, name, password="pw"):
        ftp = self.d.ftp()
        try:
            ftp.login(name, password)
        except ftplib.error_perm as e:
            ftp.close()
            return str(e)
        return ftp

    def open_logins(self, names):
        sessions = []
        for name in names:
            ftp = self.login(name)
            if isinstance(ftp, str):
                for s in sessions:
                    s.close()
                self.fail("%s: %s" % (name, ftp))
            sessions.append(ftp)
        self.addCleanup(lambda: [s.close() for s in sessions])
        return sessions

    def wait_for_login(self, name, timeout=20):
        """A login that the limit refuses until the server has handled an earlier QUIT."""
        deadline = time.monotonic() + timeout
        while True:
            answer = self.login(name)
            if not isinstance(answer, str) or time.monotonic() > deadline:
                self.assertNotIsInstance(answer, str, answer)
                self.addCleanup(answer.close)
                return answer
            time.sleep(0.05)

    def check_limit(self, names, refused_name, text):
        self.open_logins(["bystander"] * 4)
        sessions = self.open_logins(names)
        self.assertEqual(self.login(refused_name), refusal(text))
        self.assertEqual(self.login(refused_name), refusal(text))  # a refusal takes no place
        sessions[0].quit()
        self.wait_for_login(refused_name)
        self.assertEqual(self.login(refused_name), refusal(text))

    def test_account_limit(self):
        self.check_limit(["capped"] * self.LIMIT, "capped", 'Account "capped" is full')

    def test_group_limit(self):
        self.check_limit(["deck1", "deck2", "deck1"], "deck2", "The group this account belongs in is full")


if __name__ == "__main__":
    unittest.main()
