/*
 * Deletes files and folder trees without following links. The deleting methods of FolderOps first
 * pass their folder through CheckStart, which resolves it to a canonical path and decides between
 * walking it, treating it as a link, or leaving it alone. The recursive walkers then work on that
 * canonical path, ask the policy again at every level, and remove a folder after its entries.
 * Failed deletions are passed over, so a folder that could not be emptied stays, and its parents
 * with it.
 */
#include "folders.h"

#include <windows.h>

#include <functional>
#include <vector>

namespace vortaq::uninstall {

namespace {

// Matches exactly "." and "..", so ".cfg" and "..." count as ordinary entries. The tests run left
// to right, so no character past the terminator is read.
bool IsDotName(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// Calls `visit` for every entry of a folder but "." and "..", listed in full before the first
// visit so that deleting entries cannot disturb the listing. A folder that cannot be listed
// has no entries.
void ForEachEntry(const std::wstring& folder, const std::function<void(const WIN32_FIND_DATAW&)>& visit) {
    const auto entries = ListFolder(folder);
    for (const auto& entry : entries) visit(entry);
}

// Also true for a junction or folder link, which carries both attribute bits, so code that goes
// into a folder must test IsLink as well.
bool IsFolder(const WIN32_FIND_DATAW& d) { return d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY; }
bool IsLink(const WIN32_FIND_DATAW& d) { return d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT; }

}  // namespace

std::vector<WIN32_FIND_DATAW> ListFolder(const std::wstring& folder) {
    std::vector<WIN32_FIND_DATAW> entries;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(WithSeparator(folder).append(L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return entries;
    do {
        if (!IsDotName(data.cFileName)) entries.push_back(data);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return entries;
}

bool DeleteOneFile(const std::wstring& path) {
    return SafetyPolicy::ReachedDirectly(path) && DeleteFileW(path.c_str()) != FALSE;
}

FolderOps::Start FolderOps::CheckStart(const std::wstring& folder, std::wstring& canonical) const {
    const auto c = SafetyPolicy::Canonical(folder);
    if (!c || policy_.IsProtectedFolder(*c)) return Start::Refuse;
    canonical = *c;
    // Only the parents are tested for links here, since the folder being a link itself is the
    // LinkOnly case below.
    if (SafetyPolicy::PassesThroughLink(ParentFolder(canonical))) return Start::Refuse;
    const DWORD attributes = GetFileAttributesW(canonical.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Start::Refuse;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Start::LinkOnly;
    // Reached some other way than its own path says (a link the attributes do not show): not entered.
    return SafetyPolicy::ReachedDirectly(canonical) ? Start::Walk : Start::Refuse;
}

// A link as the starting folder is left untouched, because listing it would list the target's
// files.
void FolderOps::DeleteFilesInFolder(const std::wstring& folder) const {
    std::wstring canonical;
    if (CheckStart(folder, canonical) == Start::Walk) DeleteFilesIn(canonical);
}

void FolderOps::RemoveFolderTree(const std::wstring& folder, bool deleteFiles) const {
    std::wstring canonical;
    switch (CheckStart(folder, canonical)) {
    case Start::Walk: RemoveTree(canonical, deleteFiles); break;
    case Start::LinkOnly:
        // On a junction or folder link RemoveDirectoryW takes away the link and leaves the
        // target's contents.
        if (deleteFiles) RemoveDirectoryW(canonical.c_str());
        break;
    case Start::Refuse: break;
    }
}

void FolderOps::DeleteFolderTree(const std::wstring& folder) const {
    std::wstring canonical;
    switch (CheckStart(folder, canonical)) {
    case Start::Walk: DeleteTree(canonical); break;
    case Start::LinkOnly: RemoveDirectoryW(canonical.c_str()); break;
    case Start::Refuse: break;
    }
}

void FolderOps::DeleteFilesIn(const std::wstring& folder) const {
    if (policy_.IsProtectedFolder(folder)) return;
    ForEachEntry(folder, [&](const WIN32_FIND_DATAW& d) {
        if (!IsFolder(d)) DeleteOneFile(folder + L"\\" + d.cFileName);
    });
}

void FolderOps::RemoveTree(const std::wstring& folder, bool deleteFiles) const {
    // Repeated for each level, as a protected folder can lie below a start that is not protected.
    if (policy_.IsProtectedFolder(folder)) return;
    if (deleteFiles) DeleteFilesIn(folder);
    ForEachEntry(folder, [&](const WIN32_FIND_DATAW& d) {
        if (!IsFolder(d) || d.cFileName[0] == L'.' || (d.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)))
            return;
        const std::wstring child = folder + L"\\" + d.cFileName;
        if (IsLink(d)) {
            // The link goes with everything else, but never what it points to; without
            // deleteFiles only emptied folders go, and a link is none.
            if (deleteFiles) RemoveDirectoryW(child.c_str());
            return;
        }
        RemoveTree(child, deleteFiles);
    });
    // Fails on a folder that still holds something, which is what keeps skipped entries: with a
    // hidden folder C in A\B, B stays and so does A.
    RemoveDirectoryW(folder.c_str());
}

void FolderOps::DeleteTree(const std::wstring& folder) const {
    if (policy_.IsProtectedFolder(folder)) return;
    ForEachEntry(folder, [&](const WIN32_FIND_DATAW& d) {
        const std::wstring child = folder + L"\\" + d.cFileName;
        if (!IsFolder(d)) DeleteOneFile(child);
        else if (IsLink(d)) RemoveDirectoryW(child.c_str());
        else DeleteTree(child);
    });
    RemoveDirectoryW(folder.c_str());
}

}  // namespace vortaq::uninstall
