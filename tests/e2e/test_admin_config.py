"""The configuration and statistics exchange of the administration link against the real daemon:
an administrator sends one changed SERVERSETTINGS value and sees the row change, sends a
config.xml text and sees the file replaced, asks for day statistics on a seeded log and decodes
the recordsets, and kicks an ftplib session, which gets the operator's disconnect; a hard kick of
all sessions ends a running download at once, a soft one lets it end first.

Recordset texts are read and written here from their documented format (Base64 of UTF-8 lines:
ORVIK-RECORDSET 1, TABLE, KEY, COLUMN lines, ROW lines with status, current and original values,
END), not through the daemon's own codec."""
import base64
import os
import time
import unittest

from admin_link import (ACTION_KICK_ALL, ACTION_PROTOCOL_COMMAND, ACTION_SEND_CONFIGURATION, ACTION_SERVER_STATS,
                        COMMAND_DISCONNECT, AdminLink, admin_config, base64_value, text_field)
from ftpd import Daemon, reserve_port

CLIENT_ID = 7
COMMAND_MESSAGE = 11117
COMMAND_BROADCAST = 11118
ACTION_KICK_ALL_HARD = 24
# Far larger than what the socket buffers of a data connection hold; sparse, so it costs nothing.
HUGE_SIZE = 64 * 1024 * 1024


# ---- recordset text ----------------------------------------------------------------------------

def _unescape(s):
    out, i = [], 0
    while i < len(s):
        if s[i] == "\\":
            out.append({"\\": "\\", "t": "\t", "n": "\n", "r": "\r"}[s[i + 1]])
            i += 2
        else:
            out.append(s[i])
            i += 1
    return "".join(out)


def _escape(s):
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


class Recordset:
    def __init__(self, text):
        clean = text.strip()
        raw = base64.b64decode(clean + "=" * (-len(clean) % 4)).decode("utf-8")
        lines = raw.split("\n")
        assert lines[0] == "ORVIK-RECORDSET\t1", lines[0]
        assert lines[-1] == "" and lines[-2] == "END", lines[-2:]
        self.table = _unescape(lines[1].split("\t", 1)[1])
        self.key = _unescape(lines[2].split("\t", 1)[1])
        self.columns = []  # (ado type, name)
        self.rows = []     # [status, current values, original values]; a value is None or its text
        for line in lines[3:-2]:
            f = line.split("\t")
            if f[0] == "COLUMN":
                self.columns.append((int(f[1]), _unescape(f[2])))
            elif f[0] == "ROW":
                n = len(self.columns)
                values = [None if v == "~" else _unescape(v[1:]) for v in f[2:]]
                assert len(values) == 2 * n, line
                self.rows.append([f[1], values[:n], values[n:]])
            else:
                raise AssertionError("unexpected line %r" % line)

    def names(self):
        return [name for _, name in self.columns]

    def index(self, name):
        return [n.upper() for n in self.names()].index(name.upper())

    def text(self):
        def value(v):
            return "~" if v is None else "=" + _escape(v)
        lines = ["ORVIK-RECORDSET\t1", "TABLE\t" + _escape(self.table), "KEY\t" + _escape(self.key)]
        lines += ["COLUMN\t%d\t%s" % (t, _escape(n)) for t, n in self.columns]
        for status, current, original in self.rows:
            lines.append("\t".join(["ROW", status] + [value(v) for v in current] + [value(v) for v in original]))
        lines.append("END")
        return base64_value(("\n".join(lines) + "\n").encode("utf-8"))


def text_value(text):
    """A text field: Base64 of the UTF-16LE bytes, no padding."""
    return base64_value(text.encode("utf-16-le"))


# ---- the tests ---------------------------------------------------------------------------------

class AdminDaemonTest(unittest.TestCase):
    """A daemon with its administration port, and an administrator logged in for each test."""

    @classmethod
    def prepare(cls, d, demo):
        """What the tests need before the start; demo is the account "demo"."""

    @classmethod
    def setUpClass(cls):
        # The administration port stays held for the daemon until the end.
        reservation = reserve_port()
        cls.addClassCleanup(reservation.close)
        cls.admin_port = reservation.getsockname()[1]
        d = cls.d = Daemon(config_extra=admin_config(cls.admin_port))
        cls.addClassCleanup(d.close)
        cls.prepare(d, d.add_account("demo", "demo"))
        d.start()

    def setUp(self):
        # The previous test's link may hold the one administrator slot for a moment after its
        # close: the login is tried again until the slot is free.
        self.link, code, text = AdminLink.login_when_free("127.0.0.1", self.admin_port, timeout=60)
        self.addCleanup(self.link.close)
        self.assertEqual(code, 1, text)


class AdminConfigTest(AdminDaemonTest):
    @classmethod
    def prepare(cls, d, demo):
        # A seeded log: three logins on 5 March 2009 (two at 10 h, one at 14 h), one elsewhere.
        for when, down, up in (("2009-03-05 10:15:00", 10, 1), ("2009-03-05 10:45:00", 20, 2),
                               ("2009-03-05 14:00:00", 40, 4), ("2009-03-20 09:00:00", 80, 8)):
            d.insert("UserLogs", ACCOUNT_ID=demo["id"], LOGIN=when, KB_DOWNLOADED=down, KB_UPLOADED=up,
                     FILES_DOWNLOADED=1, FILES_UPLOADED=1)

    def setUp(self):
        super().setUp()
        self.link.subscribe(CLIENT_ID)

    def configuration(self):
        """The settings block of a fresh configuration request."""
        self.link.send_control(ACTION_SEND_CONFIGURATION, sender_id=CLIENT_ID)
        return self.link.read_block(60, "SRVPERSIST_BEGIN")

    def server_row(self, column):
        return self.d.sql("SELECT %s FROM ServerSettings WHERE SERVER_IDENTIFIER = 'UNIVERSAL'" % column)[0][0]

    def test_a_settings_diff_changes_the_one_value_in_the_database(self):
        block = self.configuration()
        rs = Recordset(block.get("SRVPERSIST_XML"))
        self.assertEqual(rs.table.upper(), "SERVERSETTINGS")
        self.assertEqual(len(rs.rows), 1)
        before = self.d.sql("SELECT * FROM ServerSettings")
        column = rs.index("SERVER_MAX_USERS")
        old = rs.rows[0][1][column]
        new = "123" if old != "123" else "124"
        rs.rows[0][0] = "M"
        rs.rows[0][1][column] = new
        self.link.send_block("SRVPERSIST_BEGIN", [("SRVPERSIST_XML", rs.text())])
        # The server answers with the settings as now stored.
        answer = self.link.read_block(60, "SRVPERSIST_BEGIN")
        self.assertEqual(Recordset(answer.get("SRVPERSIST_XML")).rows[0][1][column], new)
        self.assertEqual(self.server_row("SERVER_MAX_USERS"), int(new))
        after = self.d.sql("SELECT * FROM ServerSettings")
        changed = [(a, b) for a, b in zip(before, after) if a != b]
        self.assertEqual(len(changed), 1)
        self.assertEqual(sum(1 for x, y in zip(*changed[0]) if x != y), 1)

    def test_a_recordset_for_another_table_changes_nothing(self):
        rs = Recordset(self.configuration().get("SRVPERSIST_XML"))
        before = self.d.sql("SELECT * FROM ServerSettings")
        column = rs.index("SERVER_MAX_USERS")
        rs.rows[0][0] = "M"
        rs.rows[0][1][column] = "7"
        rs.table = "Accounts"
        self.link.send_block("SRVPERSIST_BEGIN", [("SRVPERSIST_XML", rs.text())])
        self.link.read_block(60, "SRVPERSIST_BEGIN")
        self.assertEqual(self.d.sql("SELECT * FROM ServerSettings"), before)

    def test_a_configuration_file_text_replaces_config_xml(self):
        path = os.path.join(self.d.home, "config.xml")
        with open(path, encoding="utf-8") as f:
            original = f.read()
        block = self.configuration()
        self.assertIn("<CONFIGURATION", block.text("SRVPERSIST_CONFIGFILE_XML"))
        marker = "<!-- edited by the administrator %d -->" % time.monotonic_ns()
        edited = original.replace("</CONFIGURATION>", "  %s\n</CONFIGURATION>" % marker)
        self.link.send_block("SRVPERSIST_BEGIN", [("SRVPERSIST_CONFIGFILE_XML", text_value(edited))])
        self.link.read_block(60, "SRVPERSIST_BEGIN")

        def replaced():
            with open(path, encoding="utf-8") as f:
                return f.read() == edited
        self.d.wait_for(replaced, what="config.xml replaced")
        # Text that is no document is not written.
        self.link.send_block("SRVPERSIST_BEGIN", [("SRVPERSIST_CONFIGFILE_XML", text_value("<CONFIGURATION><x>"))])
        self.link.read_block(60, "SRVPERSIST_BEGIN")
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), edited)

    def test_day_statistics_come_as_recordsets(self):
        self.link.send_control(ACTION_SERVER_STATS, sender_id=CLIENT_ID, params="DayStats,3/5/2009 12:00:00")
        block = self.link.read_block(60, "SRVTOTALSTATS_BEGIN")
        self.assertEqual(block.get("SRVTOTALSTATS_DAYDATETIME"), "3/5/2009 12:0:00")
        day = Recordset(block.get("SRVTOTALSTATS_DAYDATA"))
        self.assertEqual(day.names(), ["Hour", "kdsum", "kusum"])
        self.assertEqual(sorted((int(float(h)), int(float(d)), int(float(u))) for _, (h, d, u), _ in day.rows),
                         [(10, 30, 3), (14, 40, 4)])
        logins = Recordset(block.get("SRVTOTALSTATS_DAYCONNDATA"))
        self.assertEqual(sorted((int(float(h)), int(float(n))) for _, (h, n), _ in logins.rows), [(10, 2), (14, 1)])
        totals = Recordset(block.get("SRVTOTALSTATS_TOTALTRANSFERDATA"))
        self.assertEqual([int(float(v)) for v in totals.rows[0][1]], [150, 15])

    def test_a_kicked_session_gets_the_operator_disconnect(self):
        ftp = self.d.ftp(timeout=30)
        self.addCleanup(ftp.close)
        ftp.login("demo", "demo")
        # The session's id, from what the server reports about it to its watcher.
        state = self.link.read_until(lambda b: b.get("PROTOCOL_ID") not in (None, "0"), 60, None)
        session = state.int("PROTOCOL_ID")
        self.link.send_control(ACTION_PROTOCOL_COMMAND, protocol_id=session, command=COMMAND_DISCONNECT)
        # The reply comes unasked, then the server closes the connection.
        self.assertEqual(ftp.getline(), "221 Operator Initiated Disconnect. Goodbye")
        self.assertEqual(ftp.sock.recv(1), b"")

    def test_an_unknown_session_id_kicks_none_and_kick_all_kicks_every_session(self):
        sessions = []
        for _ in range(2):
            ftp = self.d.ftp(timeout=30)
            self.addCleanup(ftp.close)
            ftp.login("demo", "demo")
            sessions.append(ftp)
        self.link.send_control(ACTION_PROTOCOL_COMMAND, protocol_id=999999, command=COMMAND_DISCONNECT)
        # Commands are handled in order: once the configuration arrives, the kick has been handled.
        self.configuration()
        for ftp in sessions:
            self.assertTrue(ftp.voidcmd("NOOP").startswith("200"))
        self.link.send_control(ACTION_KICK_ALL)
        for ftp in sessions:
            self.assertEqual(ftp.getline(), "221 Operator Initiated Disconnect. Goodbye")

    def test_a_broadcast_reaches_every_session_and_a_message_only_its_own(self):
        sessions = []
        for _ in range(2):
            ftp = self.d.ftp(timeout=30)
            self.addCleanup(ftp.close)
            ftp.login("demo", "demo")
            sessions.append(ftp)
        # A text to every session, whatever the session id.
        self.link.send_control(ACTION_PROTOCOL_COMMAND, protocol_id=0, command=COMMAND_BROADCAST,
                               params="Maintenance at noon")
        for ftp in sessions:
            self.assertEqual(ftp.getline(), "214 Maintenance at noon")
        # A text for one session id that none has: nobody gets it.
        self.link.send_control(ACTION_PROTOCOL_COMMAND, protocol_id=999999, command=COMMAND_MESSAGE,
                               params="nobody")
        self.configuration()
        for ftp in sessions:
            self.assertTrue(ftp.voidcmd("NOOP").startswith("200"))


class KickAllTest(AdminDaemonTest):
    """The kicks of every session while one downloads, on a daemon of their own: the downloads
    stay out of the statistics the other tests read."""

    @classmethod
    def prepare(cls, d, demo):
        with open(os.path.join(demo["home"], "huge.bin"), "wb") as f:
            f.truncate(HUGE_SIZE)

    def start_download(self):
        """A session in the middle of a download of huge.bin: its data connection, read a little."""
        ftp = self.d.ftp(timeout=30)
        self.addCleanup(ftp.close)
        ftp.login("demo", "demo")
        ftp.voidcmd("TYPE I")
        conn = ftp.transfercmd("RETR huge.bin")
        self.addCleanup(conn.close)
        conn.settimeout(30)
        first = len(conn.recv(65536))
        self.assertGreater(first, 0)
        return ftp, conn, first

    @staticmethod
    def drain(conn):
        got = 0
        try:
            while True:
                data = conn.recv(1 << 20)
                if not data:
                    return got
                got += len(data)
        except ConnectionResetError:
            return got

    def test_a_hard_kick_ends_a_running_transfer_at_once(self):
        ftp, conn, first = self.start_download()
        self.link.send_control(ACTION_KICK_ALL_HARD)
        # Nothing of the download is read any more: the session goes while its transfer runs.
        self.assertEqual(ftp.getline(), "221 Operator Initiated Disconnect. Goodbye")
        self.assertEqual(ftp.sock.recv(1), b"")
        self.assertLess(first + self.drain(conn), HUGE_SIZE)

    def test_a_soft_kick_lets_a_running_transfer_end_first(self):
        ftp, conn, first = self.start_download()
        idle = self.d.ftp(timeout=30)
        self.addCleanup(idle.close)
        idle.login("demo", "demo")
        self.link.send_control(ACTION_KICK_ALL)
        # The idle session goes at once; the kick of the downloading one, listed first, was
        # handed out before.
        self.assertEqual(idle.getline(), "221 Operator Initiated Disconnect. Goodbye")
        # The download arrives whole and completes, and only then does its session go.
        self.assertEqual(first + self.drain(conn), HUGE_SIZE)
        self.assertTrue(ftp.getline().startswith("226"))
        self.assertEqual(ftp.getline(), "221 Operator Initiated Disconnect. Goodbye")
        self.assertEqual(ftp.sock.recv(1), b"")


if __name__ == "__main__":
    unittest.main()
