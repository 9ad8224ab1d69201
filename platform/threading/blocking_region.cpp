/*
 * Counts nested regions per thread and calls that thread's hooks when the count leaves zero and
 * when it returns there.
 */
#include "platform/threading/blocking_region.h"

namespace platform::threading {
namespace {

thread_local const BlockingHooks* t_hooks = nullptr;
thread_local int t_depth = 0;

}  // namespace

BlockingRegion::BlockingRegion() {
  if (t_depth++ == 0 && t_hooks && t_hooks->enter) t_hooks->enter(t_hooks->context);
}

BlockingRegion::~BlockingRegion() {
  if (--t_depth == 0 && t_hooks && t_hooks->leave) t_hooks->leave(t_hooks->context);
}

// The exit reads the pointer afresh, so a change inside a region sends leave to the new hooks.
void SetThreadBlockingHooks(const BlockingHooks* hooks) { t_hooks = hooks; }

bool InBlockingRegion() { return t_depth > 0; }

}  // namespace platform::threading
