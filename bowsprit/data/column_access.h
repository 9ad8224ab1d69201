#pragma once
// The column accessors' common shape: a getter reads one field of a record's open row and gives
// "", 0, false or date 0 for an empty or NULL value and after a caught error; a setter puts one
// value into the field, which reaches the database when the owning record saves. Errors go to
// ReportComError and no further.
#include <cstdint>
#include <string>

#include "platform/db/db.h"

namespace bowsprit {

std::wstring GetTextColumn(const platform::db::Recordset* row, const wchar_t* column);
std::int32_t GetLongColumn(const platform::db::Recordset* row, const wchar_t* column);
bool GetBoolColumn(const platform::db::Recordset* row, const wchar_t* column);
// Only a value that the row gives as a date counts; a date held as text or a number reads as 0.
platform::com::DATE GetDateColumn(const platform::db::Recordset* row, const wchar_t* column);

void SetTextColumn(platform::db::Recordset* row, const wchar_t* column, const std::wstring& value);
void SetLongColumn(platform::db::Recordset* row, const wchar_t* column, std::int32_t value);
void SetBoolColumn(platform::db::Recordset* row, const wchar_t* column, bool value);
void SetDateColumn(platform::db::Recordset* row, const wchar_t* column, platform::com::DATE value);

// The conversions of a value already read, raising the conversion's ComError.
std::wstring TextOf(const platform::com::Variant& v);
std::int32_t LongOf(const platform::com::Variant& v);
bool BoolOf(const platform::com::Variant& v);

}  // namespace bowsprit
