"""Two services under the same shared names, against the real daemon: a second service of another
folder does not start while the first holds the statistics map and the mailbox, and says which
service holds them; the first keeps both (its mailbox still answers it). The objects of a
service that was killed do not keep the next one from starting."""
import ftplib
import os
import subprocess
import unittest

import mailbox_tool
from ftpd import HALYARD, Daemon

STATS = "VIVIZ-SERVER-DATA"


class SharedNamesTest(unittest.TestCase):
    def setUp(self):
        self.first = Daemon()
        self.addCleanup(self.first.close)
        self.first.add_account("demo", "demo")
        self.first.start()
        self.second = Daemon()
        self.addCleanup(self.second.close)
        # The second service's own settings, but the first one's names.
        self.shared = dict(self.second.env, ORVIK_IPC_NAMESPACE=self.first.env["ORVIK_IPC_NAMESPACE"])

    def start_second(self):
        p = subprocess.Popen([HALYARD], env=self.shared, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, text=True)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        return p

    def send(self, *args):
        return mailbox_tool.send(self.first.env, *args)

    def test_a_second_service_refuses_to_take_the_first_ones_objects(self):
        p = self.start_second()
        _, err = p.communicate(timeout=120)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("held by the running service of the folder %s" % self.first.home, err)
        stats = "/dev/shm/%s.%s" % (self.first.env["ORVIK_IPC_NAMESPACE"], STATS)
        with open(stats, "rb") as f:
            self.assertIn(self.first.home.encode(), f.read())
        # The first one's mailbox is its own still.
        self.addCleanup(self.send, 1)
        self.assertEqual(self.send(2), (0, "true"))
        with self.assertRaises(ftplib.error_temp):
            self.first.ftp()
        self.assertEqual(self.send(1), (0, "true"))
        ftp = self.first.ftp()
        self.addCleanup(ftp.close)
        self.assertTrue(ftp.login("demo", "demo").startswith("230"))

    def test_the_objects_of_a_killed_service_do_not_keep_the_next_from_starting(self):
        self.first.proc.kill()
        self.first.proc.wait()
        self.first.proc = None
        self.second.env = self.shared
        self.second.start()
        self.assertEqual(self.send(2), (0, "true"))
        self.assertEqual(self.send(1), (0, "true"))


if __name__ == "__main__":
    unittest.main()
