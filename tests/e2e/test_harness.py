"""The test daemon itself: it keeps its port from other processes, reports a failed start at once,
and leaves nothing behind when it cannot be made or started."""
import errno
import os
import socket
import unittest
from unittest import mock

import ftpd


def bind_error(port, host="127.0.0.1"):
    """The errno of a plain bind to host:port; 0 when the port could be taken."""
    with socket.socket() as s:
        try:
            s.bind((host, port))
        except OSError as e:
            return e.errno
    return 0


class HarnessTest(unittest.TestCase):
    def test_the_port_stays_held_from_creation_through_a_restart(self):
        d = ftpd.Daemon()
        self.addCleanup(d.close)
        d.add_account("alice", "secret")
        # Before the daemon binds, while it runs and between two runs: nobody else gets the port.
        self.assertEqual(bind_error(d.port), errno.EADDRINUSE)
        d.start()
        self.assertEqual(bind_error(d.port), errno.EADDRINUSE)
        self.assertEqual(d.stop(), 0)
        self.assertEqual(bind_error(d.port), errno.EADDRINUSE)
        port = d.port
        d.start()
        self.assertEqual(d.port, port)
        ftp = d.ftp()
        ftp.login("alice", "secret")
        # Closed from this side, so that the daemon's end of it is not left in TIME_WAIT on the
        # port.
        ftp.close()
        d.close()
        self.assertEqual(bind_error(port), 0, "the port was not given back")

    def test_a_listener_that_cannot_bind_fails_the_start_and_leaves_no_daemon(self):
        blocker = socket.socket()
        self.addCleanup(blocker.close)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        d = ftpd.Daemon(port=blocker.getsockname()[1])
        self.addCleanup(d.close)
        with self.assertRaises(RuntimeError) as failed:
            d.start()
        self.assertIn("could not listen on 127.0.0.1:%d" % d.port, str(failed.exception))
        self.assertIsNone(d.proc)

    def test_a_daemon_that_cannot_be_made_leaves_nothing_behind(self):
        made = []
        real_mkdtemp, real_reserve = ftpd.tempfile.mkdtemp, ftpd.reserve_port

        def mkdtemp(*args, **kwargs):
            made.append(real_mkdtemp(*args, **kwargs))
            return made[-1]

        def reserve_port(*args, **kwargs):
            made.append(real_reserve(*args, **kwargs))
            return made[-1]

        with mock.patch.object(ftpd.tempfile, "mkdtemp", mkdtemp), \
                mock.patch.object(ftpd, "reserve_port", reserve_port), \
                mock.patch.object(ftpd, "DBINIT", "/bin/false"):
            with self.assertRaises(Exception):
                ftpd.Daemon()
        folder, reservation = made
        self.assertFalse(os.path.exists(folder))
        self.assertEqual(reservation.fileno(), -1, "the port stayed reserved")


if __name__ == "__main__":
    unittest.main()
