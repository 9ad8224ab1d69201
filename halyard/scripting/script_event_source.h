#pragma once
// Script events of the objects that scripts see. A script host attaches one sink per object it
// announces to its script, under the name it gave the object; the object fires an event by its
// DISPID and every sink calls the script's handler for it. The handler of event "OnXxx" of the
// object named "Name" is the script's global function Name_OnXxx (Client_OnLogin,
// ScriptTimer_OnTimer, ...): the event names come from the events of the object's class table.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/com/type_table.h"

namespace halyard {

using platform::com::DISPID;

class CScriptEventSink {
 public:
  virtual ~CScriptEventSink() = default;
  // Delivers event `event` (a member of the object's class events) of the object attached as
  // `itemName`. Answers false when the script has no handler for it or the handler failed;
  // `value` then stays untouched.
  virtual bool InvokeEvent(const std::wstring& itemName, const platform::com::MemberInfo& event,
                           const platform::com::VariantArray& args, platform::com::Variant& value) = 0;
};

// Folds one handler's answer into the event's result: a boolean false stays (one handler's veto
// decides), a boolean true is only replaced by another boolean, anything else is overwritten.
void CombineEventResult(platform::com::Variant& result, const platform::com::Variant& value);

// The sinks of one object, in the order they were attached.
class CScriptEventSource {
 public:
  explicit CScriptEventSource(const platform::com::ClassInfo& info) : m_class(&info) {}

  // Attaches a sink; answers its cookie (never 0). The source does not keep the sink alive.
  uint32_t Advise(std::weak_ptr<CScriptEventSink> sink, std::wstring itemName);
  // False for a cookie the source does not hold.
  bool Unadvise(uint32_t cookie);
  std::size_t SinkCount() const;

  // Calls every live sink in cookie order with the event of that DISPID and combines their
  // answers into `result` (cleared first; may be null). An event the class does not declare
  // reaches nobody. Runs on the caller's thread, which must be the script pool's.
  void FireEvent(DISPID dispid, const platform::com::VariantArray& args, platform::com::Variant* result);

 private:
  struct Entry {
    std::weak_ptr<CScriptEventSink> sink;
    std::wstring itemName;
  };
  const platform::com::ClassInfo* m_class;
  mutable std::mutex m_lock;  // guards the sinks; never held while a sink runs
  std::map<uint32_t, Entry> m_sinks;
  uint32_t m_nextCookie = 1;
};

// An object that scripts see and that raises events through its class's source interface.
class CScriptObject : public platform::com::Object {
 public:
  explicit CScriptObject(const platform::com::ClassInfo& info) : Object(info), m_events(info) {}
  CScriptEventSource& Events() { return m_events; }

 private:
  CScriptEventSource m_events;
};

}  // namespace halyard
