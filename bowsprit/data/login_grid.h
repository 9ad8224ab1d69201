#pragma once
// The login-time grid an account, a group and the server keep: one cell per day (0 Sunday to 6)
// and hour (0 to 23), 1 when logins are allowed. It is stored as a 168-character text of "1" and
// "0", Sunday 00:00 first.
#include <cstdint>
#include <string>

#include "platform/com/variant.h"

namespace bowsprit {

class CLoginGrid {
 public:
  // Cells outside the grid change nothing and read as 0.
  void Allow(std::int32_t day, std::int32_t hour) { Set(day, hour, 1); }
  void Deny(std::int32_t day, std::int32_t hour) { Set(day, hour, 0); }
  std::int32_t Get(std::int32_t day, std::int32_t hour) const;

  // Takes the cells from a stored text; anything but a string leaves the grid as it is, and a
  // short text sets only the cells it covers.
  void Read(const platform::com::Variant& text);
  std::wstring Text() const;

  // Whether a cell was set since the load or the last save: an unset grid is not written, so a
  // NULL one (read as allowed) is not replaced by 168 "0" just because another setting was saved.
  bool Changed() const { return m_changed; }
  void Saved();
  // The text to store: `stored` (the row's text as it is now) with the cells set here since the
  // load or the last save laid over it, so that cells another writer set stay.
  std::wstring MergedOver(const platform::com::Variant& stored) const;

 private:
  void Set(std::int32_t day, std::int32_t hour, std::int32_t value);

  std::int32_t m_cells[7][24] = {};
  bool m_set[7][24] = {};
  bool m_changed = false;
};

}  // namespace bowsprit
