/*
 * Keeps the installed source in one atomic pointer that is only stored and handed back; the object
 * behind it is never freed here.
 */
#include "halyard/accounts/server_values.h"

#include <atomic>

namespace halyard {
namespace {
std::atomic<const CServerValueSource*> g_source{nullptr};
}  // namespace

void SetServerValueSource(const CServerValueSource* source) { g_source.store(source); }

const CServerValueSource* ServerValueSource() { return g_source.load(); }

}  // namespace halyard
