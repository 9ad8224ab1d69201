"""SITE sub-commands that show and manage sessions: the session table, the time zone, the top
lists and the kick commands, each with and without the account's right."""
import ftplib
import re
import unittest

from ftpd import Daemon, listening

SERVER_RIGHTS = ("CLOSE", "OPEN", "TIME", "WHO", "UTOP", "DTOP", "WKUP", "WKDN", "MNUP", "MNDN", "KICK")
ADMIN_RIGHTS = ("ADDUSER", "DELUSER", "CHPASS", "CHDISABLE", "CHENABLE", "CHUNFO")


def rights(value):
    return {"ENABLE_SITECMD_" + r: value for r in SERVER_RIGHTS + ADMIN_RIGHTS}


def site(f, text):
    """The whole reply to SITE text, success or failure."""
    try:
        return f.sendcmd("SITE " + text)
    except ftplib.Error as e:
        return str(e)


def logged_in(d, name, password):
    f = d.ftp()
    f.login(name, password)
    return f


class SiteSessionCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def prepare(d):
            d.add_account("boss", "b0ss", settings=dict(IDLE_TIMEOUT=300, **rights(1)))
            d.add_account("plain", "pl41n", settings=dict(IDLE_TIMEOUT=300, **rights(0)))
            d.add_account("victim", "v1ct1m")
        cls.d = Daemon.prepared(prepare)

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def setUp(self):
        self.boss = logged_in(self.d, "boss", "b0ss")
        self.addCleanup(self.boss.close)
        self.plain = logged_in(self.d, "plain", "pl41n")
        self.addCleanup(self.plain.close)

    def test_who_lists_every_session_and_marks_the_callers(self):
        reply = site(self.boss, "who")
        lines = reply.split("\n")
        self.assertEqual(lines[0], "200-+-[who]-----+---------------+---------------+---------------+"
                                   "------------------------------+")
        self.assertTrue(lines[-1].startswith("200 Command okay"), reply)
        rows = [l[4:] for l in lines if re.match(r"200-\|[ *] *\d+\|", l)]
        by_name = {r.split("|")[2].strip(): r for r in rows}
        self.assertIn("boss", by_name)
        self.assertIn("plain", by_name)
        self.assertTrue(by_name["boss"].startswith("|*"), by_name["boss"])
        self.assertTrue(by_name["plain"].startswith("| "), by_name["plain"])
        self.assertRegex(by_name["plain"], r"^\| +\d+\|plain +\|127\.0\.0\.1 +\|.{15}\|/ {29}\|$")

    def test_rights_decide_and_refusals_are_failures(self):
        for command in ("who", "utop", "dtop", "wkup", "wkdn", "mnup", "mndn", "time",
                        "kick_ip 127.0.0.9", "userinfo boss"):
            with self.subTest(command=command):
                self.assertEqual(site(self.plain, command), "550 Permission Denied")
                self.assertTrue(site(self.boss, command)[:3] in ("200", "550"), command)
        self.assertEqual(site(self.boss, "utop"), "200 Command okay")
        self.assertRegex(site(self.boss, "time"), r"^200 \d{1,2}/\d{1,2}/\d{4} \d{1,2}:\d{1,2}:\d{2}$")

    def test_zone_needs_no_right_and_unknown_words_are_refused(self):
        self.assertRegex(site(self.plain, "zone"), r"^200 ")
        self.assertEqual(site(self.boss, "nosuch thing"), "501 Specified site command not supported")
        self.assertEqual(site(self.boss, "kick_ip"),
                         '501 Invalid syntax. use "site kick_ip ip_address [ban]". see site help')

    def test_kick_with_no_match_says_so(self):
        for command, text in (("kick_ip 127.0.0.9", "IP not found"), ("kick_id 999999", "Connection ID not found"),
                              ("kick_id nonsense", "Connection ID not found"),
                              ("kick_user nobody", "User not found")):
            with self.subTest(command=command):
                reply = site(self.boss, command)
                self.assertTrue(reply.startswith("550-Operation not completed. " + text), reply)
                self.assertTrue(reply.split("\n")[-1].startswith("550 "), reply)

    def test_kick_user_disconnects_the_session(self):
        victim = logged_in(self.d, "victim", "v1ct1m")
        self.addCleanup(victim.close)
        reply = site(self.boss, "kick_user VICTIM")
        self.assertRegex(reply, r"^200-Connection\[\d+\] IP\[127\.0\.0\.1\] User\[victim\] was kicked\n"
                                r"200 Command okay$")
        self.assertEqual(victim.getline()[:3], "221")
        self.assertEqual(site(self.plain, "kick_user boss"), "550 Permission Denied")
        self.assertEqual(self.boss.voidcmd("NOOP")[:3], "200")

    def test_userinfo_lists_the_accounts_sessions(self):
        reply = site(self.boss, "userinfo plain")
        rows = [l for l in reply.split("\n") if l.startswith("200-|")]
        self.assertEqual(len(rows), 1, reply)
        self.assertIn("|plain ", rows[0])
        self.assertEqual(site(self.boss, "userinfo"),
                         '501 Invalid syntax. use "site userinfo [username]". see site help')


class SiteKickBanTest(unittest.TestCase):
    def test_ban_counts_only_as_the_second_of_two_tokens(self):
        # Its own daemon: the ban shuts the client's address out of it.
        def prepare(d):
            d.add_account("boss", "b0ss", settings=dict(IDLE_TIMEOUT=300, **rights(1)))
            d.add_account("victim", "v1ct1m")
        d = Daemon.prepared(prepare)
        self.addCleanup(d.close)
        boss = logged_in(d, "boss", "b0ss")
        self.addCleanup(boss.close)
        for command, banned in (("kick_user victim ban extra", False), ("kick_user victim BAN", True)):
            with self.subTest(command=command):
                victim = logged_in(d, "victim", "v1ct1m")
                self.addCleanup(victim.close)
                reply = site(boss, command)
                self.assertTrue(reply.startswith("200-"), reply)
                self.assertEqual(reply.split("\n")[0].endswith("was kicked and banned"), banned, reply)
                self.assertEqual(victim.getline()[:3], "221")


class SiteCloseOpenTest(unittest.TestCase):
    def test_close_stops_listening_and_open_listens_again(self):
        def prepare(d):
            d.add_account("boss", "b0ss", settings=dict(IDLE_TIMEOUT=300, **rights(1)))
            d.add_account("plain", "pl41n")
        d = Daemon.prepared(prepare)
        self.addCleanup(d.close)
        boss = logged_in(d, "boss", "b0ss")
        self.addCleanup(boss.close)
        plain = logged_in(d, "plain", "pl41n")
        self.addCleanup(plain.close)
        self.assertEqual(site(plain, "close"), "550 Permission Denied")
        self.assertTrue(listening(d.port, pid=d.pid))
        self.assertEqual(site(boss, "close"), "200 Command okay")
        d.wait_for(lambda: not listening(d.port, pid=d.pid), what="the listener to close")
        # The sessions stay; a refused open leaves the site closed.
        self.assertEqual(site(plain, "open"), "550 Permission Denied")
        self.assertFalse(listening(d.port, pid=d.pid))
        self.assertEqual(site(boss, "open"), "200 Command okay")
        d.wait_for(lambda: listening(d.port, pid=d.pid), what="the listener to open")
        self.assertTrue(logged_in(d, "plain", "pl41n").quit().startswith("221"))


if __name__ == "__main__":
    unittest.main()
