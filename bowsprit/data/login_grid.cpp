/*
 * Keeps the login grid in memory and converts it to and from its stored text. Set marks each cell
 * it changes, MergedOver lays just the marked cells over a newer stored text, and Saved clears the
 * marks. Read sets cells without marking them, so loaded values do not count as changes.
 */
#include "bowsprit/data/login_grid.h"

namespace bowsprit {
namespace {

constexpr std::int32_t kDays = 7;
constexpr std::int32_t kHours = 24;
constexpr std::size_t kCells = kDays * kHours;

bool InGrid(std::int32_t day, std::int32_t hour) { return day >= 0 && day < kDays && hour >= 0 && hour < kHours; }

}  // namespace

void CLoginGrid::Set(std::int32_t day, std::int32_t hour, std::int32_t value) {
  if (!InGrid(day, hour)) return;
  m_cells[day][hour] = value;
  m_set[day][hour] = true;
  m_changed = true;
}

void CLoginGrid::Saved() {
  m_changed = false;
  for (auto& day : m_set)
    for (bool& cell : day) cell = false;
}

// If the stored text has "1" at Monday 05:00 and only Monday 06:00 was denied here, the result
// keeps the first and has "0" for the second.
std::wstring CLoginGrid::MergedOver(const platform::com::Variant& stored) const {
  CLoginGrid now;
  now.Read(stored);
  for (std::int32_t d = 0; d < kDays; ++d)
    for (std::int32_t h = 0; h < kHours; ++h)
      if (m_set[d][h]) now.m_cells[d][h] = m_cells[d][h];
  return now.Text();
}

std::int32_t CLoginGrid::Get(std::int32_t day, std::int32_t hour) const {
  return InGrid(day, hour) ? m_cells[day][hour] : 0;
}

void CLoginGrid::Read(const platform::com::Variant& text) {
  if (text.Type() != platform::com::VT_BSTR) return;
  const std::wstring& s = text.RawString();
  // Character 30 is day 1, hour 6 (30 / 24 and 30 % 24). Any character but "1" counts as 0, and
  // text past 168 characters is ignored.
  for (std::size_t k = 0; k < s.size() && k < kCells; ++k) m_cells[k / kHours][k % kHours] = s[k] == L'1' ? 1 : 0;
}

std::wstring CLoginGrid::Text() const {
  std::wstring s;
  s.reserve(kCells);
  for (const auto& day : m_cells)
    for (std::int32_t cell : day) s += cell == 1 ? L'1' : L'0';
  return s;
}

}  // namespace bowsprit
