"""The command mailbox's objects as other processes of its group may leave them, against the real
daemon: garbage written into the request event is repaired and reported, garbage written into the
mutex makes the service make it anew and say so, the mailbox serves on in both cases, and the stop
is not held up; a writer that holds the mailbox mutex with a request announced does
not hold up the stop either (the service used to wait up to a minute for that mutex)."""
import os
import subprocess
import time
import unittest

import mailbox_tool
from ftpd import Daemon
from mailbox_tool import TOOL

REQUEST_EVENT = "CEF2A2D1-4FFA-44bc-BAA8-0D9AF9B1B644"
MUTEX = "99339FCD-D67F-4eb4-9CEF-E863DCA3C934"
# Far below the minute that a mailbox wait lasts, far above a stop's own time on a busy machine.
STOP_BOUND = 25


class MailboxStopTest(unittest.TestCase):
    def setUp(self):
        self.d = Daemon()
        self.addCleanup(self.d.close)
        self.d.start()

    def send(self, *args):
        return mailbox_tool.send(self.d.env, *args)

    def timed_stop(self):
        began = time.monotonic()
        self.d.stop(timeout=90)
        return time.monotonic() - began

    def test_garbage_in_the_request_event_is_repaired_and_the_stop_is_not_held_up(self):
        path = "/dev/shm/%s.%s" % (self.d.env["ORVIK_IPC_NAMESPACE"], REQUEST_EVENT)
        size = os.path.getsize(path)
        for fill in (b"\xff", b"\x5a"):
            with self.subTest(fill=fill):
                marker = len(self.d.log_text())
                with open(path, "r+b") as f:
                    f.write(fill * size)
                self.d.wait_for(lambda: "request event was found damaged" in self.d.log_text()[marker:],
                                what="the repair's report")
                self.assertEqual(self.send(1), (0, "true"))
        with open(path, "r+b") as f:
            f.write(b"\xff" * size)
        self.assertLess(self.timed_stop(), STOP_BOUND)

    def test_garbage_in_the_mutex_makes_the_service_make_it_anew(self):
        path = "/dev/shm/%s.%s" % (self.d.env["ORVIK_IPC_NAMESPACE"], MUTEX)
        marker = len(self.d.log_text())
        with open(path, "r+b") as f:
            f.write(b"\xff" * os.path.getsize(path))
        self.d.wait_for(lambda: "mutex was damaged and has been made anew" in self.d.log_text()[marker:],
                        what="the new mutex's report")
        self.assertEqual(self.send(2), (0, "true"))
        self.assertEqual(self.send(1), (0, "true"))
        self.assertLess(self.timed_stop(), STOP_BOUND)

    def test_a_writer_holding_the_mutex_does_not_hold_up_the_stop(self):
        holder = subprocess.Popen([TOOL, "--hold"], env=self.d.env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.addCleanup(holder.stdout.close)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        self.assertLess(self.timed_stop(), STOP_BOUND)


if __name__ == "__main__":
    unittest.main()
