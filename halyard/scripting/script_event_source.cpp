/*
 * Keeps the sinks attached to one object and passes the object's events on to them. Attaching and
 * detaching edit a map under a mutex, keyed by a rising cookie. Firing copies that map under the
 * same mutex, then calls the copied sinks one by one and folds their answers into one result.
 */
#include "halyard/scripting/script_event_source.h"

#include <vector>

namespace halyard {

using platform::com::Variant;

// From an empty result, the answers true, 5, false, true end as false: 5 cannot replace true, and
// nothing replaces false.
void CombineEventResult(Variant& result, const Variant& value) {
  if (result.Type() == platform::com::VT_BOOL) {
    if (result.RawInt() == platform::com::VARIANT_FALSE) return;
    if (value.Type() != platform::com::VT_BOOL) return;
  }
  result = value;
}

uint32_t CScriptEventSource::Advise(std::weak_ptr<CScriptEventSink> sink, std::wstring itemName) {
  std::lock_guard<std::mutex> lock(m_lock);
  uint32_t cookie = m_nextCookie++;
  m_sinks.emplace(cookie, Entry{std::move(sink), std::move(itemName)});
  return cookie;
}

bool CScriptEventSource::Unadvise(uint32_t cookie) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_sinks.erase(cookie) != 0;
}

std::size_t CScriptEventSource::SinkCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_sinks.size();
}

void CScriptEventSource::FireEvent(DISPID dispid, const platform::com::VariantArray& args, Variant* result) {
  if (result) result->Clear();
  const platform::com::MemberInfo* event = nullptr;
  for (const auto& e : m_class->events)
    if (e.dispid == dispid) event = &e;
  if (!event) return;
  // The handlers run without the lock: a handler may attach or detach sinks of its own.
  std::vector<Entry> sinks;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& [cookie, entry] : m_sinks) sinks.push_back(entry);
  }
  for (const Entry& entry : sinks) {
    // The shared pointer keeps the sink alive through its call. An expired sink is skipped, but
    // its entry stays until Unadvise.
    std::shared_ptr<CScriptEventSink> sink = entry.sink.lock();
    if (!sink) continue;
    Variant value;
    if (sink->InvokeEvent(entry.itemName, *event, args, value) && result) CombineEventResult(*result, value);
  }
}

}  // namespace halyard
