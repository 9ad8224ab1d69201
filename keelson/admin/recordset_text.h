#pragma once
// Recordset text: a whole database table (or a query's result) carried on one line of an
// administration block. The server writes it, the administration client reads it, edits rows
// offline and sends it back with its pending changes; both ends use this one codec.
//
// On the line the text is the Base64 value (standard alphabet, no padding, no line breaks) of the
// recordset bytes. The bytes are UTF-8 text in lines ended by LF, fields separated by TAB:
//
//   ORVIK-RECORDSET<TAB>1                 format name and version (this codec writes and reads 1)
//   TABLE<TAB><name>                      the table the rows belong to; empty for a query result
//   KEY<TAB><column>                      the column that identifies a row; empty when none
//   COLUMN<TAB><ado type><TAB><name>      one line per column, in column order (at least one)
//   ROW<TAB><status><TAB><v1>..<vN><TAB><o1>..<oN>
//                                         one line per row: its status, then the N current values
//                                         and the N original values, in column order
//   END                                   the last line; nothing may follow it
//
// Row status: "U" unchanged, "M" modified, "N" new (its original values are all NULL), "D"
// deleted (the row as it was read; its current values are its original ones).
//
// A value is "~" for NULL, otherwise "=" followed by the value in the text form of its column's
// ADO type:
//   adTinyInt 16, adUnsignedTinyInt 17, adSmallInt 2, adUnsignedSmallInt 18, adInteger 3,
//   adUnsignedInt 19, adBigInt 20, adUnsignedBigInt 21: a decimal integer ("-" sign allowed);
//   adBoolean 11: "1" or "0";
//   adSingle 4, adDouble 5: a decimal floating-point number that reads back to the same value;
//   adDate 7, adDBDate 133, adDBTime 134, adDBTimeStamp 135: "YYYY-MM-DD HH:MM:SS" (local time);
//   adBSTR 8, adChar 129, adWChar 130, adVarChar 200, adLongVarChar 201, adVarWChar 202,
//   adLongVarWChar 203: the text, with backslash, TAB, LF and CR written as "\\", "\t", "\n", "\r".
// Any other type, an unknown status, a field count that does not match, a value that does not
// read as its type, or a missing END line make the whole text unreadable.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/variant.h"

namespace platform::db {
class Connection;
struct Parameter;
}  // namespace platform::db

struct CRecordsetColumn {
  std::wstring name;
  int32_t type = 0;  // ADO DataTypeEnum value
  bool operator==(const CRecordsetColumn&) const = default;
};

enum class CRecordsetRowStatus : wchar_t { Unchanged = L'U', Modified = L'M', New = L'N', Deleted = L'D' };

struct CRecordsetRow {
  CRecordsetRowStatus status = CRecordsetRowStatus::Unchanged;
  std::vector<platform::com::Variant> current;   // one per column
  std::vector<platform::com::Variant> original;  // one per column
};

class CRecordsetTable {
 public:
  static constexpr int32_t FORMAT_VERSION = 1;

  std::wstring m_strTable;
  std::wstring m_strKeyColumn;
  std::vector<CRecordsetColumn> m_columns;
  std::vector<CRecordsetRow> m_rows;

  // The column's index (names compare without regard to case), or -1.
  int32_t ColumnIndex(std::wstring_view name) const;
  // Adds a row as read from the database: unchanged, original values equal to the current ones.
  void AddReadRow(std::vector<platform::com::Variant> values);

  // The bytes described above. Values are written in their column's type; a value that does not
  // convert raises platform::com::ComError.
  std::vector<uint8_t> ToBytes() const;
  // False (with a reason) when the bytes are not a recordset of this format; the table is then
  // left empty.
  bool FromBytes(const uint8_t* bytes, size_t size, std::wstring& error);

  // The text on the line, and back.
  std::wstring ToText() const;
  bool FromText(std::wstring_view text, std::wstring& error);

  // Every row of a statement's result, with its columns and their types; rows unchanged. Throws
  // platform::db::Error.
  static CRecordsetTable Load(platform::db::Connection& connection, const std::wstring& statement,
                              const std::vector<platform::db::Parameter>& parameters, const std::wstring& table,
                              const std::wstring& keyColumn);
};

// True for the ADO types the recordset text carries.
bool IsRecordsetColumnType(int32_t adoType);

// The helpers of the persist messages. The stream of a recordset is a byte buffer:
// EncodeStreamBase64 gives the text of its bytes from `position` on; DecodeBase64ToStream appends
// the bytes a text decodes to.
std::wstring EncodeStreamBase64(const std::vector<uint8_t>& stream, size_t position = 0);
void DecodeBase64ToStream(std::wstring_view text, std::vector<uint8_t>& stream);
