#pragma once
// Files held open for writing by an upload. While one upload writes a file, a second writer is
// refused and the file's name may be neither deleted nor moved; readers are not held up. A file
// is known by its identity (device and inode), so every name and link leading to it meets the
// same claim.
#include <functional>
#include <string>

#include "platform/fs/open_beneath.h"

namespace halyard {

class CWriteClaim {
 public:
  CWriteClaim() = default;
  CWriteClaim(const CWriteClaim&) = delete;
  CWriteClaim& operator=(const CWriteClaim&) = delete;
  ~CWriteClaim() { Release(); }

  // Claims the file open as `fd` for this holder. False with errno EBUSY when another holder has
  // it (or with the errno of a failed query).
  bool Take(int fd);
  // Gives the file up; nothing when none is held.
  void Release();
  bool Held() const { return m_bHeld; }

 private:
  platform::fs::FileIdentity m_id;
  bool m_bHeld = false;
};

// Runs `change` (a delete or move of the entry `name` of the open folder `directory`) unless an
// upload is writing the file standing there; while it runs, no upload can claim that file. False
// with errno EBUSY when the file is claimed, else what `change` answers. An entry that cannot be
// queried is left to `change` to report.
bool UnlessBeingWritten(int directory, const std::string& name, const std::function<bool()>& change);

}  // namespace halyard
