"""The server object's control of the FTP service: a stand-in registered as "VIVIZ-RELEASE" in a
private state folder starts as its plan says, and ServiceStatus, StartServiceW and StopService
report what it did."""
import os
import time
import unittest

from bowsprit_host import FAKE_SERVICE, BowspritHost

OK = "0x00000000 - -"
FALSE = "0x00000001 - -"


class ServiceControlTest(unittest.TestCase):
    def setUp(self):
        self.host = BowspritHost()
        self.plan = os.path.join(self.host.dir, "plan")
        self.host.env["ORVIK_TEST_SERVICE_PLAN"] = self.plan
        self.addCleanup(self.host.close)
        r = self.host.service("create", "VIVIZ-RELEASE", "Orvik FTP Service", FAKE_SERVICE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.addCleanup(self.stop_fake)

    def stop_fake(self):
        # Whatever the plan held back goes on, so the service can be stopped.
        open(self.plan + ".release", "w").close()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.state() not in ("RUNNING", "STOPPED"):
            time.sleep(0.05)
        if self.state() == "RUNNING":
            self.host.service("stop", "VIVIZ-RELEASE")
        self.wait_state("STOPPED")

    def state(self):
        for line in self.host.service("query", "VIVIZ-RELEASE").stdout.splitlines():
            if line.startswith("STATE:"):
                return line.split()[2]
        return ""

    def wait_state(self, wanted):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.state() != wanted:
            time.sleep(0.05)
        self.assertEqual(self.state(), wanted)

    def write_plan(self, *steps):
        with open(self.plan, "w") as f:
            f.write("".join(step + "\n" for step in steps))
        if os.path.exists(self.plan + ".release"):
            os.unlink(self.plan + ".release")

    def server(self, *lines):
        out = self.host.call("create s Bowsprit.Server\n" + "".join(l + "\n" for l in lines))
        self.assertEqual(out[0], "0x00000000 VT_DISPATCH object")
        return out[1:]

    def test_starts_that_end_running_or_not(self):
        cases = [
            # The FTP service's own way: no wait hint, a new check point about every second.
            ("hint 0, a check point each second", ["hint 0"] + ["pending 1000"] * 4 + ["running"], OK),
            # Check points further apart than a poll, still well within the stall time.
            ("hint 0, a check point every two seconds", ["hint 0"] + ["pending 2000"] * 3 + ["running"], OK),
            ("a check point each second for 8 s", ["hint 2000"] + ["pending 1000"] * 8 + ["running"], OK),
            ("failing while starting", ["hint 0", "pending 500", "pending 500", "fail"], FALSE),
            ("stuck with wait hint 3000", ["hint 3000", "pending 0", "stall"], FALSE),
        ]
        for name, plan, answer in cases:
            with self.subTest(name):
                self.write_plan(*plan)
                self.assertEqual(self.server("call s StartServiceW"), [answer])
                self.stop_fake()

    def test_status_and_stop(self):
        self.write_plan("hold-stop", "running")
        self.assertEqual(self.server("get s ServiceStatus", "call s StartServiceW", "get s ServiceStatus",
                                     "call s StartServiceW"),
                         ["0x00000000 VT_I4 1", OK, "0x00000000 VT_I4 4", OK])
        # The stop is sent and not waited for: the service's handler holds it, as the FTP
        # service's runs its whole stop, and it shows as stopping until it lets go.
        self.assertEqual(self.server("call s StopService"), [OK])
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.server("get s ServiceStatus") != ["0x00000000 VT_I4 3"]:
            time.sleep(0.05)
        self.assertEqual(self.server("get s ServiceStatus"), ["0x00000000 VT_I4 3"])
        open(self.plan + ".release", "w").close()
        self.wait_state("STOPPED")
        self.assertEqual(self.server("call s StopService", "get s ServiceStatus"), [OK, "0x00000000 VT_I4 1"])


class NoServiceTest(unittest.TestCase):
    def test_members_without_the_service(self):
        host = BowspritHost()
        self.addCleanup(host.close)
        self.assertEqual(host.call("create s Bowsprit.Server\nget s ServiceStatus\ncall s StartServiceW\n"
                                   "call s StopService\n")[1:],
                         ["0x00000001 VT_I4 0", FALSE, FALSE])


if __name__ == "__main__":
    unittest.main()
