/*
 * Builds and tears down the surroundings the tests run in: folder trees on drive C, keys under
 * HKEY_LOCAL_MACHINE and packages made of both. UniqueName feeds the names of sandboxes and
 * registry prefixes, and their destructors delete what was made under them. InstallPackage
 * combines the file and registry helpers, so the code under test meets a record, a log and files
 * that agree with each other. Most helpers ignore failures, so a setup that went wrong shows up in
 * a test's later checks.
 */
#include "test_support.h"

#include <shlobj.h>

#include <atomic>

namespace vortaq::uninstall::testing {

namespace {

// Passed on every open, create and delete, so a 64-bit test program reaches the same keys as a
// 32-bit one.
constexpr REGSAM kView = KEY_WOW64_32KEY;

// Opens the key or creates it along with any missing parents; the caller closes the handle.
HKEY CreateKey(const std::wstring& key) {
    HKEY h = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | kView, nullptr, &h, nullptr);
    return h;
}

}  // namespace

// For tag Sf in process 12 the first name is Sf12x1. The x keeps the numbers apart: without it,
// process 12 with count 34 and process 123 with count 4 would both give 1234.
std::wstring UniqueName(const std::wstring& tag) {
    static std::atomic<int> counter{0};
    return tag + std::to_wstring(GetCurrentProcessId()) + L"x" + std::to_wstring(++counter);
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsDirectory(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    // The first test is needed because INVALID_FILE_ATTRIBUTES has every bit set, so a missing
    // path would pass the directory test.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

void MakeDirs(const std::wstring& path) {
    // Starts at index 3 to skip the "C:\" part. For C:\a\b the first hit is index 4, which creates
    // C:\a; the call after the loop creates C:\a\b. Folders that already exist just make the call
    // fail, which is ignored.
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    CreateDirectoryW(path.c_str(), nullptr);
}

// Replaces a file that is already there.
void WriteFileAt(const std::wstring& path, const std::string& bytes) {
    MakeDirs(path.substr(0, path.find_last_of(L'\\')));
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(f);
}

void RemoveTree(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return;
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
        // DeleteFileW refuses read-only files, so the attributes are reset first.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
        return;
    }
    // A link to a folder is not listed; RemoveDirectoryW below then takes the link and leaves its
    // target alone.
    if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW d;
        HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &d);
        if (find != INVALID_HANDLE_VALUE) {
            // Names are collected and the search closed before anything is deleted, since an open
            // search handle can keep the folder from being removed.
            std::vector<std::wstring> names;
            do {
                const std::wstring name = d.cFileName;
                if (name != L"." && name != L"..") names.push_back(name);
            } while (FindNextFileW(find, &d));
            FindClose(find);
            for (const auto& name : names) RemoveTree(path + L"\\" + name);
        }
    }
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryW(path.c_str());
}

// Each sandbox sits directly on drive C, so that test programs running side by side share no folder.
Sandbox::Sandbox(const std::wstring& tag) : root_(L"C:\\vortaq-uninstall-test-" + UniqueName(tag)) {
    // Process ids are reused, so an aborted earlier run may have left a folder of the same name.
    RemoveTree(root_);
    MakeDirs(root_);
}

Sandbox::~Sandbox() { RemoveTree(root_); }

void SetString(const std::wstring& key, const std::wstring& name, const std::wstring& data, DWORD type) {
    HKEY h = CreateKey(key);
    // The size is in bytes and counts the terminating null: "ab" is stored as (2 + 1) * 2 = 6
    // bytes.
    RegSetValueExW(h, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
}

void SetDword(const std::wstring& key, const std::wstring& name, DWORD data) {
    HKEY h = CreateKey(key);
    RegSetValueExW(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
    RegCloseKey(h);
}

bool KeyExists(const std::wstring& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | kView, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

// A key that cannot be opened gives an empty map, the same as a key without values; KeyExists
// tells the two apart.
std::map<std::wstring, std::wstring> Values(const std::wstring& key) {
    std::map<std::wstring, std::wstring> values;
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | kView, &h) != ERROR_SUCCESS) return values;
    for (DWORD i = 0;; ++i) {
        wchar_t name[1024];
        BYTE data[8192];
        // Set anew on each round because RegEnumValueW overwrites both lengths with the sizes it
        // found.
        DWORD nameLength = 1024, size = sizeof data, type = 0;
        if (RegEnumValueW(h, i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
        if (type == REG_SZ || type == REG_EXPAND_SZ)
            values[name] = std::wstring(reinterpret_cast<const wchar_t*>(data));
        else
            values[name] = L"<type " + std::to_wstring(type) + L">";
    }
    RegCloseKey(h);
    return values;
}

void DeleteKeyTree(const std::wstring& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS | kView, &h) == ERROR_SUCCESS) {
        // With a null subkey this empties the key but leaves the key itself, which RegDeleteKeyExW
        // then removes; that call fails on a key that still has subkeys.
        RegDeleteTreeW(h, nullptr);
        RegCloseKey(h);
    }
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), kView, 0);
}

RegistryPrefix::RegistryPrefix(const std::wstring& tag) : name_(UniqueName(tag)) {}

RegistryPrefix::~RegistryPrefix() {
    DeleteKeyTree(L"Software\\" + name_);
    DeleteKeyTree(UninstallKey());
}

void RegistryPrefix::WriteUninstallEntry() const {
    SetString(UninstallKey(), L"DisplayName", name_ + L" Data Acquisition Software");
    SetString(UninstallKey(), L"UninstallString", L"C:\\windows\\" + name_ + L"Uninstall.exe");
    SetString(UninstallKey(), L"Publisher", name_);
}

void InstallPackage(const RegistryPrefix& prefix, const FakePackage& p) {
    SetString(prefix.PackagesKey(), p.valueName, p.name + L"," + p.folder);
    MakeDirs(p.folder);
    const std::wstring log = p.folder + L"\\FileLog.ini";
    const std::wstring section = prefix.Name() + L" File Log - " + p.name;
    if (!p.startMenu.empty()) {
        WriteFileAt(p.startMenu + L"\\" + p.name + L".lnk", "shortcut");
        WriteFileAt(p.startMenu + L"\\Manuals\\Manual.lnk", "shortcut");
        WritePrivateProfileStringW(L"START", section.c_str(), p.startMenu.c_str(), log.c_str());
    }
    // Numbering runs on across both lists: two created files and one logged-only path become
    // File1, File2 and File3.
    int n = 0;
    for (const auto& file : p.files) WriteFileAt(file, "file of " + std::string(p.name.begin(), p.name.end()));
    for (const auto* list : {&p.files, &p.logOnly})
        for (const auto& file : *list) {
            const std::wstring key = L"File" + std::to_wstring(++n);
            WritePrivateProfileStringW(section.c_str(), key.c_str(), (file + L",1024,2001-01-01").c_str(), log.c_str());
        }
    WritePrivateProfileStringW(nullptr, nullptr, nullptr, log.c_str());  // flush
}

void AppendLogLines(const std::wstring& logPath, const std::wstring& section, const std::vector<std::string>& lines) {
    MakeDirs(logPath.substr(0, logPath.find_last_of(L'\\')));
    // The leading line break puts the section header on a line of its own even if the log does not
    // end with one.
    std::string text = "\r\n[" + std::string(section.begin(), section.end()) + "]\r\n";
    for (const auto& line : lines) text += line + "\r\n";
    // Append access alone makes each write land at the end of the file, without a seek.
    HANDLE f = CreateFileW(logPath.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
}

std::wstring CommonPrograms() {
    wchar_t buffer[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_COMMON_PROGRAMS, nullptr, SHGFP_TYPE_CURRENT, buffer);
    return buffer;
}

int RecordingStepper::Count(int32_t n) const {
    int count = 0;
    // The comparison adds 1 or 0: steps 1, 64, 1 give Count(1) = 2.
    for (auto s : steps) count += s == n;
    return count;
}

// Share mode 0 shuts out every other open until the destructor runs. A missing file is not
// created, and Held() then returns false.
LockedFile::LockedFile(const std::wstring& path)
    : handle_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr)) {}

LockedFile::~LockedFile() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

}  // namespace vortaq::uninstall::testing
