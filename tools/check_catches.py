#!/usr/bin/env python3
"""Checks that no catch block swallows a failure without a word.

Every catch block in the non-test sources of platform/, keelson/ and halyard/ must write a catch
line (or another diagnostic), rethrow, or hand the failure on to its caller. The few blocks that
rightly do none of these are listed in ALLOWED, each with the reason; the list can only shrink.
An entry that no longer matches any block is reported too, so that the list stays true.

Exits non-zero and names every offending block.
"""
import pathlib
import re
import sys

LAYERS = ["platform", "keelson", "halyard"]
SUFFIXES = {".h", ".hpp", ".cc", ".cpp"}

# What a block may do to count as not silent: write a catch line or another diagnostic, rethrow,
# or hand the failure on (a failed result, a stored exception, a refusal to the client).
HANDLED = re.compile(
    r"\bthrow\b|WriteCatchLine|ReportSeException|RunGuarded|RunSocketGuarded|"
    r"TraceLine|WriteServiceTrace|WriteLog|LogLine|ReportEvent|std::current_exception|"
    r"set_exception|\bfprintf\s*\(\s*stderr|std::cerr|Reply\w*\s*\(|SendResponse|"
    r"\breturn\s+(false|nullptr|-1|std::nullopt|std::unexpected|E_\w+|S_FALSE)\b|"
    r"\breturn\s+[A-Za-z_:]*(Fail|Error|Refus|Invalid|Unknown)\w*|"
    # The system's reporting helpers: catch lines, COM and DOM failures, maintenance events.
    r"Record(Com|Dom)Exception|ReportComError|ReportMaintenance|ReportComFailure|\breport\s*\(|"
    r"Report(Se)?Catch|ReportCurrentFault|HostTrace|WriteServerLog|"
    # Failures handed on: thrown as another kind, answered to the client, kept for the caller.
    r"ThrowAdo|\bSyntax\s*\(|NotifyCompletion|SendServerMessage|Fail\w*Handshake|\bfailed\s*\(|SendString|"
    r"\bfailure\s*=|"
    # An automation call's failure answered as its HRESULT, or its connection closed.
    r"\.hr\s*=\s*(\w+_)?E_|\breturn\s+(CallResult\{)?(DISP|RPC|CLASS|CO)_E_\w+|\breturn\s+e\.HResult\(\)|"
    r"\?\s*(DISP|RPC)_E_\w+|\bI32\(\s*DISP_E_|\.dead\s*=\s*true"
)

# (file, the catch clause's type text, a text of its block) -> reason. The file is named by its
# name only, so the entry follows the file when it moves between folders; an empty text stands
# for an empty block.
ALLOWED = {
    # Conversions that answer a fallback value: not a failure of the system.
    ("catalog.cpp", "const com::ComError&", "return Variant(t);"):
        "a default value that does not convert to the column's type is kept as it was given",
    ("odbc_engine.cpp", "const com::ComError&", "anything else is returned as text"):
        "a widened column's value that is no integer is tried as a fraction",
    ("odbc_engine.cpp", "const com::ComError&", "return Variant(text);"):
        "a widened column's value that is no number is returned as text",
    ("login_manager.cpp", "...", "an ID that is no number"):
        "an account ID that is no number is keyed by its text",
    ("login_manager.cpp", "...", ""):
        "an ID that is not even text is keyed as empty text; the key only groups login counts",
    ("quota_totals.cpp", "const platform::com::ComError&", "no log row carries an ID"):
        "an account ID that is no number has no transfer-log rows: 0 is the true figure",
    ("sql_statement.cpp", "const platform::com::ComError&", "return {};"):
        "an ID that is no 32-bit number formats as no ID",
    # Cleanup inside a failure that is rethrown or reported by the caller.
    ("catalog.cpp", "...", ""):
        "the rollback of a failed schema step; the step's own exception is rethrown after it",
    ("security_context.cpp", "const CSecurityContextException&", ""):
        "the alert of a failed handshake may not reach a peer that is gone; the handshake's "
        "exception is rethrown after it",
    ("db_connection_cache.cpp", "const platform::com::ComError&", "reported only if"):
        "a dropped cached connection is replaced at once; a failure of the new one is reported",
    # What a failure of a socket that is being closed or is gone would only repeat: the session's
    # or the transfer's end reports it.
    ("ftp_protocol.cpp", "const CBlockingSocketEngineException&", ""):
        "the control socket is closed or gone; its disconnect ends and reports the session",
    ("ftp_protocol.cpp", "const CBlockingSocketEngineException&", "m_bReadPending.store(false);"):
        "a receive that cannot be posted on a closed control socket; the disconnect follows",
    ("transfer_end.cpp", "CBlockingSocketEngineException&", ""):
        "the data socket fails while the finished transfer is being closed; the end is already decided",
    ("transfer_tls.cpp", "CBlockingSocketEngineException&", ""):
        "an alert owed to a client whose data socket is gone; the transfer's end reports it",
    # The outcome of a connect is the wait's event or its time-out, which the owner handles.
    ("service.cpp", "CBlockingSocketException&", "reaches the service through the wait only"):
        "a refused or unreachable peer shows through the wait",
    ("service_base.cpp", "const CBlockingSocketEngineException&", "shows through the wait"):
        "a refused or unreachable peer shows through the wait",
    # Resolver failures (no name, a time-out) are ordinary answers, not faults.
    ("dns_cache.cpp", "...", "resolver failures are answered"):
        "a client address without a usable reverse name is shown without a name",
    ("session_settings_xml.cpp", "const std::bad_alloc&", "return {};"):
        "out of memory for the settings text: no session data is sent, as when none is exchanged",
    # The reporters themselves: a report that fails has nowhere left to go.
    ("diagnostics.cpp", "...", ""):
        "the recorder of an error cannot report its own failure to write the log or the event",
    ("fault_report.cpp", "const std::exception& e", "what = e.what();"):
        "takes the message of the exception being reported",
    ("fault_report.cpp", "...", "the default text stands"):
        "an exception without a message is reported with the default text",
    ("fault_report.cpp", "...", "nowhere left to report to"):
        "a reporter that throws from a last catch has nowhere left to report to",
    ("exception.cpp", "...", "what() must not throw"):
        "what() must not throw; out of memory while converting leaves an empty message",
}

CATCH = re.compile(r"\bcatch\s*\(")


def strip_comments_and_strings(text: str) -> str:
    """Blanks comments and literals (keeping newlines) so braces inside them do not count."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == '"' or c == "'":
            # Raw strings are rare here; plain literals with escapes are enough.
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def blocks(path: pathlib.Path):
    """Yields (line, clause, body, raw body) for each catch block of the file."""
    raw = path.read_text(encoding="utf-8", errors="replace")
    text = strip_comments_and_strings(raw)
    for match in CATCH.finditer(text):
        depth, i = 1, match.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        clause = " ".join(text[match.end():i - 1].split())
        open_brace = text.find("{", i)
        if open_brace < 0 or text[i:open_brace].strip():
            continue  # not a handler (a macro or a word in a name)
        depth, j = 1, open_brace + 1
        while j < len(text) and depth:
            depth += {"{": 1, "}": -1}.get(text[j], 0)
            j += 1
        line = text.count("\n", 0, match.start()) + 1
        yield line, clause, text[open_brace + 1:j - 1], raw[open_brace + 1:j - 1]


def sources(root: pathlib.Path):
    for layer in LAYERS:
        base = root / layer
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            if "tests" in path.relative_to(root).parts:
                continue
            yield path


def allowed_entry(path: pathlib.Path, clause: str, body: str, raw_body: str):
    """The entry of a block: its text found in the block, or an empty text for an empty block."""
    for (name, type_text, body_text), reason in ALLOWED.items():
        if name != path.name or type_text != clause:
            continue
        if (body_text in raw_body) if body_text else not body.strip():
            return (name, type_text, body_text)
    return None


def main(argv):
    root = pathlib.Path(argv[1] if len(argv) > 1 else ".").resolve()
    found, used = [], set()
    for path in sources(root):
        for line, clause, body, raw_body in blocks(path):
            if HANDLED.search(body):
                continue
            entry = allowed_entry(path, clause, body, raw_body)
            if entry:
                used.add(entry)
                continue
            first = " ".join(raw_body.split())[:80]
            found.append(f"{path.relative_to(root)}:{line}: catch ({clause}) {{ {first} }} "
                         "neither writes a line, rethrows nor hands the failure on")
    for entry in sorted(set(ALLOWED) - used):
        found.append(f"tools/check_catches.py: listed block {entry} no longer found")
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
