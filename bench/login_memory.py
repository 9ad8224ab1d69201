#!/usr/bin/env python3
"""Resident memory of the daemon of this build under a load of short sessions, and what of it
goes back once the sessions are gone.

  bench/login_memory.py [--clients 64] [--logins 30] [--rounds 3] [--settle 25]

Each round, CLIENTS threads of python3's ftplib each connect, log in and quit LOGINS times; the
daemon's RSS is read after each round and again SETTLE seconds after the last one (ended sessions
are deleted by the engine registry's collection, every 10 s). The daemon (ORVIK_BUILD_DIR,
default build/) runs on a free loopback port and is stopped afterwards.
"""
import argparse
import ftplib
import os
import sys
import threading
import time


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--logins", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--settle", type=float, default=25)
    args = parser.parse_args()

    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
    from ftpd import Daemon

    # Many sessions from one address at once: the pre-login limit per address is lifted.
    d = Daemon(server_settings={"LOG_CLIENT_ACTIVITY": 0})
    d.add_system_attributes('PreLoginConnectionsPerAddress="0"')
    try:
        d.add_account("bench", "bench")
        d.start()
        print("idle: %d KiB" % rss_kib(d.pid))
        errors = []

        def client():
            for _ in range(args.logins):
                try:
                    f = ftplib.FTP()
                    f.connect("127.0.0.1", d.port, timeout=30)
                    f.login("bench", "bench")
                    f.quit()
                except (OSError, ftplib.Error) as e:
                    errors.append(e)

        for r in range(args.rounds):
            start = time.monotonic()
            threads = [threading.Thread(target=client) for _ in range(args.clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            took = time.monotonic() - start
            print("round %d: %d logins in %.1f s (%.0f/s), RSS %d KiB, %d errors"
                  % (r + 1, args.clients * args.logins, took, args.clients * args.logins / took, rss_kib(d.pid),
                     len(errors)))
        time.sleep(args.settle)
        print("%.0f s later: %d KiB" % (args.settle, rss_kib(d.pid)))
    finally:
        d.close()


if __name__ == "__main__":
    main()
