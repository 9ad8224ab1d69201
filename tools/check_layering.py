#!/usr/bin/env python3
"""Checks that each layer includes only the layers below it.

platform/ is the bottom: it knows nothing of the programs. keelson/ builds on platform/ only.
The programs (halyard/, bowsprit/, the installers, bollard/) and the tools build on both but
never on each other.

Inside halyard/ the folders have an order too (HALYARD_ORDER, lowest first): a folder includes
only folders before it. The unit tests and benchmarks link the whole program and may include
any folder. The includes that still go upwards are listed in EXCEPTIONS, each with the reason;
the list can only shrink. An entry that no longer matches an include is reported too, so that
the list stays true.

Exits non-zero and names every offending line.
"""
import pathlib
import re
import sys

PROGRAMS = ["halyard", "bowsprit", "install", "bollard", "tools"]
# The top folders each layer may not include from.
FORBIDDEN = {
    "platform": ["keelson"] + PROGRAMS,
    "keelson": PROGRAMS,
}
for program in PROGRAMS:
    FORBIDDEN[program] = [p for p in PROGRAMS if p != program]

# halyard's folders, lowest first.
HALYARD_ORDER = ["common", "engine", "vfs", "accounts", "server", "tls", "transfer", "scripting", "ftp", "host"]
# Folders below halyard/ whose files may include any folder of it.
HALYARD_FREE = {"tests", "bench"}

# (including file under halyard/, included path) -> reason.
EXCEPTIONS = {
    # The account code reaches the server's reverse-DNS cache, which reads the server's settings.
    ("halyard/accounts/address_match.cpp", "halyard/server/dns_cache.h"):
        "a user's address rules match host names through the server's reverse-DNS cache",
    # The server keeps the list of control sessions: it counts, lists, addresses and ends them.
    ("halyard/server/ftp_server.cpp", "halyard/ftp/ftp_protocol.h"):
        "the shutdown closes every live control session",
    ("halyard/server/ftp_server_state.cpp", "halyard/ftp/ftp_protocol.h"):
        "the server state lists the session ids of its control sessions",
    ("halyard/server/session_registry.cpp", "halyard/ftp/ftp_protocol.h"):
        "the session registry counts, finds and sends commands to control sessions",
    ("halyard/server/server_controller_impl.cpp", "halyard/ftp/ftp_protocol.h"):
        "the administrator's operations watch, kick and command control sessions",
    # The transfer reaches its session only through CDataTransferOwner; this file is the adapter.
    ("halyard/transfer/session_link.cpp", "halyard/ftp/ftp_protocol.h"):
        "the adapter that lets a transfer call back the control session that owns it",
    # A listing made for a user.
    ("halyard/vfs/folder_listing_user.cpp", "halyard/accounts/ftp_user.h"):
        "a listing for a user takes the user's name format, facts and folder permissions",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}


def includes(root: pathlib.Path, layer: str):
    base = root / layer
    if not base.is_dir():
        return
    for path in sorted(base.rglob("*")):
        if path.suffix not in SUFFIXES or not path.is_file():
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if match:
                yield path, number, match.group(1)


def offences(root: pathlib.Path):
    for layer, forbidden in FORBIDDEN.items():
        for path, number, included in includes(root, layer):
            top = included.split("/", 1)[0]
            if top in forbidden:
                yield f"{path.relative_to(root)}:{number}: {layer}/ includes {included}"


def halyard_offences(root: pathlib.Path):
    rank = {folder: i for i, folder in enumerate(HALYARD_ORDER)}
    used = set()
    for path, number, included in includes(root, "halyard"):
        relative = path.relative_to(root / "halyard")
        if len(relative.parts) < 2 or HALYARD_FREE & set(relative.parts[:-1]):
            continue
        source = relative.parts[0]
        parts = included.split("/")
        if len(parts) < 3 or parts[0] != "halyard":
            continue
        target = parts[1]
        if source not in rank or target not in rank:
            yield f"{path.relative_to(root)}:{number}: halyard/{source if source not in rank else target}/ has no place in HALYARD_ORDER"
            continue
        if rank[target] <= rank[source]:
            continue
        key = (str(path.relative_to(root)), included)
        if key in EXCEPTIONS:
            used.add(key)
            continue
        yield f"{path.relative_to(root)}:{number}: halyard/{source}/ includes {included}, a folder above it"
    for key in sorted(set(EXCEPTIONS) - used):
        yield f"tools/check_layering.py: listed include {key} no longer found"


def main(argv):
    root = pathlib.Path(argv[1] if len(argv) > 1 else ".").resolve()
    found = list(offences(root)) + list(halyard_offences(root))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
