#pragma once
// The physical folders of one account's tree (root, virtual, special and merge folders) and the
// rule of what a session may reach through them.
//
// A path is opened through the folder that holds it by its configured name (the innermost one),
// below that folder's open directory: every link on the way must stay inside it, and the object
// reached must not lie in another, deeper folder of the tree, which has rights of its own. A link
// is therefore followed only inside the folder it sits in; one that leads elsewhere counts as
// absent. Every check is made on the descriptor that is then used, so a name swapped for a link
// after a command was checked reaches nothing else.
//
// The set is fixed when it is made (the folders' real locations are resolved then) and only read
// afterwards: the copies of one account's tree that sessions use at once share it safely.
#include <memory>
#include <string>
#include <vector>

namespace halyard {

class CMappedFolders {
 public:
  // Folder paths as configured; a folder that does not exist yet is resolved as far as it does.
  explicit CMappedFolders(const std::vector<std::string>& names);
  CMappedFolders(const CMappedFolders&) = delete;
  CMappedFolders& operator=(const CMappedFolders&) = delete;

  // Opens an existing path (open(2) flags without O_CREAT); -1 with errno set, ENOENT for a path
  // that leads out of its folder.
  int Open(const std::string& path, int flags) const;
  // Opens the directory that holds the path's last element (an O_PATH handle for the *At calls
  // of platform/fs) and gives that element; -1 with errno set.
  int OpenParent(const std::string& path, std::string& name) const;
  // Opens a file for writing, creating it when absent: an existing file (or a link inside its
  // folder) is opened without truncation, a new one is created exclusively in its checked parent,
  // never through a link. -1 with errno set.
  int OpenOrCreate(const std::string& path, int flags, unsigned mode) const;

  // An existing path inside, or an absent name in a folder inside (not a link standing there).
  bool Contains(const std::string& path) const;
  // An existing directory inside.
  bool ContainsDirectory(const std::string& path) const;

  // For tests: the configured and resolved form of each folder.
  struct Folder {
    std::string name;      // lexically normalised
    std::string resolved;  // real location, fixed at construction; empty when unresolvable
  };
  const std::vector<Folder>& Folders() const { return m_folders; }

 private:
  const Folder* Innermost(const std::string& path) const;
  bool ReachesDeeperFolder(const std::string& anchorReal, const std::string& real) const;

  std::vector<Folder> m_folders;
};

}  // namespace halyard
