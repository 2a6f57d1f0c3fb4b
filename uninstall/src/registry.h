// The registry as the uninstaller uses it: keys under HKEY_LOCAL_MACHINE in the 32-bit view,
// opened for reading and writing and never created.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace vortaq::uninstall {

class RegistryKey {
public:
    RegistryKey() = default;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    RegistryKey(RegistryKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    RegistryKey& operator=(RegistryKey&& other) noexcept;
    ~RegistryKey();

    // Opens an existing key of HKEY_LOCAL_MACHINE, 32-bit view, for reading and writing. A
    // leading '\' (a path from the root) is allowed. An empty key when it cannot be opened.
    static RegistryKey OpenMachine32(const std::wstring& path);

    explicit operator bool() const { return key_ != nullptr; }

    // The names of all values, in the order the registry gives them.
    std::vector<std::wstring> ValueNames() const;
    // The data of a string value (REG_SZ or REG_EXPAND_SZ, not expanded); nullopt for a missing
    // value or a value of any other type.
    std::optional<std::wstring> ReadString(const std::wstring& name) const;
    // Best effort; false when it failed.
    bool DeleteValue(const std::wstring& name) const;

private:
    explicit RegistryKey(HKEY key) : key_(key) {}
    HKEY key_ = nullptr;
};

}  // namespace vortaq::uninstall
