/*
 * Removes driver leftovers in two passes, both started by Run. The first works through the records
 * under the prefix's INF registry key: it uninstalls the OEM INF each one names, deletes the
 * record and then deletes the package folders. The second walks the Windows folder for files with
 * a driver extension, narrows them by name or, for INF files, by their first bytes, and deletes
 * what is left. The registry pass comes first and does not depend on the Windows folder, so it is
 * already done when Run throws because that folder is unusable.
 */
#include "driver_purge.h"

#include <windows.h>

#include <algorithm>

#include "registry.h"
#include "win_text.h"

namespace vortaq::uninstall {

namespace {

using SetupUninstallOemInfFn = BOOL(WINAPI*)(PCSTR, DWORD, PVOID);
using Wow64DisableFn = BOOL(WINAPI*)(PVOID*);

template <typename Fn>
Fn LookUp(const char* library, const char* function) {
    // The module is never freed, so the returned pointer stays valid for the life of the process.
    // A missing library and a missing function both give null.
    HMODULE module = static_cast<HMODULE>(LoadSystemLibrary(library));
    return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, function))) : nullptr;
}

// An OEM INF is named by its file name alone; anything with a folder or drive in it is not one.
bool IsPlainFileName(std::wstring_view name) {
    // "oem12.inf" passes, while "C:oem12.inf" and "..\\oem12.inf" fail on their separators. The
    // second condition turns away names made only of dots and spaces, such as "..".
    return !name.empty() && name.find_first_of(L"\\/:") == std::wstring_view::npos &&
           name.find_first_not_of(L". ") != std::wstring_view::npos;
}

}  // namespace

void* LoadSystemLibrary(const char* name) {
    // Only the system folder is searched, so a file of the same name beside the program is not
    // picked up.
    HMODULE module = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module && GetLastError() == ERROR_INVALID_PARAMETER) {
        // A system without the search flag: name the file in the system folder in full.
        char folder[MAX_PATH + 1] = {};
        const UINT n = GetSystemDirectoryA(folder, MAX_PATH + 1);
        if (n > 0 && n <= MAX_PATH) module = LoadLibraryA((std::string(folder, n) + "\\" + name).c_str());
    }
    return module;
}

// The setting holds for the calling thread only, so this has to run on the thread that later walks
// the Windows folder. Without it, a 32-bit process on 64-bit Windows is shown SysWOW64 in place of
// System32. Where the function does not exist, nothing happens.
void DisableFsRedirection() {
    if (auto disable = LookUp<Wow64DisableFn>("Kernel32.dll", "Wow64DisableWow64FsRedirection")) {
        PVOID previous = nullptr;  // redirection is never turned back on
        disable(&previous);
    }
}

std::wstring GetWindowsDir() {
    wchar_t buffer[MAX_PATH] = {};
    const UINT n = GetSystemWindowsDirectoryW(buffer, MAX_PATH);
    // When the buffer is too small, the call returns the size it needs, not a length, so a result
    // of MAX_PATH or more counts as failure and gives an empty string.
    return (n > 0 && n < MAX_PATH) ? std::wstring(buffer, n) : std::wstring();
}

OemInfUninstaller SystemOemInfUninstaller() {
    static SetupUninstallOemInfFn function = nullptr;
    // Only a successful lookup is kept; after a failure the next call tries again. The empty
    // function returned in that case is what UninstallOemInfs tests for before calling it.
    if (!function) function = LookUp<SetupUninstallOemInfFn>("SetupAPI.dll", "SetupUninstallOEMInfA");
    if (!function) return {};
    SetupUninstallOemInfFn f = function;
    // The result is dropped, so an INF that cannot be uninstalled does not stop the purge.
    return [f](const std::string& inf) { f(inf.c_str(), kSuoiForceDelete, nullptr); };
}

// Nothing is returned when the file cannot be opened or read, which is distinct from the empty
// string an empty file gives. A read may deliver less than asked, hence the loop: for a 50-byte
// file the first read brings 50, the next brings 0, and the result is cut to 50.
std::optional<std::string> ReadFileHead(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string head(80, '\0');
    DWORD total = 0;
    bool ok = true;
    while (total < head.size()) {
        DWORD got = 0;
        if (!ReadFile(file, head.data() + total, static_cast<DWORD>(head.size()) - total, &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        total += got;
    }
    CloseHandle(file);
    if (!ok) return std::nullopt;
    head.resize(total);
    return head;
}

DriverPurge::DriverPurge(std::wstring prefix, const SafetyPolicy& policy, DriverNameTable names,
                         OemInfUninstaller uninstaller)
    : prefix_(std::move(prefix)),
      upperPrefix_(AsciiUpper(prefix_)),
      policy_(policy),
      folders_(policy),
      names_(std::move(names)),
      uninstaller_(std::move(uninstaller)) {}

std::wstring DriverPurge::InfKey() const { return L"Software\\" + prefix_ + L"\\INF"; }

void DriverPurge::Run(const std::wstring& windowsDir, Stepper* spinner) const {
    UninstallOemInfs(spinner);
    const auto root = SafetyPolicy::Canonical(windowsDir);
    const DWORD attributes = root ? GetFileAttributesW(root->c_str()) : INVALID_FILE_ATTRIBUTES;
    // The null check has to stay first, since the later conditions dereference root. A drive root
    // is refused because the scan would then walk the whole drive.
    if (!root || IsDriveRoot(*root) || attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        SafetyPolicy::PassesThroughLink(*root))
        throw UninstallError(L"The Windows folder could not be found; the driver files were not searched for.");
    const auto candidates = ScanDriverCandidates(*root, spinner);
    // The full list is built before the first deletion, so each INF can still be read and its .pnf
    // still found while the choice is made.
    for (const auto& file : FilterDriverFiles(candidates, spinner)) {
        DeleteOneFile(file);
        StepOn(spinner, 1);
    }
}

void DriverPurge::UninstallOemInfs(Stepper* spinner) const {
    const OemInfUninstaller uninstall = uninstaller_ ? uninstaller_ : SystemOemInfUninstaller();
    const int32_t group = spinner ? spinner->Group() : 64;

    RegistryKey key = RegistryKey::OpenMachine32(InfKey());
    // The names are copied before any value is deleted, so the deletions below cannot disturb the
    // list, and index i means the same record in names and folders.
    const std::vector<std::wstring> names = key.ValueNames();
    std::vector<std::wstring> folders(names.size());  // "" where a record names no usable folder
    // Counts down from the last record to 0; the test comes before the decrement takes effect in
    // the body, so an empty list is skipped without wrapping.
    for (size_t i = names.size(); i-- > 0;) {
        const auto data = key.ReadString(names[i]);
        // A value that cannot be read as a string is left in the registry, and its folder is not
        // collected.
        if (data) {
            if (uninstall && IsPlainFileName(*data))
                if (auto inf = NarrowAnsiExact(*data)) uninstall(*inf);
            key.DeleteValue(names[i]);
            // The value's name is a file of the driver package; its folder goes with everything in it.
            if (auto file = SafetyPolicy::Canonical(names[i])) {
                const std::wstring folder = ParentFolder(*file);
                if (!folder.empty()) folders[i] = WithSeparator(folder);
            }
            if (!folders[i].empty()) {
                // Keeps each folder only once, under its lowest index. If records 0 and 2 share a
                // folder, record 2 stores it first; record 0 then stores it too and clears entry
                // 2. One search is enough because every earlier step has already removed its own
                // duplicate.
                auto later = std::find(folders.begin() + static_cast<std::ptrdiff_t>(i) + 1, folders.end(), folders[i]);
                if (later != folders.end()) later->clear();
            }
        }
        StepOn(spinner, group);
    }
    // Folders go only after all the records have been handled, so no package files vanish while
    // INFs are still being uninstalled.
    for (const auto& folder : folders)
        if (!folder.empty()) folders_.DeleteFolderTree(folder);
}

std::vector<std::wstring> DriverPurge::ScanDriverCandidates(const std::wstring& root, Stepper* spinner) const {
    std::vector<std::wstring> candidates;
    std::vector<std::wstring> stack;
    // Every path put on the stack ends in a separator, as this one does, so a file name can be
    // appended directly. The explicit stack keeps deep trees off the call stack, and the subfolder
    // found last is visited next.
    std::wstring current = WithSeparator(root);
    for (;;) {
        for (const auto& entry : ListFolder(current)) {
            const wchar_t first = entry.cFileName[0];
            // This applies to files and folders alike. It also drops "." and "..", which would
            // otherwise send the walk round in circles.
            if (first == L'.' || first == L'$' || first == L'{') continue;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                // A link to a folder is not entered: the walk stays inside the tree.
                if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                    stack.push_back(current + entry.cFileName + L"\\");
            } else if (DriverNameTable::IsCandidateExt(AsciiUpper(ExtractFileExt(entry.cFileName)))) {
                candidates.push_back(current + entry.cFileName);
            }
            StepOn(spinner, 1);
        }
        if (stack.empty()) return candidates;
        current = std::move(stack.back());
        stack.pop_back();
    }
}

std::vector<std::wstring> DriverPurge::FilterDriverFiles(const std::vector<std::wstring>& candidates,
                                                         Stepper* spinner) const {
    std::vector<std::wstring> chosen;
    for (size_t i = candidates.size(); i-- > 0;) {
        const std::wstring& path = candidates[i];
        const std::wstring ext = AsciiUpper(ExtractFileExt(path));
        const std::wstring name = AsciiUpper(ExtractFileName(path));
        if (ext == L".INF") {
            // An INF that cannot be read is not chosen; the purge goes on.
            const auto head = ReadFileHead(path);
            if (head && InfHeadNamesMakerInf(*head, names_.inf)) {
                chosen.push_back(path);
                // The extension is cut off by its length: "oem12.inf" loses four characters and
                // becomes "oem12.pnf". That is the precompiled copy Windows keeps of an INF, and
                // it is chosen along with its INF, without a check of its own contents.
                const std::wstring pnf = path.substr(0, path.size() - ext.size()) + L".pnf";
                const DWORD attributes = GetFileAttributesW(pnf.c_str());
                if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) chosen.push_back(pnf);
            }
        } else if (names_.ChoosesByName(ext, name, upperPrefix_)) {
            chosen.push_back(path);
        }
        StepOn(spinner, 1);
    }
    return chosen;
}

}  // namespace vortaq::uninstall
