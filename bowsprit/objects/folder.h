#pragma once
// CFolder: one folder row of an account or a group, reached through its InternalFolderID in
// FolderRegistry. It keeps nothing else; what it changes reaches the database when the owner
// saves.
#include <vector>

#include "bowsprit/data/database_folder.h"
#include "bowsprit/objects/binding.h"

namespace bowsprit {

class CFolder : public CTableBoundObject<CDatabaseFolder> {
 public:
  explicit CFolder(const platform::com::ClassInfo& info);

  // The members of IFolder in DISPID order.
  static std::vector<platform::com::MemberInfo> Members();
};

}  // namespace bowsprit
