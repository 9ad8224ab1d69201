// Listings for a session user: its UTF-8 choice, its client's time convention, its MLST fact
// selection and the rights of special folders.
#include "halyard/accounts/ftp_user.h"
#include "halyard/vfs/folder_data.h"

namespace halyard {

std::wstring CFolderData::BuildListing(std::wstring mask, bool hideHidden, bool nlst, CFTPUser& user, bool mlsd,
                                       const CListingOrder& order) {
  CListingContext context;
  context.utf8 = user.GetUseUTF8();
  context.legacyClient = user.IsOldClient();
  context.formatFacts = [&user](const CListingContext::Facts& f) {
    return user.FormatMLSTFacts(
        f.type, COleDateTimeValue{f.created, f.createdValid}, COleDateTimeValue{f.modified, f.modifiedValid},
        COleDateTimeValue{f.accessed, f.accessedValid}, f.size, f.permissions, f.owner, f.group, f.name, f.attributes);
  };
  context.subfolderPermission = [&user](uint32_t bit, const std::wstring& path, bool& granted) {
    return user.GetSubfolderPermission(static_cast<int32_t>(bit), path, granted);
  };
  return BuildListing(std::move(mask), hideHidden, nlst, context, mlsd, order);
}

}  // namespace halyard
