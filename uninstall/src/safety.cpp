/*
 * Decides which folders the uninstaller may act on. Canonical gives each path one spelling, the
 * constructor stores the protected folders and Start-menu roots in that form, and the later tests
 * compare text against them, so their arguments should be canonical too. The link tests are the
 * part that asks the file system about the path as it is at that moment. MayWalk combines the
 * spelling, protection and link tests for a folder about to be walked.
 */
#include "safety.h"

#include <windows.h>
#include <shlobj.h>

#include "portable/names.h"
#include "win_text.h"

namespace vortaq::uninstall {

namespace {

bool IsLinkAttributes(DWORD attributes) {
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // look like a link.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

void AddCanonical(std::vector<std::wstring>& list, const std::wstring& raw) {
    if (raw.empty()) return;
    // Entries without a usable shape are dropped silently, so a folder this system lacks adds
    // nothing to the list.
    if (auto c = SafetyPolicy::Canonical(raw)) list.push_back(*c);
}

std::wstring FromBuffer(UINT (WINAPI *get)(LPWSTR, UINT)) {
    wchar_t buffer[MAX_PATH + 1] = {};
    const UINT n = get(buffer, MAX_PATH + 1);
    // These functions return the length on success but the required size when the buffer is too
    // small, so a result above MAX_PATH means that the buffer holds no usable path.
    return (n > 0 && n <= MAX_PATH) ? std::wstring(buffer, n) : std::wstring();
}

std::wstring ShellFolder(int csidl) {
    wchar_t buffer[MAX_PATH + 1] = {};
    return SUCCEEDED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer)) ? std::wstring(buffer)
                                                                                            : std::wstring();
}

std::wstring Environment(const wchar_t* name) {
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD n = GetEnvironmentVariableW(name, buffer, MAX_PATH + 1);
    return (n > 0 && n <= MAX_PATH) ? std::wstring(buffer, n) : std::wstring();
}

}  // namespace

SafetyPolicy::SafetyPolicy(std::vector<std::wstring> protectedFolders, std::vector<std::wstring> startMenuRoots) {
    for (const auto& f : protectedFolders) AddCanonical(protected_, f);
    for (const auto& f : startMenuRoots) AddCanonical(startMenu_, f);
}

SafetyPolicy SafetyPolicy::FromSystem() {
    std::vector<std::wstring> folders;
    // The two calls can differ under Terminal Services, where a user may have a private Windows
    // folder, so both are protected.
    for (const std::wstring& windows : {FromBuffer(GetSystemWindowsDirectoryW), FromBuffer(GetWindowsDirectoryW)}) {
        if (windows.empty()) continue;
        folders.push_back(windows);
        for (const wchar_t* sub : {L"\\System", L"\\System32", L"\\SysWOW64", L"\\Sysnative", L"\\System32\\drivers",
                                   L"\\SysWOW64\\drivers", L"\\inf"})
            folders.push_back(windows + sub);
    }
    folders.push_back(FromBuffer(GetSystemDirectoryW));
    folders.push_back(FromBuffer(GetSystemWow64DirectoryW));
    for (int csidl : {CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86, CSIDL_PROGRAM_FILES_COMMON, CSIDL_PROGRAM_FILES_COMMONX86})
        folders.push_back(ShellFolder(csidl));
    // A 32-bit process on 64-bit Windows sees the 32-bit folder under ProgramFiles; ProgramW6432
    // gives the 64-bit one. Duplicates among all these sources do no harm.
    for (const wchar_t* name : {L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432", L"CommonProgramFiles",
                                L"CommonProgramFiles(x86)", L"CommonProgramW6432"})
        folders.push_back(Environment(name));
    return SafetyPolicy(folders, {ShellFolder(CSIDL_COMMON_PROGRAMS), ShellFolder(CSIDL_PROGRAMS)});
}

std::optional<std::wstring> SafetyPolicy::Canonical(std::wstring_view raw) {
    // The shape is tested before resolving, because GetFullPathNameW would complete a relative
    // path from the current folder and fold ".." away, hiding both.
    if (!IsPlainAbsolutePath(raw)) return std::nullopt;
    const std::wstring input(raw);
    const DWORD needed = GetFullPathNameW(input.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return std::nullopt;
    std::wstring full(needed, L'\0');
    const DWORD n = GetFullPathNameW(input.c_str(), needed, full.data(), nullptr);
    if (n == 0 || n >= needed) return std::nullopt;
    full.resize(n);
    // A reserved device name turns into a device path here; anything but the plain shape goes.
    if (!IsPlainAbsolutePath(full)) return std::nullopt;
    while (full.size() > 3 && full.back() == L'\\') full.pop_back();
    return full;
}

bool IsInside(const std::wstring& path, const std::wstring& folder) {
    // The added separator keeps C:\AbcOld from counting as inside C:\Abc, and the strict length
    // test keeps a folder from being inside itself.
    const std::wstring base = WithSeparator(folder);
    return path.size() > base.size() && SameText(std::wstring_view(path).substr(0, base.size()), base);
}

std::wstring WithSeparator(const std::wstring& folder) {
    return (!folder.empty() && folder.back() == L'\\') ? folder : folder + L'\\';
}

std::wstring ParentFolder(const std::wstring& path) {
    if (IsDriveRoot(path)) return {};
    const size_t cut = path.find_last_of(L'\\');
    if (cut == std::wstring::npos) return {};
    // A cut at 2 is the root's own backslash, which must stay: C:\Abc gives C:\, while C:\Abc\x is
    // cut at 6 and gives C:\Abc. A root has no parent and gives an empty text.
    return cut <= 2 ? path.substr(0, 3) : path.substr(0, cut);
}

// Folders above a protected one count as protected too, since removing them would take it along.
// Folders below do not: with C:\Program Files listed, C:\Program Files\Abc may still be removed.
bool SafetyPolicy::IsProtectedFolder(const std::wstring& folder) const {
    if (IsDriveRoot(folder)) return true;
    for (const auto& p : protected_)
        if (SameText(folder, p) || IsInside(p, folder)) return true;
    return false;
}

bool SafetyPolicy::IsInsideStartMenu(const std::wstring& folder) const {
    for (const auto& root : startMenu_)
        if (IsInside(folder, root)) return true;
    return false;
}

// For C:\a\b this looks at C:\a and then at C:\a\b. A part that does not exist counts as no link.
bool SafetyPolicy::PassesThroughLink(const std::wstring& path) {
    // Every folder after the drive root, and the path itself.
    for (size_t at = path.find(L'\\', 3); ; at = path.find(L'\\', at + 1)) {
        const std::wstring part = path.substr(0, at);
        if (part.size() > 3 && IsLinkAttributes(GetFileAttributesW(part.c_str()))) return true;
        if (at == std::wstring::npos) return false;
    }
}

// Opens the path with links followed and compares where the handle ended up with the path asked
// for. A link or a substituted drive on the way makes them differ, and any failed call gives
// false.
bool SafetyPolicy::ReachedDirectly(const std::wstring& path) {
    // FILE_FLAG_BACKUP_SEMANTICS is what allows a folder to be opened, and the full sharing flags
    // avoid blocking other users of the file.
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    wchar_t final[MAX_PATH * 2] = {};
    const DWORD n = GetFinalPathNameByHandleW(h, final, MAX_PATH * 2, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(h);
    if (n == 0 || n >= MAX_PATH * 2) return false;
    std::wstring_view reached(final, n);
    if (reached.substr(0, 4) == L"\\\\?\\") reached.remove_prefix(4);
    wchar_t longPath[MAX_PATH * 2] = {};
    // Short 8.3 names are expanded first, because the final path has long names and would
    // otherwise differ without any link.
    const DWORD m = GetLongPathNameW(path.c_str(), longPath, MAX_PATH * 2);
    if (m == 0 || m >= MAX_PATH * 2) return false;
    return SameText(reached, std::wstring_view(longPath, m));
}

bool SafetyPolicy::MayWalk(const std::wstring& folder) const {
    const auto canonical = Canonical(folder);
    return canonical && *canonical == folder && !IsProtectedFolder(folder) && !PassesThroughLink(folder);
}

}  // namespace vortaq::uninstall
