"""What a watching administrator is sent by the real daemon: the server state (on subscription,
after a state action, from the status timer), the watcher list of sessions that begin after the
subscription, and the start and progress of running transfers with their server-log lines."""
import os
import unittest

from admin_link import ACTION_CLOSE_SITE, ACTION_OPEN_SITE, ACTION_SEND_CONFIGURATION, blocks_until
import test_admin_link  # the module only: its tests run there

SUCCEEDED = test_admin_link.SUCCEEDED


class Watched:
    """A daemon with an administration listener of its own and one account, and a logged-in
    administrator that watches it as client id 7."""

    def __init__(self, test, server_settings=None, file_size=5000):
        def prepare(d):
            with open(os.path.join(d.dir, "homes", "demo", "data.bin"), "wb") as f:
                f.write(b"z" * file_size)

        admin = test_admin_link.AdminDaemon(test, server_settings=server_settings, prepare=prepare)
        self.d = admin.d
        self.link = admin.link()
        test.addCleanup(self.link.close)
        test.assertEqual(self.link.login(""), (1, SUCCEEDED))
        self.link.subscribe(7)


def session_ids(block):
    return [int(x) for x in block.text("SRVSTAT_CLIENTIDLIST").split(",") if x]


def connected_id(seen):
    """The session id of the first "connected" protocol message seen, or None."""
    for b in seen:
        if b.begin == "PMSG_BEGIN" and b.int("PM_MESSAGECODE") == 2:
            return b.int("PROTOCOL_ID")
    return None


def listed_ids(seen):
    return {i for b in seen if b.begin == "SRVSTAT_BEGIN" for i in session_ids(b)}


class ServerState(unittest.TestCase):
    def test_subscribing_and_state_actions_send_the_state(self):
        w = Watched(self)
        state = w.link.read_state()
        self.assertEqual(state.get("CLIENT_SENDER_ID"), "7")
        self.assertEqual(state.int("SRVSTAT_OFFLINE", -1), 0)  # the listener is open
        self.assertEqual(state.int("SRVSTAT_SITECLOSED", -1), 0)
        self.assertEqual(state.int("SRVSTAT_CLIENTS", -1), 0)
        self.assertIn("127.0.0.1:%d" % w.d.port, state.get("SRVSTAT_INTERFACELIST", ""))
        self.assertTrue(state.get("SRVSTAT_STARTTIME"))

        # A session that opens shows in the count and in the id list.
        f = w.d.ftp()
        self.addCleanup(f.close)
        f.login("demo", "pw")
        seen = blocks_until(w.link, lambda b, seen: connected_id(seen) in listed_ids(seen))
        sid = connected_id(seen)
        state = [b for b in seen if b.begin == "SRVSTAT_BEGIN" and sid in session_ids(b)][0]
        self.assertEqual(state.int("SRVSTAT_CLIENTS"), 1)

        w.link.send_control(ACTION_CLOSE_SITE)
        state = w.link.read_state(lambda b: b.int("SRVSTAT_SITECLOSED") == 1)
        self.assertEqual(state.get("CLIENT_SENDER_ID"), "7")
        w.link.send_control(ACTION_OPEN_SITE)
        w.link.read_state(lambda b: b.int("SRVSTAT_SITECLOSED", -1) == 0)

    def test_with_a_status_resolution_the_timer_sends_the_state(self):
        w = Watched(self, server_settings={"STATUS_UPDATE_RESOLUTION": 1})
        # Nothing is asked for: the timer's states keep coming, and they follow the counters.
        for _ in range(2):
            self.assertEqual(w.link.read_state().get("CLIENT_SENDER_ID"), "7")
        f = w.d.ftp()
        self.addCleanup(f.close)
        f.login("demo", "pw")
        w.link.read_state(lambda b: b.int("SRVSTAT_CLIENTS") == 1)


class NewSessions(unittest.TestCase):
    def test_a_session_begun_after_the_subscription_is_watched_from_its_start(self):
        w = Watched(self)
        w.link.read_state()  # the subscription has been handled
        f = w.d.ftp()
        self.addCleanup(f.close)
        f.login("demo", "pw")
        f.cwd("/")
        codes = {}

        def done(b, seen):
            if b.begin == "PMSG_BEGIN":
                codes.setdefault(b.int("PM_MESSAGECODE"), b)
            return 5 in codes

        seen = blocks_until(w.link, done)
        sid = codes[2].int("PROTOCOL_ID")
        for code in (1, 2, 4, 5):
            self.assertEqual(codes[code].get("CLIENT_SENDER_ID"), "7", code)
            self.assertEqual(codes[code].int("PROTOCOL_ID"), sid)
        # The session's state, which the new watcher is given before anything else, names it.
        states = [b for b in seen if b.begin == "PSTMSG_BEGIN"]
        self.assertTrue(states)
        self.assertLess(seen.index(states[0]), seen.index(codes[2]))
        self.assertEqual(states[0].int("PROTOCOL_ID"), sid)
        self.assertEqual(states[0].get("CLIENT_SENDER_ID"), "7")


def transfer_code(code):
    return lambda b: b.int("TSF_MESSAGECODE", -1) == code


class Transfers(unittest.TestCase):
    def test_a_download_and_an_upload_report_their_start_and_progress(self):
        # Larger than what the sockets buffer: while the client reads nothing the download runs on.
        size = 64 << 20
        w = Watched(self, server_settings={"TRANSFER_UPDATE_RESOLUTION": 1}, file_size=size)
        f = w.d.ftp(timeout=30)
        self.addCleanup(f.close)
        f.login("demo", "pw")
        f.voidcmd("TYPE I")

        conn = f.transfercmd("RETR data.bin")
        received = 0
        while received < (16 << 20):  # what the server counts as sent comes in pieces of megabytes
            chunk = conn.recv(1 << 20)
            self.assertTrue(chunk)
            received += len(chunk)
        start = w.link.read_until(transfer_code(0), 20, "TSF_BEGIN")
        sid = start.int("PROTOCOL_ID")
        self.assertGreater(sid, 0)
        self.assertEqual(start.get("CLIENT_SENDER_ID"), "7")
        self.assertTrue(start.get("TSF_FILENAME", "").endswith("data.bin"), start)
        self.assertEqual(start.get("USER_NAME"), "demo")
        self.assertEqual(start.int("TSF_TRANSFERREDBYTES", -1), 0)
        self.assertEqual(start.get("TSF_REMOTE_ADDRESS"), "127.0.0.1")
        self.assertEqual(start.int("TSF_REMOTE_PORT"), conn.getsockname()[1])
        self.assertEqual(start.int("TSF_CONTROL_PORT"), f.sock.getsockname()[1])
        # The client holds the transfer: the progress shows it part way.
        progress = w.link.read_until(lambda b: transfer_code(2)(b) and b.int("TSF_TRANSFERREDBYTES") > 0, 20,
                                     "TSF_BEGIN")
        self.assertEqual(progress.int("PROTOCOL_ID"), sid)
        self.assertEqual(progress.get("CLIENT_SENDER_ID"), "7")
        self.assertEqual(progress.int("TSF_TOTAL_BYTES"), size)
        self.assertLess(progress.int("TSF_TRANSFERREDBYTES"), size)
        self.assertGreater(float(progress.get("TSF_TRANSERRATE")), 0)
        while True:
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            received += len(chunk)
        conn.close()
        f.voidresp()
        self.assertEqual(received, size)

        conn = f.transfercmd("STOR up.bin")
        conn.sendall(b"u" * 100000)
        self.assertEqual(w.link.read_until(transfer_code(1), 20, "TSF_BEGIN").int("PROTOCOL_ID"), sid)
        # Part of the file has come; the rest waits for the progress to show it.
        progress = w.link.read_until(lambda b: transfer_code(3)(b) and b.int("TSF_TRANSFERREDBYTES") > 0, 20,
                                     "TSF_BEGIN")
        self.assertLessEqual(progress.int("TSF_TRANSFERREDBYTES"), 100000)
        self.assertTrue(progress.get("TSF_FILENAME", "").endswith("up.bin"), progress)
        conn.sendall(b"u" * 100000)
        conn.close()
        f.voidresp()
        f.quit()

        log = w.d.wait_for(lambda: "is uploading" in w.d.log_text() and w.d.log_text(), what="the upload's line")
        self.assertRegex(log, r'\[sid=%d\] \(127\.0\.0\.1\) is downloading ".*data\.bin"\r\n' % sid)
        self.assertRegex(log, r'\[sid=%d\] \(127\.0\.0\.1\) is uploading ".*up\.bin"\r\n' % sid)


class ServerNotices(unittest.TestCase):
    def test_notices_go_to_the_watchers_with_the_session_count(self):
        w = Watched(self)
        f = w.d.ftp()
        self.addCleanup(f.close)
        f.login("demo", "pw")
        w.link.read_until(lambda b: b.int("PM_MESSAGECODE") == 4, 20, "PMSG_BEGIN")
        # The listener goes off line and on again: both notices name the watcher and the session.
        w.link.send_control(1)
        off = w.link.read_until(lambda b: b.int("SERVERCODE", -1) == 0, 20, "BEGIN_SERVERMSG")
        w.link.send_control(0)
        on = w.link.read_until(lambda b: b.int("SERVERCODE", -1) == 1, 20, "BEGIN_SERVERMSG")
        for notice in (off, on):
            self.assertEqual(notice.get("CLIENT_SENDER_ID"), "7")
            self.assertEqual(notice.int("NUMCLIENTS"), 1)
            self.assertEqual(notice.int("PORT"), w.d.port)
        # The configuration ends with the data-access version.
        w.link.send_control(ACTION_SEND_CONFIGURATION)
        version = w.link.read_until(lambda b: b.text("MESSAGE").startswith("DETECTED MDAC VERSION"), 20,
                                    "BEGIN_SERVERMSG")
        self.assertEqual(version.text("MESSAGE"), "DETECTED MDAC VERSION: 2.80")
        self.assertEqual(version.int("SERVERCODE"), 3)
        self.assertEqual(version.get("CLIENT_SENDER_ID"), "7")


if __name__ == "__main__":
    unittest.main()
