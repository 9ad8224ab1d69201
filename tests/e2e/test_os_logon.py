"""Operating-system logons through PAM against the real daemon.

The test creates a system user with a password and a PAM service file of its own (pam_unix),
names that service in config.xml, and logs in over FTP through an operating-system template
account and through a database account that checks its password with the operating system.
The user, its home folder and the service file are removed again. Needs root (useradd).
"""
import ftplib
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ftpd import Daemon  # noqa: E402

PASSWORD = "Pw-0s-Logon-e2e"


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("useradd") and shutil.which("chpasswd"),
                     "creating a system user needs root and the shadow tools")
class OsLogon(unittest.TestCase):
    def setUp(self):
        self.user = "orvike%d" % (os.getpid() % 100000)
        self.service = "orvik-ftp-e2e-%d" % os.getpid()
        self.pam_file = os.path.join("/etc/pam.d", self.service)
        self.d = Daemon()
        self.addCleanup(self.d.close)
        self.home = os.path.join(self.d.dir, "oshome")
        os.makedirs(self.home)
        os.chmod(self.d.dir, 0o711)  # the user must reach its home folder inside the test's folder
        subprocess.run(["useradd", "-M", "-d", self.home, "-s", "/usr/sbin/nologin", self.user],
                       check=True, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(subprocess.run, ["userdel", self.user], timeout=30,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["chpasswd"], input=("%s:%s\n" % (self.user, PASSWORD)).encode(), check=True, timeout=30)
        with open(self.pam_file, "w") as f:
            f.write("auth required pam_unix.so\naccount required pam_unix.so\n")
        self.addCleanup(os.remove, self.pam_file)
        shutil.chown(self.home, self.user, self.user)
        with open(os.path.join(self.home, "hello.txt"), "w") as f:
            f.write("x" * 1234)
        config = os.path.join(self.d.home, "config.xml")
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace('LIMITUTF8="false"/>', 'LIMITUTF8="false" PamService="%s"/>' % self.service))

    def login(self, name, password):
        ftp = self.d.ftp()
        try:
            ftp.login(name, password)
            return ftp, None
        except ftplib.error_perm as e:
            ftp.close()
            return None, str(e)

    def test_template_account_logs_on_with_the_passwd_home_folder(self):
        self.d.add_account("ostemplate", "", account={"ACCOUNT_TYPE": 2, "OS_AUTHENTICATION": 1,
                                                       "IMPERSONATE_CLIENT": 1, "HOME_FOLDER_TYPE": 0})
        self.d.start()
        ftp, error = self.login(self.user, PASSWORD)
        self.assertIsNone(error)
        try:
            self.assertEqual(ftp.pwd(), "/")
            ftp.voidcmd("TYPE I")
            self.assertEqual(ftp.size("hello.txt"), 1234)  # the user's own home folder
        finally:
            ftp.quit()
        for name, password in ((self.user, "wrong"), ("no-such-user-orvik", PASSWORD), ("../" + self.user, PASSWORD)):
            ftp, error = self.login(name, password)
            self.assertIsNotNone(error, name)
            self.assertTrue(error.startswith("530"), error)

    def test_a_refused_template_logon_says_nothing_about_the_password(self):
        # The template is reached only through a right password: its secure-login rule must
        # refuse exactly as a wrong password is refused.
        self.d.add_account("ostemplate", "", settings={"IDLE_TIMEOUT": 300, "FORCE_SSL_LOGIN": 1},
                           account={"ACCOUNT_TYPE": 2, "OS_AUTHENTICATION": 1, "IMPERSONATE_CLIENT": 1,
                                    "HOME_FOLDER_TYPE": 0})
        self.d.start()
        right = self.login(self.user, PASSWORD)
        wrong = self.login(self.user, "wrong")
        self.assertIsNone(right[0])
        self.assertIsNone(wrong[0])
        self.assertTrue(right[1].startswith("530"), right[1])
        self.assertEqual(right[1], wrong[1])

    def test_database_account_checks_its_password_with_the_system(self):
        self.d.add_account(self.user, "not-this-one", home=self.home,
                           account={"OS_AUTHENTICATION": 1, "IMPERSONATE_CLIENT": 1})
        self.d.start()
        ftp, error = self.login(self.user, PASSWORD)
        self.assertIsNone(error)
        ftp.quit()
        ftp, error = self.login(self.user, "not-this-one")  # the stored text is not the password
        self.assertIsNotNone(error)


if __name__ == "__main__":
    unittest.main()
