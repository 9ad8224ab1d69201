/*
 * Moves single fields between an open row and plain C++ types. A getter reads through Read and
 * converts with TextOf, LongOf or BoolOf, except for dates, which are taken without conversion; a
 * setter wraps its value in a Variant and passes it to Write. The null-row check throws inside the
 * accessor's try block, so a missing row takes the same reporting path as a failed field access.
 */
#include "bowsprit/data/column_access.h"

#include "bowsprit/data/format_com_error.h"

namespace bowsprit {
namespace {

namespace db = platform::db;
namespace com = platform::com;
using com::ComError;
using com::Variant;

const Variant& Read(const db::Recordset* row, const wchar_t* column) {
  if (!row) throw ComError(com::E_POINTER);
  return row->GetValue(column);
}

void Write(db::Recordset* row, const wchar_t* column, Variant value) {
  if (!row) throw ComError(com::E_POINTER);
  row->SetValue(column, std::move(value));
}

}  // namespace

std::wstring TextOf(const Variant& v) {
  if (v.IsNullOrEmpty()) return {};
  if (v.Type() == com::VT_BSTR) return v.RawString();
  return v.ChangeType(com::VT_BSTR).RawString();
}

// Empty and NULL are answered before any conversion, so they give 0 without raising an error; a
// VT_I4 value is taken directly and other types go through ToInt32, which may throw.
std::int32_t LongOf(const Variant& v) {
  if (v.IsNullOrEmpty()) return 0;
  if (v.Type() == com::VT_I4) return static_cast<std::int32_t>(v.RawInt());
  return v.ToInt32();
}

bool BoolOf(const Variant& v) {
  if (v.IsNullOrEmpty()) return false;
  // A stored boolean counts as true for any nonzero raw value, so a raw 1 is true here although
  // VARIANT_TRUE is -1. Other types are converted first and must come out as VARIANT_TRUE.
  if (v.Type() == com::VT_BOOL) return v.RawInt() != 0;
  return v.ChangeType(com::VT_BOOL).RawInt() == com::VARIANT_TRUE;
}

std::wstring GetTextColumn(const db::Recordset* row, const wchar_t* column) {
  try {
    return TextOf(Read(row, column));
  } catch (const ComError& e) {
    ReportComError(e);
    return {};
  }
}

std::int32_t GetLongColumn(const db::Recordset* row, const wchar_t* column) {
  try {
    return LongOf(Read(row, column));
  } catch (const ComError& e) {
    ReportComError(e);
    return 0;
  }
}

bool GetBoolColumn(const db::Recordset* row, const wchar_t* column) {
  try {
    return BoolOf(Read(row, column));
  } catch (const ComError& e) {
    ReportComError(e);
    return false;
  }
}

com::DATE GetDateColumn(const db::Recordset* row, const wchar_t* column) {
  try {
    const Variant& v = Read(row, column);
    // A value of another type gives 0.0 quietly: no conversion is tried and nothing is reported.
    return v.Type() == com::VT_DATE ? v.RawDouble() : 0.0;
  } catch (const ComError& e) {
    ReportComError(e);
    return 0.0;
  }
}

void SetTextColumn(db::Recordset* row, const wchar_t* column, const std::wstring& value) {
  try {
    Write(row, column, Variant(value));
  } catch (const ComError& e) {
    ReportComError(e);
  }
}

void SetLongColumn(db::Recordset* row, const wchar_t* column, std::int32_t value) {
  try {
    Write(row, column, Variant::I4(value));
  } catch (const ComError& e) {
    ReportComError(e);
  }
}

void SetBoolColumn(db::Recordset* row, const wchar_t* column, bool value) {
  try {
    Write(row, column, Variant(value));
  } catch (const ComError& e) {
    ReportComError(e);
  }
}

void SetDateColumn(db::Recordset* row, const wchar_t* column, com::DATE value) {
  try {
    Write(row, column, Variant::Date(value));
  } catch (const ComError& e) {
    ReportComError(e);
  }
}

}  // namespace bowsprit
