"""Server-side scripts of sessions against the real daemon: python3 ftplib logs in to accounts
whose ".js" scripts react to the session's events through the Client object, reach the Server
object, the file-system object, ScriptTimer and ScriptSocket; errors and endless handlers reach
the administrators, and the sessions go on."""
import ftplib
import io
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

from admin_link import AdminLink, admin_config
from ftpd import Daemon, reserve_port

SOURCE = os.environ.get("ORVIK_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def js(text):
    """A JScript string literal of the text."""
    return json.dumps(text)


class ScriptDaemon:
    """A daemon with scripting on, and helpers to put scripts into its Scripts folder and the
    database."""

    def __init__(self, test, settings=None, config_extra="", prepare=None):
        self.test = test
        self.out = None

        def setup(d):
            self.d = d
            self.scripts = os.path.join(d.home, "Scripts")
            os.makedirs(self.scripts, exist_ok=True)
            self.out = os.path.join(d.dir, "script-output")
            os.makedirs(self.out)
            if prepare:
                prepare(self)

        server = {"ENABLE_SCRIPTING_ENGINE": 1, "SCRIPT_TIMEOUT": 10}
        server.update(settings or {})
        self.d = Daemon.prepared(setup, server_settings=server, config_extra=config_extra)
        test.addCleanup(self.d.close)

    def script(self, file_name, text, account_id=None, auto_start=False):
        """A script row with its file; bound to the account unless it starts for every session."""
        with open(os.path.join(self.scripts, file_name), "w") as f:
            f.write(text)
        script_id = self.d.insert("Scripts", GUID=str(uuid.uuid4()).upper(), TYPE=0,
                                  START_TYPE=0 if auto_start else 1, NAME=file_name,
                                  FILENAME=file_name, ENABLE=1)
        if account_id is not None:
            self.d.insert("AccountScripts", SCRIPT_ID=script_id, ACCOUNT_ID=account_id)
        return script_id

    def output(self, name):
        return os.path.join(self.out, name)

    def read(self, name):
        try:
            with open(self.output(name)) as f:
                return f.read()
        except OSError:
            return ""

    def login(self, user, password):
        f = self.d.ftp()
        self.test.addCleanup(f.close)
        f.login(user, password)
        return f


# Writes one line to a file of the output folder (appending), through the file-system object.
APPEND = """
function append(path, line) {
  var stream = FSO.OpenTextFile(path, 8, true);
  stream.WriteLine(line);
  stream.Close();
}
"""


class ClientAndServerObjects(unittest.TestCase):
    def test_a_login_script_writes_the_client_objects_members(self):
        names = ["AccountName", "AccountPassword", "ClientIP", "ServerIP", "UserName", "Password",
                 "CurrentFolder", "ProfileName", "ClientName", "IsSecure", "SecurityProtocol",
                 "CipherStrength", "KBUploaded", "FilesDownloaded", "TransferCRC"]

        def prepare(s):
            s.account = s.d.add_account("alice", "s3cret")
            lines = "\n".join('  append(out, "%s=" + Client.%s);' % (n, n) for n in names)
            s.script("login.js", APPEND + """
var out = %s;
function Client_OnLogin(user, password, when) {
  append(out, "event.user=" + user);
  append(out, "event.password=" + password);
%s
}
""" % (js(s.output("members.txt")), lines), account_id=s.account["id"])

        s = ScriptDaemon(self, prepare=prepare)
        f = s.login("alice", "s3cret")
        f.voidcmd("NOOP")
        got = dict(line.split("=", 1) for line in s.read("members.txt").splitlines())
        expected = {
            "event.user": "alice", "event.password": "",  # the typed password is gone by now
            "AccountName": "alice", "AccountPassword": "",  # the stored one is never shown
            "ClientIP": "127.0.0.1", "ServerIP": "127.0.0.1", "UserName": "alice", "Password": "",
            "CurrentFolder": "/", "ProfileName": "alice", "ClientName": "Unknown Client",
            "IsSecure": "false", "SecurityProtocol": "", "CipherStrength": "0", "KBUploaded": "0",
            "FilesDownloaded": "0", "TransferCRC": "false",
        }
        self.assertEqual(got, expected)

    def test_methods_reach_the_client(self):
        def prepare(s):
            s.account = s.d.add_account("bob", "pw")
            s.script("reply.js", """
function Client_OnChangeFolder(path) {
  Client.SendReply("first line\\nsecond line");
  Client.AddReplyText("from the script");
}
""", account_id=s.account["id"])

        s = ScriptDaemon(self, prepare=prepare)
        f = s.login("bob", "pw")
        # The 214 reply leaves during the command; the added text goes in front of the next reply.
        f.sendcmd("CWD /")
        self.assertEqual(f.getline(), "214-first line")
        self.assertEqual(f.getline(), "214 second line")
        self.assertEqual(f.sendcmd("NOOP"), "200-from the script\n200 Command okay.")

    def test_a_reply_of_a_long_line_still_ends_with_its_final_line(self):
        long = "y" * 600
        cases = [("short\\n" + long, ["214-short", "214 " + long]),
                 (long, ["214 " + long]),
                 (long + "\\nlast", ["214 last"])]

        def prepare(s):
            s.account = s.d.add_account("rita", "pw")
            s.script("reply.js", """
var texts = [%s];
var turn = 0;
function Client_OnChangeFolder(path) { Client.SendReply(texts[turn++]); }
""" % ", ".join('"%s"' % text for text, _ in cases), account_id=s.account["id"])

        s = ScriptDaemon(self, prepare=prepare)
        f = s.login("rita", "pw")
        for text, lines in cases:
            # The folder change's own reply leaves first, then the script's 214 reply.
            self.assertTrue(f.sendcmd("CWD /").startswith("250"))
            self.assertEqual([f.getline() for _ in lines], lines, text[:20])
        # Nothing of a reply is left behind.
        self.assertEqual(f.sendcmd("NOOP"), "200 Command okay.")

    def test_the_server_objects_account_operations(self):
        def prepare(s):
            s.account = s.d.add_account("admin", "pw")
            s.d.add_account("other", "pw")
            s.d.add_account("third", "old")
            s.d.add_account("gone", "pw")
            s.script("accounts.js", APPEND + """
function Client_OnLogin(user, password, when) {
  var out = %s;
  append(out, "disable=" + Server.EnableUser("other", false));
  append(out, "password=" + Server.SetUserPassword("third", "new"));
  append(out, "delete=" + Server.DeleteUser("gone"));
  append(out, "nobody=" + Server.DeleteUser("nobody"));
  append(out, "sha1=" + Server.SHA1("abc", true));
  append(out, "connection=" + Server.ConnectionString);
}
""" % js(s.output("accounts.txt")), account_id=s.account["id"])

        s = ScriptDaemon(self, prepare=prepare)
        s.login("admin", "pw")
        got = dict(line.split("=", 1) for line in s.read("accounts.txt").splitlines())
        self.assertEqual(got["disable"], "true")
        self.assertEqual(got["password"], "true")
        self.assertEqual(got["delete"], "true")
        self.assertEqual(got["nobody"], "false")
        self.assertEqual(got["sha1"], "qZk+NkcGgWq6PiVxeFDCbJzQ2J0")
        self.assertIn("orvik.mdb", got["connection"])
        self.assertEqual(s.d.sql("SELECT COUNT(*) FROM Accounts WHERE NAME = 'gone'"), [(0,)])
        with self.assertRaises(ftplib.error_perm):
            s.login("other", "pw")
        s.login("third", "new")


class Events(unittest.TestCase):
    def test_an_upload_handler_that_answers_false_vetoes_the_upload(self):
        def prepare(s):
            s.account = s.d.add_account("carol", "pw")
            s.script("veto.js", """
function Client_OnUpload(path) {
  if (path.indexOf("blocked") >= 0) return false;
  return true;
}
""", account_id=s.account["id"])

        s = ScriptDaemon(self, prepare=prepare)
        f = s.login("carol", "pw")
        with self.assertRaises(ftplib.error_temp) as refused:
            f.storbinary("STOR blocked.txt", io.BytesIO(b"no"))
        self.assertEqual(str(refused.exception), "451 Requested action aborted by internal script.")
        f.storbinary("STOR allowed.txt", io.BytesIO(b"yes"))
        home = s.account["home"]
        self.assertFalse(os.path.exists(os.path.join(home, "blocked.txt")))
        with open(os.path.join(home, "allowed.txt"), "rb") as stored:
            self.assertEqual(stored.read(), b"yes")

    def test_an_upload_name_beyond_the_bmp_reaches_the_handler_intact(self):
        name = "smile-\U0001F600.txt"

        def prepare(s):
            s.account = s.d.add_account("sami", "pw")
            s.script("names.js", APPEND + """
var out = %s;
function Client_OnUpload(path) {
  var tail = path.substring(path.length - %s.length);
  append(out, (tail === %s) + "," + tail.length);
}
""" % (js(s.output("names.txt")), js(name), js(name)), account_id=s.account["id"])

        s = ScriptDaemon(self, prepare=prepare)
        f = s.login("sami", "pw")
        f.storbinary("STOR " + name, io.BytesIO(b"hi"))
        self.assertEqual(s.read("names.txt").splitlines(), ["true,12"])

    def test_handlers_veto_commands_with_their_replies(self):
        def prepare(s):
            s.account = s.d.add_account("vera", "pw")
            home = s.account["home"]
            for name in ("a.txt", "free.txt"):
                with open(os.path.join(home, name), "w") as f:
                    f.write(name)
            os.makedirs(os.path.join(home, "dir"))
            s.d.add_account("refused", "pw")
            s.script("veto.js", APPEND + """
var out = %s;
function Client_OnDelete(path) { return false; }
function Client_OnRemoveFolder(path) { return false; }
function Client_OnRename(from, to) { append(out, from + " " + to); return false; }
function Client_OnDownload(path) { return path.indexOf("free") >= 0 ? "no boolean" : false; }
function Client_OnSiteCommand(text) { append(out, text); return true; }
function Client_OnLogin(user, password, when) { return user != "refused"; }
""" % js(s.output("veto.txt")), auto_start=True)

        s = ScriptDaemon(self, prepare=prepare)
        f = s.login("vera", "pw")
        cases = [
            (lambda: f.delete("a.txt"), "450 Requested action aborted by internal script."),
            (lambda: f.rmd("dir"), "550 Requested action aborted by internal script."),
            (lambda: f.rename("a.txt", "b.txt"), "553 Requested action aborted by internal script."),
            (lambda: f.retrbinary("RETR a.txt", lambda b: None), "451 Requested action aborted by internal script."),
        ]
        for command, reply in cases:
            with self.assertRaises(ftplib.Error) as refused:
                command()
            self.assertEqual(str(refused.exception), reply)
        home = s.account["home"]
        self.assertTrue(os.path.exists(os.path.join(home, "a.txt")))
        self.assertTrue(os.path.isdir(os.path.join(home, "dir")))
        self.assertFalse(os.path.exists(os.path.join(home, "b.txt")))
        # An answer that is no boolean vetoes nothing.
        data = []
        f.retrbinary("RETR free.txt", data.append)
        self.assertEqual(b"".join(data), b"free.txt")
        # A handled SITE command runs no built-in one, even an unknown word.
        self.assertEqual(f.sendcmd("SITE NOSUCHWORD x"), "200 Command okay")
        self.assertEqual(s.read("veto.txt").splitlines(), ["a.txt b.txt", "NOSUCHWORD x"])
        with self.assertRaises(ftplib.error_perm) as aborted:
            s.login("refused", "pw")
        self.assertEqual(str(aborted.exception), "530 Not logged in. Login attempt aborted by internal script")

    def test_a_refused_login_is_decided_again_when_a_script_asks(self):
        def prepare(s):
            s.d.add_account("late", "old")
            s.script("retry.js", """
function Client_OnLoginFailed(user, password, when) {
  return Server.SetUserPassword(user, "known");
}
""", auto_start=True)

        s = ScriptDaemon(self, prepare=prepare)
        s.login("late", "known")
        with self.assertRaises(ftplib.error_perm):
            s.login("nobody", "known")

    def test_a_refused_quota_is_waived_when_a_script_answers_false(self):
        def prepare(s):
            for name in ("full", "waived"):
                account = s.d.add_account(name, "pw", quota={"ENABLE_QUOTA": 1, "QUOTA_TYPE": 0, "MAX_QUOTA": 1})
                with open(os.path.join(account["home"], "old.bin"), "wb") as f:
                    f.write(b"x" * 8192)
                setattr(s, name, account)
            s.script("quota.js", APPEND + """
var out = %s;
function Client_OnQuotaExceeded(type, current, maximum) {
  append(out, Client.AccountName + " " + type + " " + maximum);
  return Client.AccountName == "waived" ? false : true;
}
""" % js(s.output("quota.txt")), auto_start=True)

        s = ScriptDaemon(self, prepare=prepare)
        with self.assertRaises(ftplib.Error):
            s.login("full", "pw").storbinary("STOR new.bin", io.BytesIO(b"y" * 4096))
        s.login("waived", "pw").storbinary("STOR new.bin", io.BytesIO(b"y" * 4096))
        self.assertFalse(os.path.exists(os.path.join(s.full["home"], "new.bin")))
        with open(os.path.join(s.waived["home"], "new.bin"), "rb") as stored:
            self.assertEqual(stored.read(), b"y" * 4096)
        self.assertEqual(s.read("quota.txt").splitlines(), ["full 0 1", "waived 0 1"])

    def test_with_the_scripting_engine_off_no_script_runs(self):
        def prepare(s):
            s.account = s.d.add_account("otto", "pw")
            s.script("veto.js", APPEND + """
append(%s, "started");
function Client_OnUpload(path) { return false; }
""" % js(s.output("started.txt")), auto_start=True)

        s = ScriptDaemon(self, settings={"ENABLE_SCRIPTING_ENGINE": 0}, prepare=prepare)
        s.login("otto", "pw").storbinary("STOR kept.txt", io.BytesIO(b"kept"))
        self.assertTrue(os.path.exists(os.path.join(s.account["home"], "kept.txt")))
        self.assertEqual(s.read("started.txt"), "")

    def test_a_handler_that_never_ends_is_interrupted_and_the_session_answers(self):
        def prepare(s):
            s.account = s.d.add_account("dave", "pw")
            with open(os.path.join(s.account["home"], "doomed.txt"), "w") as f:
                f.write("x")
            s.script("loop.js", """
function Client_OnDelete(path) {
  for (;;) {}
}
""", account_id=s.account["id"])

        s = ScriptDaemon(self, settings={"SCRIPT_TIMEOUT": 2}, prepare=prepare)
        f = s.login("dave", "pw")
        # Unanswered, the deletion goes on as if no script were there.
        f.delete("doomed.txt")
        self.assertFalse(os.path.exists(os.path.join(s.account["home"], "doomed.txt")))
        self.assertTrue(f.voidcmd("NOOP").startswith("200"))
        self.assertEqual(f.pwd(), "/")

    def test_runaway_handlers_are_script_errors_and_the_session_goes_on(self):
        # Each folder change runs the next task; what stops it is written down.
        works = [
            # 64 MiB kept at once against a bound of 16 MiB.
            "var keep = []; var mib = new Array(1 << 19).join('ab');"
            " for (var i = 0; i < 64; i++) keep.push(mib + i);",
            # Native recursion through a sort comparator and through toString.
            "function cmp(a, b) { [3, 2, 1].sort(cmp); return a - b; } [2, 1].sort(cmp);",
            "var o = { toString: function () { return 'x' + String(o); } }; String(o);",
        ]

        def prepare(s):
            s.account = s.d.add_account("runa", "pw")
            config = os.path.join(s.d.home, "config.xml")
            with open(config) as f:
                text = f.read()
            with open(config, "w") as f:
                f.write(text.replace('XCRCLIMIT="0"', 'XCRCLIMIT="0" ScriptHeapLimit="16"'))
            s.script("runaway.js", APPEND + """
var out = %s;
var works = [%s];
var turn = 0;
function Client_OnChangeFolder(path) {
  var t = turn++;
  try { works[t](); append(out, t + " done"); } catch (e) { append(out, t + " " + e.name + ": " + e.message); }
}
""" % (js(s.output("runaway.txt")), ", ".join("function () { %s }" % w for w in works)),
                account_id=s.account["id"])

        s = ScriptDaemon(self, prepare=prepare)
        f = s.login("runa", "pw")
        for _ in works:
            f.cwd("/")
            self.assertTrue(f.voidcmd("NOOP").startswith("200"))
        lines = s.read("runaway.txt").splitlines()
        self.assertEqual(len(lines), 3, lines)
        self.assertEqual(lines[0], "0 Error: alloc failed")
        self.assertTrue(lines[1].startswith("1 RangeError: "), lines)
        self.assertTrue(lines[2].startswith("2 RangeError: "), lines)

    def test_a_stop_interrupts_a_running_script_at_once(self):
        def prepare(s):
            s.account = s.d.add_account("stan", "pw")
            s.script("spin.js", APPEND + """
function Client_OnChangeFolder(path) {
  append(%s, "started");
  for (;;) {}
}
""" % js(s.output("started.txt")), account_id=s.account["id"])

        # Left to its time-out, the handler would hold the stop for a minute.
        s = ScriptDaemon(self, settings={"SCRIPT_TIMEOUT": 60}, prepare=prepare)
        f = s.login("stan", "pw")
        f.putcmd("CWD /")  # its reply waits for the handler
        s.d.wait_for(lambda: s.read("started.txt") != "", 60, "the handler to start")
        began = time.monotonic()
        self.assertEqual(s.d.stop(timeout=120), 0)
        self.assertLess(time.monotonic() - began, 30)

    def test_two_sessions_on_the_shared_script_thread_never_overlap(self):
        def prepare(s):
            for name in ("erin", "frank"):
                account = s.d.add_account(name, "pw")
                s.script(name + ".js", APPEND + """
var out = %s;
function Client_OnChangeFolder(path) {
  append(out, "start " + Client.AccountName + " " + new Date().getTime());
  ScriptTimer.Sleep(150);
  append(out, "end " + Client.AccountName + " " + new Date().getTime());
}
""" % js(s.output("turns.txt")), account_id=account["id"])

        s = ScriptDaemon(self, settings={"USE_GLOBALSCRIPTING_THREAD": 1}, prepare=prepare)
        clients = [s.login(name, "pw") for name in ("erin", "frank")]
        errors = []

        def browse(f):
            try:
                for _ in range(4):
                    f.cwd("/")
                # The reply to a CWD leaves before its event is raised; the next command is
                # answered once the handler has returned.
                f.voidcmd("NOOP")
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=browse, args=(f,)) for f in clients]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])
        # The folder change's reply leaves before its event: the last handler may still run.
        s.d.wait_for(lambda: len(s.read("turns.txt").splitlines()) >= 16, 60, "every handler to end")
        lines = [line.split() for line in s.read("turns.txt").splitlines()]
        self.assertEqual(len(lines), 16)
        # Each handler ends before the next one starts, whichever session raised it.
        last_end = 0
        for i in range(0, len(lines), 2):
            start, end = lines[i], lines[i + 1]
            self.assertEqual((start[0], end[0], start[1]), ("start", "end", end[1]), lines)
            self.assertGreaterEqual(int(start[2]), last_end)
            last_end = int(end[2])
        self.assertEqual({line[1] for line in lines}, {"erin", "frank"})


class HostObjects(unittest.TestCase):
    def test_a_script_timer_ticks_into_a_file(self):
        def prepare(s):
            s.account = s.d.add_account("gina", "pw")
            s.script("timer.js", APPEND + """
var out = %s;
ScriptTimer.StartTimer(1);
function ScriptTimer_OnTimer(id) {
  append(out, "tick " + id);
}
""" % js(s.output("ticks.txt")), account_id=s.account["id"])

        s = ScriptDaemon(self, prepare=prepare)
        s.login("gina", "pw")
        s.d.wait_for(lambda: len(s.read("ticks.txt").splitlines()) >= 2, 60, "two ticks")
        self.assertTrue(all(line.startswith("tick ") for line in s.read("ticks.txt").splitlines()))

    def test_a_script_socket_talks_to_a_listener(self):
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(60)
        port = listener.getsockname()[1]
        heard = []

        def serve():
            try:
                conn, _ = listener.accept()
                with conn:
                    conn.settimeout(30)
                    heard.append(conn.recv(100))
                    conn.sendall(b"world")
            except OSError as e:
                heard.append(e)

        server = threading.Thread(target=serve)
        server.start()
        self.addCleanup(server.join, 60)

        def prepare(s):
            s.account = s.d.add_account("hank", "pw")
            s.script("socket.js", APPEND + """
function Client_OnLogin(user, password, when) {
  var out = %s;
  append(out, "connect=" + ScriptSocket.Connect("127.0.0.1", %d));
  append(out, "send=" + ScriptSocket.Send("hello"));
  append(out, "answer=" + ScriptSocket.Receive());
  ScriptSocket.Close();
}
""" % (js(s.output("socket.txt")), port), account_id=s.account["id"])

        s = ScriptDaemon(self, prepare=prepare)
        s.login("hank", "pw")
        server.join(60)
        self.assertEqual(heard, [b"hello"])
        self.assertEqual(s.read("socket.txt").splitlines(), ["connect=true", "send=true", "answer=world"])

    def test_a_syntax_error_reaches_the_watching_administrator(self):
        reservation = reserve_port()
        self.addCleanup(reservation.close)
        admin_port = reservation.getsockname()[1]

        def prepare(s):
            s.d.add_account("ivy", "pw")
            s.script("broken.js", "var a = 1;\nvar b = 2;\nvar c = = 3;\n", auto_start=True)

        s = ScriptDaemon(self, config_extra=admin_config(admin_port), prepare=prepare)
        link, code, _ = AdminLink.login_when_free("127.0.0.1", admin_port)
        self.addCleanup(link.close)
        self.assertEqual(code, 1)
        link.subscribe(7)
        s.login("ivy", "pw")
        # The session tells its watchers which scripts it loaded.
        loaded = link.read_until(lambda b: b.int("PM_MESSAGECODE") == 7 and "Loaded script" in b.text("PM_MESSAGE"),
                                 60, "PMSG_BEGIN")
        self.assertIn("Loaded script: broken.js", loaded.text("PM_MESSAGE"))

        def scripting_error(block):
            text = block.text("MESSAGE")
            return "Scripting error in [" in text

        block = link.read_until(scripting_error, 60, "BEGIN_SERVERMSG")
        text = block.text("MESSAGE")
        self.assertIn("Scripting error in [broken.js]", text)
        self.assertIn("Line=[3]", text)


class ReadmeSteps(unittest.TestCase):
    def test_the_readmes_steps_install_the_example_script(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        section = readme.split("<!-- install-script -->", 1)[1].split("<!-- /install-script -->", 1)[0]
        block = section.split("```sh\n", 1)[1].split("```", 1)[0]
        # A checkout of its own whose run/ is the daemon's data folder.
        top = tempfile.mkdtemp(prefix="orvik-readme-scripts-")
        self.addCleanup(shutil.rmtree, top, True)
        os.symlink(os.path.join(SOURCE, "examples"), os.path.join(top, "examples"))

        def prepare(d):
            d.add_account("demo", "pw")
            os.symlink(d.home, os.path.join(top, "run"))
            subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=top, check=True, timeout=60)

        d = Daemon.prepared(prepare)
        self.addCleanup(d.close)
        f = d.ftp()
        self.addCleanup(f.close)
        f.login("demo", "pw")
        self.assertEqual(f.sendcmd("SITE HELLO"), "214 Hello, demo.")
        self.assertEqual(f.getline(), "200 Command okay")
        # Other SITE commands are left to the server.
        with self.assertRaises(ftplib.error_perm):
            f.sendcmd("SITE NOSUCH")


class ScriptErrorsInTheServerLog(unittest.TestCase):
    def test_a_script_error_writes_its_line_and_text_to_the_server_log(self):
        def prepare(s):
            s.d.add_account("lena", "pw")
            s.script("broken.js", "var a = 1;\nvar b = 2;\nvar c = = 3;\n", auto_start=True)
            s.script("thrower.js", "function Client_OnChangeFolder(p) {\n  throw new Error('no way');\n}\n",
                     auto_start=True)

        s = ScriptDaemon(self, prepare=prepare)
        f = s.login("lena", "pw")
        f.cwd("/")
        s.d.wait_for(lambda: "Scripting error in [thrower.js]" in s.d.log_text(), 60, "the handler's error")
        lines = [line for line in s.d.log_text().splitlines() if "Scripting error in [" in line]
        broken = [line for line in lines if "[broken.js]" in line]
        self.assertEqual(len(broken), 1, lines)
        self.assertIn("Line=[3] Source=var c = = 3;", broken[0])
        self.assertIn("SyntaxError", broken[0])
        thrower = [line for line in lines if "[thrower.js]" in line]
        self.assertIn("Description=[Error: no way] Line=[2] Source=  throw new Error('no way');", thrower[0])


if __name__ == "__main__":
    unittest.main()
