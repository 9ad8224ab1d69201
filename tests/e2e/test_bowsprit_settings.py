"""The server settings, server list and server scripts objects of the automation server, driven
through bowsprit-call against a database made by the schema manager, with every change read back
from the rows by column name."""
import json
import os
import subprocess
import time
import unittest

from ftpd import BUILD, Daemon
from bowsprit_host import socket_answers, wait_server_gone

BOWSPRIT = os.path.join(BUILD, "bowsprit", "bowsprit")
CALL = os.path.join(BUILD, "bowsprit", "bowsprit-call")
APPID = "{D2E01F68-B7F1-421F-B3D6-631A33705820}"

TEXT, LONG, BOOL, DATE = "text", "long", "bool", "date"

# IServerSettings' properties as published: member, DISPID, type, SERVERSETTINGS column.
SETTINGS = [
    ("ServerName", 1, TEXT, "SERVERNAME"),
    ("PassiveHostIP", 4, TEXT, "PASSIVE_IP"),
    ("AdminInterface", 5, TEXT, "ADMIN_INTERFACE"),
    ("DefaultFolder", 7, TEXT, "DEFAULT_FOLDER"),
    ("ConnectionMessage", 8, TEXT, "CONNECTION_MESSAGE"),
    ("SiteOfflineMessage", 9, TEXT, "SITE_OFFLINE_MESSAGE"),
    ("DefaultPort", 10, LONG, "DEFAULT_PORT"),
    ("MaximumLogins", 11, LONG, "SERVER_MAX_USERS"),
    ("DownloadBandwidthCap", 12, LONG, "BANDWIDTH_CAP"),
    ("UploadBandwidthCap", 13, LONG, "UPLOAD_CAP"),
    ("ServerPriority", 14, LONG, "PRIORITY_CLASS"),
    ("MinimumDataPortRange", 15, LONG, "MIN_DATAPORT"),
    ("MaximumDataPortRange", 16, LONG, "MAX_DATAPORT"),
    ("SSLSecurityMode", 17, LONG, "SECURITY_MODE"),
    ("SSLAuthenticationType", 18, LONG, "AUTH_TYPE"),
    ("MinumumConnectionInterval", 19, LONG, "MIN_CONNECT_INTERVAL"),
    ("BanInterval", 20, LONG, "BAN_INTERVAL"),
    ("DataConnectionConfig", 21, LONG, "DATA_CONNECTION"),
    ("MaximumLoginAttempts", 22, LONG, "MAX_LOGIN_ATTEMPTS"),
    ("SSLCertificateVerification", 23, LONG, "CERTIFICATE_VERIFICATION"),
    ("DefaultPasswordFormat", 24, LONG, "PASSWORD_FORMAT"),
    ("MaximumLoginFailures", 25, LONG, "MAX_LOGIN_FAILURES"),
    ("StatusUpdateResolution", 26, LONG, "STATUS_UPDATE_RESOLUTION"),
    ("TransferUpdateResolution", 27, LONG, "TRANSFER_UPDATE_RESOLUTION"),
    ("UpstreamProfile", 28, LONG, "UPSTREAM_PROFILE"),
    ("SendBuffers", 29, LONG, "SEND_BUFFERS"),
    ("SendBufferSize", 30, LONG, "SEND_BUFFER_SIZE"),
    ("SendTransferSize", 31, LONG, "SEND_TRANSFER_SIZE"),
    ("ReceiveBufferSize", 32, LONG, "RECV_BUFFER_SIZE"),
    ("ReceiveTransferSize", 33, LONG, "RECV_TRANSFER_SIZE"),
    ("ScriptTimeout", 34, LONG, "SCRIPT_TIMEOUT"),
    ("DataConnectionTimeout", 35, LONG, "DATA_CONNECTION_TIMEOUT"),
    ("DataTransferTimeout", 36, LONG, "DATA_TRANSFER_TIMEOUT"),
    ("UseDateInterval", 37, BOOL, "USE_DATE_INTERVAL"),
    ("UseDefaultPort", 38, BOOL, "USE_DEFAULT_PORT"),
    ("UseServerMax", 39, BOOL, "USE_SERVER_MAX"),
    ("UseDefaultInterface", 40, BOOL, "USE_DEFAULT_INTERFACE"),
    ("UseDownloadBandwidthCap", 41, BOOL, "USE_BANDWIDTH_CAP"),
    ("UseDataPortRange", 42, BOOL, "USE_DATAPORT_RANGE"),
    ("EnableScripting", 43, BOOL, "ENABLE_SCRIPTING_ENGINE"),
    ("EnableDatabaseCaching", 44, BOOL, "ENABLE_DBASE_CACHING"),
    ("UsePassiveIP", 45, BOOL, "USE_PASSIVE_IP"),
    ("UseUploadBandwidthCap", 46, BOOL, "USE_UPLOAD_CAP"),
    ("BanHammeringIPs", 47, BOOL, "BAN_HAMMERING_IPS"),
    ("UseDomainRestrictions", 48, BOOL, "ENABLE_RESTRICTED"),
    ("BlockUnspecifiedDomains", 49, BOOL, "RESTRICT_NON_LISTED"),
    ("UseLocalTimeFileListing", 50, BOOL, "USE_LOCALTIME_FILELISTING"),
    ("LogClientActivity", 51, BOOL, "LOG_CLIENT_ACTIVITY"),
    ("BindDataIPtoControlIP", 52, BOOL, "DATAIP_BIND_CONTROLIP"),
    ("ReportRealtimeStats", 53, BOOL, "REPORT_REALTIME_STATS"),
    ("AutoDetectPrivateDataIPs", 54, BOOL, "DETECT_PRIVATEIP"),
    ("UseDynamicBandwidth", 55, BOOL, "USE_DYNAMIC_BANDWIDTH"),
    ("UseLoginTimeRestrictions", 56, BOOL, "USE_SERVERLOGIN_RESTRICTIONS"),
    ("RememberServerState", 57, BOOL, "REMEMBER_SERVER_STATE"),
    ("UseIPExclusions", 58, BOOL, "ENABLE_IP_EXCLUSIONS"),
    ("DetectIPAddressChange", 59, BOOL, "DETECT_IPADDRESS_CHANGE"),
    ("AutoBanOnLoginFailures", 60, BOOL, "BAN_LOGIN_FAILURES"),
    ("ShowFileOwnership", 61, BOOL, "SHOW_FILE_OWNERSHIP"),
    ("DeleteToRecycleBin", 62, BOOL, "DELETE_TO_RECYCLEBIN"),
    ("UseGlobalScriptingThread", 63, BOOL, "USE_GLOBALSCRIPTING_THREAD"),
    ("UseCaseSensitiveUserNames", 64, BOOL, "USE_CASE_SENSITIVE_USERNAME"),
    ("UseCaseSensitivePasswords", 65, BOOL, "USE_CASE_SENSITIVE_PASSWORD"),
    ("AutoActivationStartDate", 66, DATE, "FROM_DATE"),
    ("AutoActivationStopDate", 67, DATE, "TO_DATE"),
    ("BindRFCDataPort", 71, BOOL, "USE_RFCDEFAULT_PORT"),
    ("AutoActivateOnStartup", 72, BOOL, "AUTO_ACTIVATE"),
    ("ServerCertificateHashID", 78, TEXT, "SERVER_CERT"),
    ("IssuerCertificateHashID", 79, TEXT, "ISSUER_CERT"),
    ("ValidateHomeFolder", 80, BOOL, "VALIDATE_HOME_FOLDER"),
    ("EnableMODEZSupport", 81, BOOL, "MODE_Z_SUPPORT"),
    ("CacheClientData", 82, BOOL, "CACHE_CLIENT_DATA"),
    ("MonitorDataTransferTimeout", 83, BOOL, "ENABLE_DATA_TRANSFER_TIMEOUT"),
    ("DNSCacheTime", 84, LONG, "DNS_CACHE_TIME"),
]

# The schema the FTP service makes has no such column yet: these properties' round trips through
# the database are not checked.
MISSING_COLUMNS = {"UPSTREAM_PROFILE"}
STORED = [row for row in SETTINGS if row[3] not in MISSING_COLUMNS]

# OLE dates and the text the database keeps for them.
DATES = {"AutoActivationStartDate": (45000.5, "2023-03-15 12:00:00"),
         "AutoActivationStopDate": (45100.25, "2023-06-23 06:00:00")}


def put_value(member, dispid, kind):
    if kind == TEXT:
        return '"v-%s"' % member
    if kind == LONG:
        return str(1000 + dispid)
    if kind == BOOL:
        return "bool:-1"
    return "date:%r" % DATES[member][0]


def got_value(member, dispid, kind):
    return {TEXT: "v-%s" % member, LONG: 1000 + dispid, BOOL: -1, DATE: DATES.get(member, (0,))[0]}[kind]


class Result:
    def __init__(self, line):
        data = json.loads(line)
        self.hr = int(data["hr"], 16)
        self.written = "vt" in data
        self.vt = data.get("vt")
        self.value = data.get("value")

    def texts(self):
        """The texts of an array result."""
        assert self.vt == 0x200C, (self.vt, self.value)
        return [item["value"] for item in self.value]

    def __repr__(self):
        return "Result(hr=%#x, vt=%r, value=%r)" % (self.hr, self.vt, self.value)


class Automation:
    """The automation server over a Daemon's program folder: registered, then run as a plain local
    server in the foreground (inside a network namespace when one is named)."""

    def __init__(self, daemon, netns=None):
        self.env = daemon.env
        self.socket = os.path.join(daemon.state, "com", APPID + ".sock")
        subprocess.run([BOWSPRIT, "-RegServer"], env=self.env, check=True, timeout=60)
        command = [BOWSPRIT] if netns is None else ["ip", "netns", "exec", netns, BOWSPRIT]
        self.proc = subprocess.Popen(command, env=self.env)
        deadline = time.monotonic() + 60
        while not self.answers():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the automation server did not come up")
            time.sleep(0.05)

    def answers(self):
        return socket_answers(self.socket)

    def run(self, script):
        r = subprocess.run([CALL, "--json"], input=script, env=self.env, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError("bowsprit-call failed: %s" % r.stderr)
        return [Result(line) for line in r.stdout.splitlines()]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=60)
        # A server that activation started while this one was gone ends once it is idle.
        wait_server_gone(self.socket)


class SettingsTestBase(unittest.TestCase):
    netns = None

    def setUp(self):
        self.d = Daemon()
        self.addCleanup(self.d.close)
        self.d.set_server(SERVERNAME="before")
        self.auto = Automation(self.d, self.netns)
        self.addCleanup(self.auto.close)

    def row(self, columns, table="ServerSettings", where="SERVER_IDENTIFIER = 'UNIVERSAL'"):
        rows = self.d.sql("SELECT %s FROM %s WHERE %s" % (", ".join(columns), table, where))
        self.assertEqual(len(rows), 1)
        return dict(zip(columns, rows[0]))

    def ok(self, results):
        for r in results:
            self.assertEqual(r.hr, 0, r)
        return results


class ServerSettingsTest(SettingsTestBase):
    def test_properties_are_saved_to_their_columns_and_read_back(self):
        script = ['create s Bowsprit.ServerSettings', 'call s Open "any domain" ""']
        script += ["put s %s %s" % (m, put_value(m, i, k)) for m, i, k, _ in SETTINGS]
        script += ["call s AllowLoginTime 0 5", "call s AllowLoginTime 6 23", "call s DenyLoginTime 6 23",
                   "call s Save"]
        results = self.ok(self.auto.run("\n".join(script) + "\n"))
        self.assertEqual(results[1].value, -1)
        self.assertEqual(results[-1].value, -1)

        stored = self.row([c for _, _, _, c in STORED] + ["SERVERLOGIN_RESTRICTIONS"])
        for member, dispid, kind, column in STORED:
            with self.subTest(member=member):
                if kind == BOOL:
                    self.assertTrue(stored[column])
                elif kind == DATE:
                    self.assertEqual(stored[column], DATES[member][1])
                else:
                    self.assertEqual(stored[column], got_value(member, dispid, kind))
        grid = stored["SERVERLOGIN_RESTRICTIONS"]
        self.assertEqual(grid, "0" * 5 + "1" + "0" * 162)

        script = ['create s Bowsprit.ServerSettings', 'call s Open "" "UNIVERSAL"']
        script += ["get s %s" % m for m, _, _, _ in SETTINGS]
        script += ["get s ServerIdentifier", "call s LoginTimeStatus 0 5", "call s LoginTimeStatus 6 23"]
        results = self.ok(self.auto.run("\n".join(script) + "\n"))
        for (member, dispid, kind, column), r in zip(SETTINGS, results[2:]):
            with self.subTest(member=member):
                if column in MISSING_COLUMNS:
                    continue
                self.assertEqual(r.value, got_value(member, dispid, kind))
        self.assertEqual([r.value for r in results[-3:]], ["UNIVERSAL", -1, 0])

        # A VARIANT_BOOL put stores true only for VARIANT_TRUE: 1 stores false.
        bools = [m for m, _, k, _ in SETTINGS if k == BOOL]
        script = ['create s Bowsprit.ServerSettings', 'call s Open "" ""']
        script += ["put s %s bool:1" % m for m in bools] + ["call s Save"] + ["get s %s" % m for m in bools]
        results = self.ok(self.auto.run("\n".join(script) + "\n"))
        self.assertEqual(results[2 + len(bools)].value, -1)
        self.assertEqual([r.value for r in results[3 + len(bools):]], [0] * len(bools))
        stored = self.row([c for _, _, k, c in SETTINGS if k == BOOL])
        self.assertEqual(set(stored.values()), {0})

    def test_nothing_open_gives_defaults_and_changes_nothing(self):
        before = self.row([c for _, _, _, c in STORED])
        script = ["create s Bowsprit.ServerSettings"]
        script += ["put s %s %s" % (m, put_value(m, i, k)) for m, i, k, _ in SETTINGS]
        script += ["get s %s" % m for m, _, _, _ in SETTINGS]
        script += ["get s ServerIdentifier", "call s AllowLoginTime 0 5", "call s LoginTimeStatus 0 5",
                   "call s Save", "call s GetInterfacesObject", "call s GetRestrictionsObject",
                   "call s GetExclusionsObject", "call s GetSelectedInterfaces", "call s GetAllInterfaces"]
        results = self.ok(self.auto.run("\n".join(script) + "\n"))
        gets = results[1 + len(SETTINGS):1 + 2 * len(SETTINGS)]
        for (member, _, kind, _), r in zip(SETTINGS, gets):
            with self.subTest(member=member):
                if kind == DATE:
                    # A date get leaves the caller's value as it passed it.
                    self.assertFalse(r.written)
                else:
                    self.assertEqual(r.value, {TEXT: "", LONG: 0, BOOL: 0}[kind])
        tail = results[1 + 2 * len(SETTINGS):]
        self.assertEqual(tail[0].value, "")
        self.assertFalse(tail[1].written)
        self.assertEqual([r.value for r in tail[2:4]], [0, 0])
        for r in tail[4:7]:
            self.assertEqual((r.vt, r.value), (9, None))
        self.assertFalse(tail[7].written)
        # The machine's interfaces need no open settings.
        self.assertIn("127.0.0.1", tail[8].texts())
        self.assertEqual(self.row([c for _, _, _, c in STORED]), before)

    def test_a_failed_open_drops_the_open_settings(self):
        results = self.ok(self.auto.run(
            'create s Bowsprit.ServerSettings\ncall s Open "" ""\nput s ServerName "lost"\n'
            'call s Open "" "NO-SUCH-SERVER"\nget s ServerName\nget s DefaultPort\ncall s Save\n'
            'put s ServerName "ignored"\ncall s Open "" ""\nget s ServerName\n'))
        self.assertEqual([r.value for r in results[1:]], [-1, None, 0, "", 0, 0, None, -1, "before"])
        self.assertEqual(self.row(["SERVERNAME"])["SERVERNAME"], "before")

    def test_changes_without_save_are_lost_at_release(self):
        self.ok(self.auto.run('create s Bowsprit.ServerSettings\ncall s Open "" ""\nput s ServerName "unsaved"\n'
                              'release s\n'))
        self.assertEqual(self.row(["SERVERNAME"])["SERVERNAME"], "before")

    def test_a_save_that_fails_answers_false_and_writes_nothing(self):
        self.d.sql("INSERT INTO ServerIPExclusions (GUID, HOST_IP_MASK, EXCLUSION_TYPE, SERVER_IDENTIFIER) "
                   "VALUES ('{A}', '10.0.0.1', 1, 'UNIVERSAL')")
        self.d.sql("CREATE TRIGGER refuse BEFORE INSERT ON ServerIPExclusions "
                   "WHEN NEW.HOST_IP_MASK = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END")
        columns = ["SERVERNAME", "DEFAULT_PORT", "SERVERLOGIN_RESTRICTIONS"]
        before = self.row(columns)
        exclusions = self.d.sql("SELECT * FROM ServerIPExclusions ORDER BY ID")
        results = self.ok(self.auto.run(
            'create s Bowsprit.ServerSettings\ncall s Open "" ""\nput s ServerName "after"\n'
            'put s DefaultPort 2222\ncall s AllowLoginTime 1 1\ncall s GetExclusionsObject => e\n'
            'call e AddEntry "refused" 2\ncall s Save\nget s ServerName\n'))
        self.assertEqual(results[7].value, 0)
        self.assertEqual(self.row(columns), before)
        self.assertEqual(self.d.sql("SELECT * FROM ServerIPExclusions ORDER BY ID"), exclusions)
        # The open settings keep their changes: a save once the database accepts them writes them.
        self.assertEqual(results[8].value, "after")


class LocalInterfacesTest(SettingsTestBase):
    """The automation server runs in a network namespace of the test's own."""

    def setUp(self):
        self.netns = "orvik-settings-%d" % os.getpid()
        subprocess.run(["ip", "netns", "add", self.netns], check=True, timeout=60)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.netns], check=True, timeout=60)
        self.ip("link", "set", "lo", "up")
        # A pair whose one end has an address but stays down.
        self.ip("link", "add", "orv0", "type", "veth", "peer", "name", "orv1")
        self.ip("addr", "add", "10.9.8.7/24", "dev", "orv0")
        super().setUp()

    def ip(self, *args):
        subprocess.run(["ip", "-n", self.netns, *args], check=True, timeout=60)

    def test_only_interfaces_that_are_up_are_listed_in_the_system_order(self):
        script = "create s Bowsprit.ServerSettings\ncall s GetAllInterfaces\ncall s GetSelectedInterfaces\n"
        results = self.ok(self.auto.run(script))
        self.assertEqual(results[1].texts(), ["127.0.0.1"])
        self.assertFalse(results[2].written)
        self.ip("addr", "add", "10.9.9.1/24", "dev", "orv1")
        self.ip("link", "set", "orv1", "up")
        self.assertEqual(self.ok(self.auto.run(script))[1].texts(), ["127.0.0.1", "10.9.9.1"])


class ServerListsTest(SettingsTestBase):
    def setUp(self):
        super().setUp()
        self.d.sql("INSERT INTO ServerDomains (GUID, HOST_IP_MASK, RESTRICTION_TYPE, SERVER_IDENTIFIER) "
                   "VALUES ('{D-1}', '*.example.com', 1, 'UNIVERSAL')")
        self.d.add_interface("10.4.5.6", enable=0)
        self.d.add_interface("10.1.2.3", enable=1)
        self.interfaces = sorted(name for name, in self.d.sql("SELECT INTERFACE FROM ServerInterfaces"))

    def test_the_three_lists_are_edited_through_their_objects_and_saved(self):
        results = self.ok(self.auto.run(
            'create s Bowsprit.ServerSettings\ncall s Open "" ""\n'
            'call s GetExclusionsObject => e\ncall s GetRestrictionsObject => r\ncall s GetInterfacesObject => i\n'
            'call e AddEntry "192.168.*" 3\n'
            'call r GetRestrictionsIDList\ncall r GetHostIPMask "{D-1}"\ncall r GetRestrictionType "{D-1}"\n'
            'call r SetHostIPMask "{D-1}" "*.example.org"\ncall r SetRestrictionType "{D-1}" 2\n'
            'call i GetInterfaceList\ncall i EnableInterface "10.4.5.6"\ncall i DisableInterface "10.1.2.3"\n'
            'call i IsInterfaceEnabled "10.4.5.6"\ncall i EnableInterface "10.9.9.9"\n'
            'call i IsInterfaceEnabled "10.9.9.9"\n'
            'call s Save\n'))
        new_id = results[5].value
        self.assertRegex(new_id, r"(?i)^\{?[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}?$")
        self.assertEqual(results[6].texts(), ["{D-1}"])
        self.assertEqual((results[7].value, results[8].value), ("*.example.com", 1))
        self.assertEqual(sorted(results[11].texts()), self.interfaces)
        self.assertEqual((results[14].value, results[16].value), (-1, 0))
        self.assertEqual(results[17].value, -1)
        self.assertEqual(self.d.sql("SELECT GUID, HOST_IP_MASK, EXCLUSION_TYPE FROM ServerIPExclusions"),
                         [(new_id, "192.168.*", 3)])
        self.assertEqual(self.d.sql("SELECT GUID, HOST_IP_MASK, RESTRICTION_TYPE FROM ServerDomains"),
                         [("{D-1}", "*.example.org", 2)])
        enabled = dict(self.d.sql("SELECT INTERFACE, ENABLE FROM ServerInterfaces"))
        self.assertEqual((enabled["10.1.2.3"], enabled["10.4.5.6"]), (0, 1))
        self.assertEqual(self.d.sql("SELECT COUNT(*) FROM ServerInterfaces"), [(len(self.interfaces),)])

        # Opened again, the lists hold what was saved, under the same entry IDs.
        results = self.ok(self.auto.run(
            'create s Bowsprit.ServerSettings\ncall s Open "" ""\ncall s GetExclusionsObject => e\n'
            'call e GetExclusionsIDList\ncall e GetExclusionType "%s"\ncall e RemoveEntry "%s"\n'
            'call e RemoveEntry "%s"\ncall e GetExclusionsIDList\n' % (new_id, new_id, new_id)))
        self.assertEqual(results[3].texts(), [new_id])
        self.assertEqual([r.value for r in results[4:7]], [3, -1, 0])
        self.assertEqual(results[7].texts(), [])

    def test_list_objects_bound_and_unbound(self):
        results = self.ok(self.auto.run(
            # Never bound: presets, setters ignored, the list getter leaves its result.
            'create n Bowsprit.ServerExclusions\nget n InternalID\ncall n GetExclusionsIDList\n'
            'call n GetExclusionType "{X}"\ncall n AddEntry "1.2.3.4" 1\ncall n RemoveEntry "{X}"\n'
            'call n GetHostIPMask "{X}"\n'
            # Two objects on one binding see each other's changes at once.
            'create s Bowsprit.ServerSettings\ncall s Open "" ""\n'
            'call s GetExclusionsObject => a\ncall s GetExclusionsObject => b\nget a InternalID\nget b InternalID\n'
            'call a AddEntry "5.6.7.8" 2\ncall b GetExclusionsIDList\n'
            # A missing entry (-1) is told from a missing list (0).
            'call b GetExclusionType "{X}"\n'))
        self.assertEqual(results[1].value, "")
        self.assertFalse(results[2].written)
        self.assertEqual([r.value for r in results[3:7]], [0, "", 0, ""])
        first, second = results[11].value, results[12].value
        self.assertTrue(first)
        self.assertEqual(first, second)
        added = results[13].value
        self.assertEqual(results[14].texts(), [added])
        self.assertEqual(results[15].value, -1)

        results = self.ok(self.auto.run(
            'create s Bowsprit.ServerSettings\ncall s Open "" ""\ncall s GetRestrictionsObject => r\n'
            'call s GetInterfacesObject => i\nget r InternalID\n'
            # After the owner's next Open the objects find nothing.
            'call s Open "" ""\ncall r GetRestrictionsIDList\ncall r GetRestrictionType "{D-1}"\n'
            'call i GetInterfaceList\ncall i IsInterfaceEnabled "10.1.2.3"\n'
            # After the owner's release likewise.
            'call s GetRestrictionsObject => r2\ncall r2 GetRestrictionType "{D-1}"\nrelease s\n'
            'call r2 GetRestrictionType "{D-1}"\ncall r2 GetRestrictionsIDList\n'))
        self.assertTrue(results[4].value)
        self.assertFalse(results[6].written)
        self.assertEqual(results[7].value, 0)
        self.assertFalse(results[8].written)
        self.assertEqual(results[9].value, 0)
        self.assertEqual(results[11].value, 1)
        self.assertEqual(results[13].value, 0)
        self.assertFalse(results[14].written)

    def test_an_object_made_by_a_client_binds_by_the_text(self):
        proc = subprocess.Popen([CALL, "--json"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                env=self.auto.env, text=True)
        try:
            def step(line):
                proc.stdin.write(line + "\n")
                proc.stdin.flush()
                return Result(proc.stdout.readline())
            for line in ('create s Bowsprit.ServerSettings', 'call s Open "" ""', 'call s GetInterfacesObject => i',
                         'create c Bowsprit.ServerInterfaces'):
                self.assertEqual(step(line).hr, 0)
            text = step("get i InternalInterfacesID").value
            self.assertEqual(step('put c InternalInterfacesID "%s"' % text).hr, 0)
            self.assertEqual(step("get c InternalInterfacesID").value, text)
            self.assertEqual(sorted(step("call c GetInterfaceList").texts()), self.interfaces)
            self.assertEqual(step('call c EnableInterface "10.4.5.6"').hr, 0)
            self.assertEqual(step('call i IsInterfaceEnabled "10.4.5.6"').value, -1)
            # Letter case matters in the text.
            self.assertEqual(step('put c InternalInterfacesID "%s"' % text.lower()).hr, 0)
            self.assertFalse(step("call c GetInterfaceList").written)
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=60), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()


class UnboundObjectsTest(SettingsTestBase):
    # Handed-out classes made by their ProgID and never bound: (ProgID, binding text, calls with the
    # result each gives; None for a result left as the caller passed it).
    CASES = [
        ("Bowsprit.Folder", "InternalFolderID",
         [("get", "Alias", ""), ("get", "FolderType", 0), ("get", "ReadFilePermission", 0),
          ("put", 'Alias "x"', None), ("get", "Alias", ""), ("call", "GetMergeFolders", None),
          ("call", 'AddMergeFolder "/m"', 0)]),
        ("Bowsprit.Quota", "InternalQuotaID",
         [("get", "Enable", 0), ("put", "MaximumQuota 5", None), ("get", "MaximumQuota", 0)]),
        ("Bowsprit.Ratio", "InternalRatioID",
         [("get", "Enable", 0), ("put", "Credits 5", None), ("get", "Credits", 0)]),
        ("Bowsprit.UserIPRules", "InternalID",
         [("call", 'GetRuleType "{X}"', 0), ("call", 'AddIPRule "1.2.3.4" 1 bool:-1', ""),
          ("call", "GetIPRulesList", None)]),
        ("Bowsprit.GroupIPRules", "InternalID",
         [("call", 'GetEnableStatus "{X}"', 0), ("call", 'RemoveIPRule "{X}"', 0)]),
        ("Bowsprit.ServerInterfaces", "InternalInterfacesID",
         [("call", "GetInterfaceList", None), ("call", 'IsInterfaceEnabled "127.0.0.1"', 0)]),
    ]

    def test_objects_never_bound_answer_their_presets(self):
        for prog_id, binding, calls in self.CASES:
            with self.subTest(prog_id=prog_id):
                script = ["create o %s" % prog_id, "get o %s" % binding]
                script += ["%s o %s" % (verb, rest) for verb, rest, _ in calls]
                results = self.ok(self.auto.run("\n".join(script) + "\n"))
                self.assertEqual(results[1].value, "")
                for (verb, rest, expected), r in zip(calls, results[2:]):
                    if expected is None:
                        self.assertFalse(r.written, rest)
                    else:
                        self.assertEqual(r.value, expected, rest)


class ServerScriptsTest(SettingsTestBase):
    def setUp(self):
        super().setUp()
        self.d.sql("INSERT INTO Scripts (ID, GUID, TYPE, START_TYPE, NAME, FILENAME, ENABLE) VALUES "
                   "(1, '{S-1}', 3, 1, 'first', 'first.js', 1), (2, '{S-2}', 4, 2, 'second', 'second.js', 0)")
        self.d.sql("INSERT INTO AccountScripts (SCRIPT_ID, ACCOUNT_ID) VALUES (1, 10), (2, 10)")
        self.d.sql("INSERT INTO GroupScripts (SCRIPT_ID, GROUP_ID) VALUES (1, 20), (2, 20)")

    def test_start_type_zero_saved_removes_the_links(self):
        results = self.ok(self.auto.run(
            'create x Bowsprit.ServerScripts\ncall x GetScriptsIDList\ncall x GetScriptName "{S-1}"\n'
            'call x GetScriptFileName "{S-2}"\ncall x GetScriptType "{S-2}"\ncall x GetStartType "{S-1}"\n'
            'call x GetEnableStatus "{S-1}"\n'
            'call x GetScriptType "{none}"\ncall x GetStartType "{none}"\ncall x GetScriptName "{none}"\n'
            'call x GetEnableStatus "{none}"\ncall x SetStartType "{none}" 0\n'
            'call x SetStartType "{S-1}" 0\ncall x SetEnableStatus "{S-1}" bool:1\n'
            'call x SetEnableStatus "{S-2}" bool:-1\ncall x SaveChanges\ncall x GetStartType "{S-1}"\n'))
        self.assertEqual(sorted(results[1].texts()), ["{S-1}", "{S-2}"])
        self.assertEqual([r.value for r in results[2:7]], ["first", "second.js", 4, 1, -1])
        self.assertEqual([r.value for r in results[7:11]], [-1, -1, "", 0])
        self.assertEqual(results[16].value, 0)
        self.assertEqual(sorted(self.d.sql("SELECT ID, START_TYPE, ENABLE FROM Scripts")), [(1, 0, 0), (2, 2, 1)])
        self.assertEqual(self.d.sql("SELECT SCRIPT_ID, ACCOUNT_ID FROM AccountScripts"), [(2, 10)])
        self.assertEqual(self.d.sql("SELECT SCRIPT_ID, GROUP_ID FROM GroupScripts"), [(2, 20)])

    def test_with_the_database_unreachable_the_object_comes_up_empty(self):
        config = os.path.join(self.d.home, "config.xml")
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace(self.d.db, os.path.join(self.d.dir, "missing", "orvik.mdb")))
        results = self.ok(self.auto.run(
            'create x Bowsprit.ServerScripts\ncall x GetScriptsIDList\ncall x SetStartType "{S-1}" 0\n'
            'call x SaveChanges\n'))
        self.assertEqual(results[1].texts(), [])
        self.assertEqual(self.d.sql("SELECT COUNT(*) FROM AccountScripts"), [(2,)])
        self.assertEqual(sorted(self.d.sql("SELECT ID, START_TYPE FROM Scripts")), [(1, 1), (2, 2)])


if __name__ == "__main__":
    unittest.main()
