#pragma once
// The listing-cache files of the service: private to it, created one per listing, and swept at
// every start and stop.
#include <string>

namespace halyard {

// The folder of the listing caches: "ListingCache" beside the program, private to the service (0700).
std::wstring ListingCacheFolder();
// Creates the cache folder when missing (mode 0700) and answers whether it is usable: a folder
// owned by this user and not reachable by anyone else.
bool EnsureListingCacheFolder();
// Creates a new listing-cache file "VIVIZ_<random>.tqcache" in the listing-cache folder,
// exclusively and without following links (mode 0600); answers its descriptor (or -1) and path.
int CreateListingCacheFile(std::wstring& path);
// Deletes every "*.tqcache" file in the listing-cache folder.
void DeleteTempCacheFiles();

}  // namespace halyard
