"""A slow reverse zone for one client address, for the tests and benchmarks that need one.

The daemon resolves client names with getnameinfo; slow_reverse.c, preloaded into it, makes the
lookup of one chosen address wait. Use:

    env = slow_reverse.environment(daemon.dir, "127.0.0.2", 6000)
    daemon.env.update(env)            # before daemon.start()
"""
import os
import subprocess

from ftpd import sanitized_build

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow_reverse.c")


def build(folder):
    """Compiles the shim into folder; answers the path of the shared object."""
    out = os.path.join(folder, "slow_reverse.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", out, SOURCE, "-ldl"], check=True, timeout=120)
    return out


def environment(folder, address, delay_ms):
    """The variables that preload the shim (built into folder) and slow `address` by delay_ms;
    each slowed lookup adds a line to mark_file(folder) as it begins."""
    preload = [build(folder)]
    if sanitized_build():
        # The sanitizer runtime has to come first in the preload list of a sanitized program.
        asan = subprocess.run(["cc", "-print-file-name=libasan.so"], capture_output=True, text=True,
                              check=True).stdout.strip()
        preload.insert(0, asan)
    return {"LD_PRELOAD": ":".join(preload), "ORVIK_SLOW_REVERSE_ADDRESS": address,
            "ORVIK_SLOW_REVERSE_MS": str(int(delay_ms)), "ORVIK_SLOW_REVERSE_MARK": mark_file(folder)}


def mark_file(folder):
    return os.path.join(folder, "slow_reverse.marks")


def lookups_begun(folder):
    """How many slowed lookups have begun."""
    try:
        with open(mark_file(folder)) as f:
            return len(f.readlines())
    except OSError:
        return 0
