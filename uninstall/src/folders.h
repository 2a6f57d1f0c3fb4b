// Deleting files and folder trees. No walk follows a symbolic link or junction: a link met on
// the way may itself be removed where the walk removes everything, never what it points to.
// Folders that the policy protects are never removed nor emptied. Failures are ignored.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "safety.h"

namespace vortaq::uninstall {

// Every entry of a folder but "." and "..", in the order the file system gives them; a folder
// that cannot be listed has none.
std::vector<WIN32_FIND_DATAW> ListFolder(const std::wstring& folder);

// Deletes one file, unless it is a link or a link stands on the way to it: what a link points to
// is never deleted (some systems delete the target in place of the link). False when not deleted.
bool DeleteOneFile(const std::wstring& path);

class FolderOps {
public:
    explicit FolderOps(const SafetyPolicy& policy) : policy_(policy) {}

    // Deletes every file directly in the folder (hidden, system and read-only ones listed too).
    void DeleteFilesInFolder(const std::wstring& folder) const;
    // Removes a folder tree from the bottom up, each folder only once it is empty; with
    // deleteFiles each folder's files go first. Hidden and system subfolders and names beginning
    // with '.' are not visited, so they and the folders above them stay.
    void RemoveFolderTree(const std::wstring& folder, bool deleteFiles) const;
    // Deletes a folder tree with everything in it, whatever the attributes.
    void DeleteFolderTree(const std::wstring& folder) const;

    const SafetyPolicy& policy() const { return policy_; }

private:
    enum class Start { Walk, LinkOnly, Refuse };
    Start CheckStart(const std::wstring& folder, std::wstring& canonical) const;
    void DeleteFilesIn(const std::wstring& folder) const;
    void RemoveTree(const std::wstring& folder, bool deleteFiles) const;
    void DeleteTree(const std::wstring& folder) const;

    const SafetyPolicy& policy_;
};

}  // namespace vortaq::uninstall
