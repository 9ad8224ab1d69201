"""The command replies of a logged-in session against the real daemon, with python3's ftplib on
loopback: FEAT, the folder and file commands, the checksum and file-time commands and the simple
commands."""
import calendar
import ftplib
import hashlib
import os
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from ftpd import Daemon  # noqa: E402

CONTENT = b"The quick brown fox jumps over the lazy dog\n" * 100


def reply(ftp, line):
    """The whole reply to one command line, whatever its code."""
    try:
        return ftp.sendcmd(line)
    except ftplib.Error as e:
        return str(e)


class CommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def prepare(d):
            cls.alice = d.add_account("alice", "secret")
            # May read and rename files but not write them, nor change folders.
            cls.reader = d.add_account("reader", "secret", folder={
                "FILE_PERMISSION_WRITE": 0, "FILE_PERMISSION_APPEND": 0, "FILE_PERMISSION_DELETE": 0,
                "FOLDER_PERMISSION_CREATE": 0, "FOLDER_PERMISSION_REMOVE": 0})
            # A daily KB download quota of 1000 KB and a files-per-session ratio of 1:3.
            cls.counted = d.add_account(
                "counted", "secret",
                quota={"ENABLE_QUOTA": 1, "QUOTA_TYPE": 5, "MAX_QUOTA": 1000, "SHOW_QUOTA_UPDATES": 1},
                ratio={"ENABLE_RATIO": 1, "RATIO_CREDIT_TYPE": 0, "UPLOAD_RATIO": 1, "DOWNLOAD_RATIO": 3,
                       "RATIO_CREDIT": 2})
            # A disk quota of 100 KB.
            cls.disk = d.add_account(
                "disk", "secret", quota={"ENABLE_QUOTA": 1, "QUOTA_TYPE": 0, "MAX_QUOTA": 100, "SHOW_QUOTA_UPDATES": 1})
            with open(os.path.join(cls.disk["home"], "ten.bin"), "wb") as f:
                f.write(b"x" * 10240)
        cls.d = Daemon.prepared(prepare)

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def login(self, name="alice"):
        ftp = self.d.ftp()
        self.addCleanup(ftp.close)
        ftp.login(name, "secret")
        return ftp

    def put(self, name, data=CONTENT, account=None):
        path = os.path.join((account or self.alice)["home"], name)
        with open(path, "wb") as f:
            f.write(data)
        self.addCleanup(lambda: os.path.exists(path) and os.remove(path))
        return path

    # ---- FEAT -----------------------------------------------------------------------------
    def test_feat_lists_the_extensions_and_the_default_facts(self):
        lines = reply(self.login(), "FEAT").split("\n")
        self.assertEqual(lines[0], "211-Extensions supported:")
        self.assertEqual(lines[-1], "211 END")
        for feature in (" SIZE", " REST", " MDTM", " AUTH TLS", " AUTH SSL", " XCRC", " XMD5", " XSHA1",
                        " EPRT", " EPSV", " UTF8"):
            self.assertIn(feature, lines)
        self.assertIn(" MLST type*;size*;modify*;create*;perm*;unix.owner;unix.group;"
                      "windows.lastaccesstime;win32.ea;", lines)
        self.assertLess(lines.index(" SIZE"), lines.index(" XSHA1"))

    def test_opts_changes_the_facts_and_answers_every_option(self):
        ftp = self.login()
        cases = [
            ("OPTS MLST type;Size;bogus;", "200 MLST OPTS type;size;"),
            ("OPTS MODE Z LEVEL 6", "200 MODE Z LEVEL set to 6"),
            ("OPTS MODE Z LEVEL 10", "501 MODE Z LEVEL is not available."),
            ("OPTS MODE Z", "501 Syntax error in parameters or arguments."),
            ("OPTS FOO", "451 FOO not recognized or supported"),
            ("OPTS UTF8 ON", "200 Command Ok."),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(reply(ftp, line), expected)
        self.assertIn(" MLST type*;size*;modify;create;perm;unix.owner;unix.group;"
                      "windows.lastaccesstime;win32.ea;", reply(ftp, "FEAT").split("\n"))

    # ---- folders --------------------------------------------------------------------------
    def test_folder_navigation_and_changes(self):
        ftp = self.login()
        home = self.alice["home"]
        self.addCleanup(lambda: os.path.isdir(os.path.join(home, "sub")) and os.rmdir(os.path.join(home, "sub")))
        steps = [
            ("PWD", '257 "/" is the current directory'),
            ("CDUP", "550 Requested action not taken"),
            ("MKD sub", '257 "/sub" created.'),
            ("CWD sub", "250 Requested file action okay, completed."),
            ("PWD", '257 "/sub" is the current directory'),
            ("XPWD", '257 "/sub" is the current directory'),
            ("CDUP", "200 Command okay."),
            ("PWD", '257 "/" is the current directory'),
            ("CWD nowhere", "550 Requested action not taken. Folder not found"),
            ("CWD", "501 Syntax error in parameters or arguments."),
            ("CDUP x", "501 Syntax error in parameters or arguments. End of line expected"),
            ("RMD sub", "250 Requested file action okay, completed."),
        ]
        for line, expected in steps:
            with self.subTest(line=line):
                self.assertEqual(reply(ftp, line), expected)
        self.assertFalse(os.path.exists(os.path.join(home, "sub")))
        self.assertTrue(reply(ftp, "RMD sub").startswith("550 "))
        self.assertTrue(reply(ftp, "MKD").startswith("501 "))

    def test_rename_and_delete(self):
        ftp = self.login()
        home = self.alice["home"]
        self.put("a.txt")
        self.addCleanup(lambda: [os.remove(os.path.join(home, n)) for n in ("b.txt", "c.txt")
                                 if os.path.exists(os.path.join(home, n))])
        steps = [
            ("RNFR missing.txt", "450 Requested file action not taken. File not found"),
            ("RNFR a.txt", "350 Requested file action pending further information."),
            ("NOOP", "503 Bad sequence of commands."),  # only RNTO (or QUIT) after RNFR
            ("RNTO", "501 Syntax error in parameters or arguments."),  # still waiting for the target
            ("RNTO b.txt", "250 Requested file action okay, completed."),
            ("RNTO c.txt", "503 Bad sequence of commands."),
            ("DELE b.txt", "250 Requested file action okay, completed."),
        ]
        for line, expected in steps:
            with self.subTest(line=line):
                self.assertEqual(reply(ftp, line), expected)
        self.assertFalse(os.path.exists(os.path.join(home, "a.txt")))
        self.assertFalse(os.path.exists(os.path.join(home, "b.txt")))
        self.assertTrue(reply(ftp, "DELE b.txt").startswith("450 "))
        # Folders rename too, where the account may create them.
        os.makedirs(os.path.join(home, "old"), exist_ok=True)
        self.addCleanup(lambda: [os.rmdir(os.path.join(home, n)) for n in ("old", "new")
                                 if os.path.isdir(os.path.join(home, n))])
        self.assertEqual(reply(ftp, "RNFR old"), "350 Requested file action pending further information.")
        self.assertEqual(reply(ftp, "RNTO new"), "250 Requested file action okay, completed.")
        self.assertTrue(os.path.isdir(os.path.join(home, "new")))

    def test_permission_words_are_enforced(self):
        ftp = self.login("reader")
        path = self.put("r.txt", account=self.reader)
        cases = [
            ("DELE r.txt", "550 Permission Denied"),
            ("MKD new", "550 Permission Denied"),
            ("RMD anything", "550 Permission Denied"),
            ("MDTM 20200102030405 r.txt", "550 Permission Denied"),
            ("SIZE r.txt", "213 %d" % len(CONTENT)),
            # RENAME on the source lets RNFR through; the target needs WRITE in its folder.
            ("RNFR r.txt", "350 Requested file action pending further information."),
            ("RNTO s.txt", "550 Permission Denied"),
            ("PWD", '257 "/" is the current directory'),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(reply(ftp, line), expected)
        # A folder renamed needs CREATE where its new name goes.
        folder = os.path.join(self.reader["home"], "dir")
        os.makedirs(folder, exist_ok=True)
        self.addCleanup(lambda: os.path.isdir(folder) and os.rmdir(folder))
        self.assertEqual(reply(ftp, "RNFR dir"), "350 Requested file action pending further information.")
        self.assertEqual(reply(ftp, "RNTO dir2"), "550 Permission Denied")
        self.assertTrue(os.path.isdir(folder))
        self.assertTrue(os.path.exists(path))
        self.assertFalse(os.path.exists(os.path.join(self.reader["home"], "s.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.reader["home"], "new")))

    def test_status_lines_come_before_the_folder_replies(self):
        ftp = self.login("counted")
        os.makedirs(os.path.join(self.counted["home"], "d"), exist_ok=True)
        quota = "[Daily KB Download Quota] [Current=0 KB] [Available=1000 KB (100.00% Remaining)] [Maximum=1000 KB]"
        ratio = ["Ratio Type [Files-Per-Session] [1:3 uploads:downloads]",
                 "Ratio Stats [Current] [Uploads=0 files] [Downloads=0 files] [Available=2 files]"]
        self.assertEqual(reply(ftp, "CWD d").split("\n"),
                         ["250-" + quota] + ["250-" + r for r in ratio] +
                         ["250 Requested file action okay, completed."])
        self.assertEqual(reply(ftp, "CDUP").split("\n"),
                         ["200-" + quota] + ["200-" + r for r in ratio] + ["200 Command okay."])
        self.assertEqual(reply(ftp, "CWD nowhere").split("\n")[-1],
                         "550 Requested action not taken. Folder not found")
        # Other replies carry no status lines.
        self.assertEqual(reply(ftp, "PWD"), '257 "/" is the current directory')

    def test_dele_lowers_the_disk_usage_at_once(self):
        ftp = self.login("disk")
        self.assertEqual(reply(ftp, "CWD /").split("\n")[0],
                         "250-[Disk Quota] [Current=10 KB (90.00% Remaining)] [Maximum=100 KB]")
        self.assertEqual(reply(ftp, "DELE ten.bin"), "250 Requested file action okay, completed.")
        self.assertEqual(reply(ftp, "CWD /").split("\n")[0],
                         "250-[Disk Quota] [Current=0 KB (100.00% Remaining)] [Maximum=100 KB]")

    # ---- files: size, time, checksums -----------------------------------------------------
    def test_size_and_file_times(self):
        ftp = self.login()
        path = self.put("t.txt")
        mtime = time.strftime("%Y%m%d%H%M%S", time.gmtime(int(os.stat(path).st_mtime)))
        steps = [
            ("SIZE t.txt", "213 %d" % len(CONTENT)),
            ("SIZE nothing.txt", "550 Requested action not taken"),
            ("MDTM t.txt", "213 " + mtime),
            ("MDTM 20200102030405 t.txt", "213 File time modified"),
            ("MDTM t.txt", "213 20200102030405"),
            ("MDTM 20201302030405 t.txt", "550 Requested action not taken"),
            ("MDTM 2024 t.txt", "550 Requested action not taken"),
            ("MDTM", "501 Syntax error in parameters or arguments."),
        ]
        for line, expected in steps:
            with self.subTest(line=line):
                self.assertEqual(reply(ftp, line), expected)
        self.assertEqual(int(os.stat(path).st_mtime), calendar.timegm((2020, 1, 2, 3, 4, 5)))

    def test_checksums_of_files_and_ranges(self):
        ftp = self.login()
        self.put("c.txt")
        self.put("my file.txt")
        self.put("empty.txt", b"")
        crc = zlib.crc32(CONTENT) & 0xFFFFFFFF
        part = CONTENT[100:1100]
        cases = [
            ("XCRC c.txt", "250 %X" % crc),
            ('XCRC "c.txt"', "250 %08X" % crc),
            ("XCRC c.txt 100 1000", "250 %X" % (zlib.crc32(part) & 0xFFFFFFFF)),
            ('XCRC "my file.txt" 100 1000', "250 %08X" % (zlib.crc32(part) & 0xFFFFFFFF)),
            ("XMD5 c.txt", "250 " + hashlib.md5(CONTENT).hexdigest().upper()),
            ("XSHA1 c.txt", "250 " + hashlib.sha1(CONTENT).hexdigest().upper()),
            ("XSHA1 c.txt 0 %d" % len(CONTENT), "250 " + hashlib.sha1(CONTENT).hexdigest().upper()),
            ("XMD5 c.txt 100 1000", "250 " + hashlib.md5(part).hexdigest().upper()),
            ("XCRC c.txt 0 10 20", "550 Requested action not taken. Syntax error in parameters"),
            ('XCRC "my file.txt" 1 2 3', "550 Requested action not taken. Syntax error in parameters"),
            ('XCRC c"x"', "550 Requested action not taken. Syntax error in parameters"),
            ("XCRC c.txt 100", "550 Requested action not taken"),  # the whole size from 100 passes the end
            ("XCRC empty.txt", "550 Requested action not taken"),
            ("XCRC missing.txt", "550 Requested action not taken"),
            ("XCRC", "501 Syntax error in parameters or arguments."),
            ("XCRC ", "501 Syntax error in parameters or arguments."),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(reply(ftp, line), expected)

    def test_mlst_gives_the_facts_of_one_entry(self):
        ftp = self.login()
        self.put("m.txt")
        lines = reply(ftp, "MLST m.txt").split("\n")
        self.assertEqual(lines[0], "250-Begin")
        self.assertEqual(lines[-1], "250 End")
        self.assertEqual(len(lines), 3)
        self.assertTrue(lines[1].startswith(" "))
        self.assertIn("type=file;", lines[1])
        self.assertIn("size=%d;" % len(CONTENT), lines[1])
        self.assertTrue(lines[1].endswith("m.txt"))
        self.assertEqual(reply(ftp, "MLST missing.txt"), "501 Requested object not found")
        # A narrower fact selection shows in the next line.
        reply(ftp, "OPTS MLST size;")
        facts = reply(ftp, "MLST m.txt").split("\n")[1].strip().split(" ")[0]
        self.assertEqual(facts, "size=%d;" % len(CONTENT))

    # ---- simple commands ------------------------------------------------------------------
    def test_simple_commands(self):
        ftp = self.login()
        cases = [
            ("SYST", "215 UNIX Type: L8"),
            ("TYPE I", "200 Command okay."),
            ("TYPE A", "200 Command okay."),
            ("TYPE", "200 Command okay."),
            ("REST 5000000000", "350 Restarting at 5000000000. Send STORE or RETRIEVE to initiate transfer"),
            ("REST 0", "350 Restarting at 0. Send STORE or RETRIEVE to initiate transfer"),
            ("REST 1a", "501 Syntax error in parameters or arguments."),
            ("REST 99999999999999999999", "501 Syntax error in parameters or arguments."),
            ("NOOP", "200 Command okay."),
            ("NOOP x", "501 Syntax error in parameters or arguments. End of line expected"),
            ("MODE S", "200 Command Ok."),
            ("MODE B", "504 Mode not supported."),
            ("MODE", "501 Syntax error in parameters or arguments."),
            ("SSCN ON", "200 SSCN: CLIENT METHOD."),
            ("SSCN", "200 SSCN: CLIENT METHOD."),
            ("SSCN off", "200 SSCN: SERVER METHOD."),
            ("CLNT test client 1.0", "200 Noted."),
            ("ABOR", "225 No transfer in progress."),
            ("CCC", "534 Clearing the command channel is not supported."),
            ("HELP mdtm", "214 Syntax: MDTM<space><pathname>"),
            ("HELP XMKD", '502 Command "XMKD" not implemented'),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(reply(ftp, line), expected)
        # The connection stayed open through every refusal.
        self.assertEqual(reply(ftp, "NOOP"), "200 Command okay.")

    def test_help_lists_the_verbs(self):
        lines = reply(self.login(), "HELP").split("\n")
        self.assertEqual(lines[0], "214-The following  commands are recognized.")
        self.assertEqual(lines[-1], "214 HELP command successful.")
        verbs = [l.strip() for l in lines[1:-1]]
        self.assertEqual(len(verbs), 40)
        self.assertEqual(verbs[:3], ["USER", "PASS", "CWD"])
        self.assertEqual(verbs[-1], "XSHA1")
        self.assertTrue(all(l.startswith("    ") for l in lines[1:-1]))

    def test_stat_of_a_path_lists_it_on_the_control_connection(self):
        ftp = self.login()
        self.put("s1.txt", b"12345")
        sub = os.path.join(self.alice["home"], "empty")
        os.makedirs(sub, exist_ok=True)
        self.addCleanup(os.rmdir, sub)
        lines = reply(ftp, "STAT /").split("\n")
        self.assertEqual(lines[0], "212-Directory Status")
        self.assertEqual(lines[-1], "212 End of directory status")
        self.assertTrue(any(l.endswith(" s1.txt") and " 5 " in l for l in lines[1:-1]), lines)
        self.assertTrue(any(l.startswith("d") and l.endswith(" empty") for l in lines[1:-1]), lines)
        self.assertEqual(reply(ftp, "STAT empty").split("\n"), ["212-Directory Status", "212 End of directory status"])
        self.assertEqual(reply(ftp, "STAT nothing-here"), "550 Requested action not taken")

    def test_stat_shows_the_server_status(self):
        ftp = self.login()
        for line in ("STAT", "STAT -t"):
            with self.subTest(line=line):
                lines = reply(ftp, line).split("\n")
                self.assertEqual(lines[0], "211-FTP Server Status")
                self.assertEqual(lines[-1], "211 Command okay.")
                self.assertIn("    Logged in as alice", lines)
                self.assertIn("    Transfer MODE: STREAM", lines)
                self.assertTrue(any(l.startswith("    Connected to ") for l in lines))
                self.assertTrue(any(l.startswith("    Login Time: ") for l in lines))


class IdlingTest(unittest.TestCase):
    """NOOP keeps an idle session open only where the account allows idling."""

    def test_noop_counts_as_activity_only_when_idling_is_allowed(self):
        d = Daemon()
        self.addCleanup(d.close)
        d.add_account("idler", "secret", settings={"IDLE_TIMEOUT": 2, "ENABLE_ALLOW_IDLING": 1})
        d.add_account("strict", "secret", settings={"IDLE_TIMEOUT": 2, "ENABLE_ALLOW_IDLING": 0})
        d.start()
        sessions = {}
        for name in ("idler", "strict"):
            ftp = d.ftp(timeout=10)
            self.addCleanup(ftp.close)
            ftp.login(name, "secret")
            sessions[name] = ftp
        # NOOPs every half second for well past the time-out: the strict session is closed with
        # the idle reply while the other one keeps answering.
        closed = None
        for _ in range(16):
            time.sleep(0.5)
            self.assertEqual(reply(sessions["idler"], "NOOP"), "200 Command okay.")
            if closed is None:
                answer = reply(sessions["strict"], "NOOP")
                if answer != "200 Command okay.":
                    closed = answer
        self.assertIsNotNone(closed, "the session that may not idle was never timed out")
        self.assertTrue(closed.startswith("221 Idle time limit exceeded."), closed)


class ServerCommandSetTest(unittest.TestCase):
    """Commands switched off in the server's command set, and MODE Z switched off."""

    def test_disabled_extensions_leave_feat_and_mode_z_is_refused(self):
        d = Daemon(server_settings={"MODE_Z_SUPPORT": 0})
        self.addCleanup(d.close)
        d.add_account("alice", "secret")
        self.assertTrue(d.sql("SELECT ID FROM ServerFTPCommands WHERE COMMAND = 'XCRC'"))
        d.sql("UPDATE ServerFTPCommands SET ENABLE = 0 WHERE COMMAND = 'XCRC'")
        d.start()
        ftp = d.ftp()
        self.addCleanup(ftp.close)
        ftp.login("alice", "secret")
        lines = reply(ftp, "FEAT").split("\n")
        self.assertNotIn(" XCRC", lines)
        self.assertNotIn(" MODE Z", lines)
        self.assertIn(" XMD5", lines)
        self.assertEqual(reply(ftp, "XCRC a.txt"), "502 Command not implemented.")
        self.assertEqual(reply(ftp, "MODE Z"), "451 Mode Z support is disabled.")
        self.assertEqual(reply(ftp, "OPTS MODE Z LEVEL 3"), "200 MODE Z LEVEL set to 3")
        self.assertIn("Transfer MODE: STREAM", reply(ftp, "STAT"))


if __name__ == "__main__":
    unittest.main()
