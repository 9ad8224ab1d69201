#pragma once
// The statement helpers of the records: every statement is a parameterised text command on the
// record's connection, with its values bound in placeholder order ("?"), texts as Unicode.
#include <initializer_list>
#include <string>

#include "platform/db/db.h"

namespace bowsprit {

// Opens the rows of a query for editing (keyset cursor, optimistic locking).
platform::db::Recordset OpenRowset(const platform::db::Connection& connection, const wchar_t* sql,
                                   std::initializer_list<platform::com::Variant> values);

// Runs a query for reading only.
platform::db::Recordset Query(const platform::db::Connection& connection, const wchar_t* sql,
                              std::initializer_list<platform::com::Variant> values);

// Runs a statement that yields no rows; the count of rows it changed.
long Run(const platform::db::Connection& connection, const wchar_t* sql,
         std::initializer_list<platform::com::Variant> values);

// Closes a recordset when it is open; nothing otherwise.
void CloseQuietly(platform::db::Recordset& rs);
// The same, and lets go of it (the record's slot is empty afterwards).
void CloseRowset(platform::db::Recordset& rs);

// A transaction over a run of statements: begun at construction unless the connection already has
// one open (an owner's, which then decides), rolled back at destruction unless committed.
class CTransactionScope {
 public:
  explicit CTransactionScope(platform::db::Connection& connection);
  ~CTransactionScope();
  CTransactionScope(const CTransactionScope&) = delete;
  CTransactionScope& operator=(const CTransactionScope&) = delete;

  void Commit();

 private:
  platform::db::Connection& m_connection;
  bool m_own = false;
};

}  // namespace bowsprit
