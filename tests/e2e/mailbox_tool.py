"""The orvik-mailbox writer tool as the mailbox tests call it."""
import os
import subprocess

from ftpd import BUILD

TOOL = os.path.join(BUILD, "halyard", "orvik-mailbox")


def send(env, *args):
    """One request; answers the tool's exit status and what it printed. The tool waits up to a
    minute for the mutex and the reply; a working mailbox answers long before."""
    r = subprocess.run([TOOL] + [str(a) for a in args], env=env, capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout.strip()
