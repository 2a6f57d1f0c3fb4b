// What the uninstaller may touch. It runs with administrator rights and deletes what install
// logs and registry values name, so every such path is first made absolute and canonical, and
// the folders of the system are never deleted or emptied, whatever value names them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vortaq::uninstall {

class SafetyPolicy {
public:
    // protectedFolders: folders never deleted as folders nor emptied as trees (nor any folder
    // above one of them; drive roots always). startMenuRoots: the Start Menu Programs folders
    // inside which a package's Start-menu folder must lie.
    SafetyPolicy(std::vector<std::wstring> protectedFolders, std::vector<std::wstring> startMenuRoots);

    // The running system's: the Windows folder, its system and driver folders, the Program Files
    // roots; the Start Menu Programs folders of all users and of the current user.
    static SafetyPolicy FromSystem();

    // The absolute canonical form of a path from an install log or the registry, without a
    // final separator (but "X:\" for a drive root); nullopt for an empty, relative,
    // drive-relative, UNC or device path, or one with "..".
    static std::optional<std::wstring> Canonical(std::wstring_view raw);

    // For canonical paths.
    bool IsProtectedFolder(const std::wstring& folder) const;
    bool IsInsideStartMenu(const std::wstring& folder) const;
    // True when the path, or a folder on the way to it, is a symbolic link or junction.
    static bool PassesThroughLink(const std::wstring& path);
    // True when the existing file or folder at the path is reached without any link on the way,
    // itself included: the system's final path for it is the path (short names spelled out).
    static bool ReachedDirectly(const std::wstring& path);
    // True when a folder tree may be entered from this folder: canonical, not protected, no link
    // on the way to it, and the folder itself not a link.
    bool MayWalk(const std::wstring& folder) const;

    const std::vector<std::wstring>& ProtectedFolders() const { return protected_; }
    const std::vector<std::wstring>& StartMenuRoots() const { return startMenu_; }

private:
    std::vector<std::wstring> protected_;
    std::vector<std::wstring> startMenu_;
};

// True when `path` lies strictly inside `folder` (both canonical; regardless of case).
bool IsInside(const std::wstring& path, const std::wstring& folder);
// "X:\a\b" -> "X:\a\b\" (a drive root keeps its one separator).
std::wstring WithSeparator(const std::wstring& folder);
// The folder of a canonical path ("" for a drive root).
std::wstring ParentFolder(const std::wstring& path);

}  // namespace vortaq::uninstall
