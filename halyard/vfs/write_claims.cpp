#include "halyard/vfs/write_claims.h"

#include <cerrno>
#include <mutex>
#include <set>

namespace halyard {
namespace {

namespace fs = platform::fs;

struct Registry {
  std::mutex lock;
  std::set<fs::FileIdentity> claimed;
};

Registry& Claims() {
  static Registry registry;
  return registry;
}

bool Claim(const fs::FileIdentity& id) {
  Registry& r = Claims();
  std::lock_guard<std::mutex> guard(r.lock);
  if (!r.claimed.insert(id).second) {
    errno = EBUSY;
    return false;
  }
  return true;
}

void Unclaim(const fs::FileIdentity& id) {
  Registry& r = Claims();
  std::lock_guard<std::mutex> guard(r.lock);
  r.claimed.erase(id);
}

}  // namespace

bool CWriteClaim::Take(int fd) {
  Release();
  fs::FileIdentity id;
  if (!fs::IdentityOf(fd, id) || !Claim(id)) return false;
  m_id = id;
  m_bHeld = true;
  return true;
}

void CWriteClaim::Release() {
  if (!m_bHeld) return;
  m_bHeld = false;
  Unclaim(m_id);
}

bool UnlessBeingWritten(int directory, const std::string& name, const std::function<bool()>& change) {
  fs::FileIdentity id;
  if (!fs::IdentityAt(directory, name, id)) return change();
  // The change holds the file's claim while it runs (a move to another file system copies):
  // an upload starting meanwhile is refused rather than writing into a file about to go.
  if (!Claim(id)) return false;
  const bool done = change();
  const int error = errno;
  Unclaim(id);
  errno = error;
  return done;
}

}  // namespace halyard
