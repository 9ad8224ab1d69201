"""An address change seen by a watching administrator, against the real daemon inside a network
namespace of the test's own: after the announcement come the options with the new interface
list and the settings, and the interface rows hold the new addresses."""
import subprocess
import sys
import time
import unittest

from admin_link import AdminLink, admin_config
from ftpd import Daemon, reserve_port, run_in_namespace

ANNOUNCED = "Interface List change detected."
NEW_ADDRESS = "10.214.0.1"


def run(*command):
    subprocess.run(command, check=True, timeout=60, stdout=subprocess.DEVNULL)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def inside_namespace():
    """The test proper, in the namespace; raises on failure."""
    run("ip", "link", "set", "lo", "up")
    run("ip", "link", "add", "orvik0", "type", "veth", "peer", "name", "orvik1")
    for link in ("orvik0", "orvik1"):
        run("ip", "link", "set", link, "up")
    reservation = reserve_port()
    admin_port = reservation.getsockname()[1]
    d = Daemon(config_extra=admin_config(admin_port), server_settings={"USE_DEFAULT_INTERFACE": 1})
    try:
        d.start(wait_listening=False)
        link = AdminLink.connect("127.0.0.1", admin_port)
        try:
            code, text = link.login("")
            check(code == 1, text)
            link.subscribe(7)
            link.read_block(20, "SRVSTAT_BEGIN")  # the subscription has been handled
            run("ip", "addr", "add", NEW_ADDRESS + "/24", "dev", "orvik0")
            deadline = time.monotonic() + 60
            order = []
            options = None
            while "SRVPERSIST_BEGIN" not in order:
                b = link.read_block(max(0.05, deadline - time.monotonic()))
                if b.begin == "BEGIN_SERVERMSG" and b.text("MESSAGE") == ANNOUNCED:
                    check(b.get("CLIENT_SENDER_ID") == "7", b)
                    order.append("announced")
                elif order and b.begin == "OPT_BEGIN":
                    options = b
                    order.append(b.begin)
                elif order and b.begin == "SRVPERSIST_BEGIN":
                    check(b.get("CLIENT_SENDER_ID") == "7", b)
                    order.append(b.begin)
            check(order == ["announced", "OPT_BEGIN", "SRVPERSIST_BEGIN"], order)
            check(NEW_ADDRESS + "," in options.get("OPT_INTERFACELIST", ""), options)
            check(options.get("CLIENT_SENDER_ID") == "7", options)
            # The rows were brought in step before the settings left.
            rows = [r[0] for r in d.sql("SELECT INTERFACE FROM SERVERINTERFACES")]
            check(NEW_ADDRESS in rows, rows)
        finally:
            link.close()
    finally:
        d.close()
        reservation.close()


class AddressChangeTest(unittest.TestCase):
    def test_an_address_change_sends_the_options_and_the_settings(self):
        run_in_namespace(self, "orvik-admaddr", __file__)


if __name__ == "__main__":
    if sys.argv[1:] == ["inside"]:
        inside_namespace()
    else:
        unittest.main()
