/*
 * Wraps one registry handle that has a single owner: moving hands it over and empties the source,
 * and the destructor closes it. An object without a handle is valid, and its methods then return
 * nothing or false, so a failed open needs no special handling before a call.
 */
#include "registry.h"

namespace vortaq::uninstall {

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
    if (this != &other) {
        // The handle held so far is closed before it is overwritten, or it would leak; the
        // self-assignment test keeps this from closing the very key being moved.
        if (key_) RegCloseKey(key_);
        key_ = other.key_;
        other.key_ = nullptr;
    }
    return *this;
}

RegistryKey::~RegistryKey() {
    if (key_) RegCloseKey(key_);
}

RegistryKey RegistryKey::OpenMachine32(const std::wstring& path) {
    // RegOpenKeyExW does not accept a leading backslash, and InstalledPackagesKey supplies one.
    std::wstring relative = path;
    while (!relative.empty() && relative.front() == L'\\') relative.erase(0, 1);
    HKEY key = nullptr;
    // Write access is requested even for reading, so an account without it gets an empty key.
    const REGSAM access = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, relative.c_str(), 0, access, &key) != ERROR_SUCCESS) return RegistryKey();
    return RegistryKey(key);
}

std::vector<std::wstring> RegistryKey::ValueNames() const {
    std::vector<std::wstring> names;
    if (!key_) return names;
    DWORD count = 0, longest = 0;
    if (RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr,
                         nullptr) != ERROR_SUCCESS)
        return names;
    // The reported longest name excludes the terminating NUL, so a longest name of 11 needs 12
    // characters.
    std::wstring buffer(longest + 1, L'\0');
    for (DWORD i = 0; i < count; ++i) {
        // The call overwrites length with the name's size, so it is set to the full buffer again
        // for each value.
        DWORD length = static_cast<DWORD>(buffer.size());
        LONG r = RegEnumValueW(key_, i, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
        // A longer name may have been added since the query. The buffer grows and the same index
        // is tried once more; a name that still fails is left out.
        if (r == ERROR_MORE_DATA) {
            buffer.assign(buffer.size() * 2 + 256, L'\0');
            length = static_cast<DWORD>(buffer.size());
            r = RegEnumValueW(key_, i, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
        }
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r == ERROR_SUCCESS) names.emplace_back(buffer.data(), length);
    }
    return names;
}

std::optional<std::wstring> RegistryKey::ReadString(const std::wstring& name) const {
    if (!key_) return std::nullopt;
    DWORD type = 0, size = 0;
    LONG r = RegQueryValueExW(key_, name.c_str(), nullptr, &type, nullptr, &size);
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    std::wstring data;
    // The value can grow between the size query and the read, so a read that reports
    // ERROR_MORE_DATA is repeated with the new size, up to four tries in all.
    for (int tries = 0; tries < 4; ++tries) {
        // Sizes are in bytes: 8 bytes give 4 characters plus one spare.
        data.assign(size / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        r = RegQueryValueExW(key_, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got);
        if (r == ERROR_MORE_DATA) {
            size = got;
            continue;
        }
        if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
        data.resize(got / sizeof(wchar_t));
        // The stored data may or may not carry its terminating NUL; the text ends at the first one.
        const size_t nul = data.find(L'\0');
        if (nul != std::wstring::npos) data.resize(nul);
        return data;
    }
    return std::nullopt;
}

bool RegistryKey::DeleteValue(const std::wstring& name) const {
    return key_ && RegDeleteValueW(key_, name.c_str()) == ERROR_SUCCESS;
}

}  // namespace vortaq::uninstall
