"""The address-change monitor against the real daemon, run inside a network namespace of the
test's own: an address added there is announced once and the listener refresh opens a listener
on each new address, which an FTP client then reaches."""
import ftplib
import subprocess
import sys
import unittest

from ftpd import Daemon, listening, run_in_namespace

ANNOUNCED = "Interface List change detected."
NEW_ADDRESSES = ("10.213.0.1", "10.213.0.2")


def run(*command):
    subprocess.run(command, check=True, timeout=60, stdout=subprocess.DEVNULL)


def inside_namespace():
    """The test proper, in the namespace; raises on failure."""
    run("ip", "link", "set", "lo", "up")
    # An interface of the namespace's own, up before the daemon starts: only its addresses change.
    run("ip", "link", "add", "orvik0", "type", "veth", "peer", "name", "orvik1")
    for link in ("orvik0", "orvik1"):
        run("ip", "link", "set", link, "up")
    # Every local address gets a listener, so that a new address is one more listener.
    d = Daemon(server_settings={"USE_DEFAULT_INTERFACE": 1})
    try:
        d.start(wait_listening=False)
        if ANNOUNCED in d.log_text():
            raise AssertionError("announced before any change")
        # Two changes in one burst: one announcement, and the refresh opens both listeners.
        batch = "".join("addr add %s/24 dev orvik0\n" % a for a in NEW_ADDRESSES)
        subprocess.run(["ip", "-batch", "-"], input=batch, text=True, check=True, timeout=60)
        for address in NEW_ADDRESSES:
            d.wait_for(lambda: listening(d.port, address, d.pid), timeout=60, what="a listener on " + address)
        log = d.log_text()
        if log.count(ANNOUNCED) != 1:
            raise AssertionError("expected one announcement:\n" + log)
        for address in NEW_ADDRESSES:
            if "Listening on %s:%d" % (address, d.port) not in log:
                raise AssertionError("no listener line for %s:\n%s" % (address, log))
            ftp = ftplib.FTP()
            ftp.connect(address, d.port, timeout=30)
            try:
                if not ftp.getwelcome().startswith("220"):
                    raise AssertionError("greeting: " + ftp.getwelcome())
            finally:
                ftp.close()
    finally:
        d.close()


class AddressMonitorTest(unittest.TestCase):
    def test_an_added_address_is_announced_and_gets_a_listener(self):
        run_in_namespace(self, "orvik-addr", __file__)


if __name__ == "__main__":
    if sys.argv[1:] == ["inside"]:
        inside_namespace()
    else:
        unittest.main()
