#pragma once
// What every record of the data layer uses to reach the shared database: the configured
// connection string and server identifier, opening a connection and telling its dialect, the ID
// of a new row, IDs as text, one statement in a transaction, InternalIDs and random texts.
#include <cstddef>
#include <string>

#include "platform/db/db.h"

namespace bowsprit {

// The ADO connection string of config.xml's first DATABASE element (read anew at every call from
// the program folder); empty, "Default" (any case) or no file at all give the Jet database
// "orvik.mdb" beside the program.
std::wstring GetConnectionString();

// The DATABASE element's ServerIdentifier; "UNIVERSAL" when it is missing or empty.
std::wstring GetServerIdentifier();

// Opens a connection on the string. A Jet database opens only when its file exists, so a missing
// or mistyped path fails rather than becoming a new empty database. A "SQLOLEDB.1" connection is
// reopened with the client cursor location. Raises platform::db::Error on failure.
platform::db::Connection OpenDatabaseConnection(const std::wstring& connectionString);

// True when the connection's provider is "SQLOLEDB.1" (without regard to case); "SQLOLEDB" and
// every other provider speak Jet here. A missing connection raises E_POINTER.
bool IsSQLOLEDBConnection(const platform::db::Connection* connection);

// The ID of the row most recently inserted on the connection; an empty (or NULL) value when
// there is none, the connection is missing or the lookup fails.
platform::com::Variant GetLastIdentity(const platform::db::Connection* connection);

// "%d" of the value as a 32-bit integer; empty text for an empty or NULL value.
std::wstring FormatIDText(const platform::com::Variant& id);

// Runs one statement in a transaction of its own, rolled back when the statement fails; on a
// connection whose transaction is already open it runs in that one and leaves it to its owner.
// Errors are dropped; the operation name is for diagnostics only.
void ExecuteInTransaction(platform::db::Connection* connection, const std::wstring& statement,
                          const std::wstring& operation);

// A new version-4 GUID text, "%08lX-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X" (the third group
// in lower case). Raises a ComError when the system's random source fails: an InternalID is never
// empty, so a record that cannot get one is not made.
std::wstring MakeInternalID();

// count characters drawn uniformly from the digits, "A" to "Z" and "a" to "y", from the system's
// random source. Raises a ComError when that source fails.
std::wstring MakeRandomText(std::size_t count);

namespace detail {
// The random source: fills the buffer, false on failure. Replaceable so that tests can make it
// fail; returns the previous one.
using RandomSource = bool (*)(void* buffer, std::size_t size);
RandomSource SetRandomSource(RandomSource source);
bool SystemRandom(void* buffer, std::size_t size);
}  // namespace detail

}  // namespace bowsprit
