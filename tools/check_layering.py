#!/usr/bin/env python3
"""Checks that each layer includes only the layers below it.

platform/ is the bottom: it knows nothing of the programs. keelson/ builds on platform/ only.
The programs (halyard/, bowsprit/, the installers, bollard/) and the tools build on both but
never on each other. Exits non-zero and names every offending line.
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

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}


def offences(root: pathlib.Path):
    for layer, forbidden in FORBIDDEN.items():
        base = root / layer
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                top = match.group(1).split("/", 1)[0]
                if top in forbidden:
                    yield f"{path.relative_to(root)}:{number}: {layer}/ includes {match.group(1)}"


def main(argv):
    root = pathlib.Path(argv[1] if len(argv) > 1 else ".").resolve()
    found = list(offences(root))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
