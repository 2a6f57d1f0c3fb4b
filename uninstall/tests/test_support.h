// Helpers of the Windows tests: throw-away folders on drive C of the test prefix, registry
// prefixes of their own in HKEY_LOCAL_MACHINE (32-bit view), fake packages as the installer
// leaves them, and recorders for the spinner and the progress bar.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "progress.h"

namespace vortaq::uninstall::testing {

// A name that no other test, in this process or another, uses: tag, process id, counter.
std::wstring UniqueName(const std::wstring& tag);

bool Exists(const std::wstring& path);
bool IsDirectory(const std::wstring& path);
void MakeDirs(const std::wstring& path);
// Writes a file, making its folders first.
void WriteFileAt(const std::wstring& path, const std::string& bytes = "data");
// Deletes a tree without following links (the links themselves go where the system lets them).
void RemoveTree(const std::wstring& path);

// A folder C:\vortaq-uninstall-test-<unique>, deleted with everything in it at the end.
class Sandbox {
public:
    explicit Sandbox(const std::wstring& tag);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    const std::wstring& Root() const { return root_; }
    std::wstring Path(const std::wstring& relative) const { return root_ + L"\\" + relative; }

private:
    std::wstring root_;
};

// Registry, HKEY_LOCAL_MACHINE, 32-bit view.
void SetString(const std::wstring& key, const std::wstring& name, const std::wstring& data, DWORD type = REG_SZ);
void SetDword(const std::wstring& key, const std::wstring& name, DWORD data);
bool KeyExists(const std::wstring& key);
// name -> data of every value; values of other types show as "<type N>".
std::map<std::wstring, std::wstring> Values(const std::wstring& key);
void DeleteKeyTree(const std::wstring& key);

// A registry prefix of its own: "Software\<name>" and its Add/Remove-Programs key are deleted at the end.
class RegistryPrefix {
public:
    explicit RegistryPrefix(const std::wstring& tag);
    ~RegistryPrefix();
    RegistryPrefix(const RegistryPrefix&) = delete;
    RegistryPrefix& operator=(const RegistryPrefix&) = delete;
    const std::wstring& Name() const { return name_; }
    std::wstring PackagesKey() const { return L"Software\\" + name_ + L"\\Installed Packages"; }
    std::wstring InfKey() const { return L"Software\\" + name_ + L"\\INF"; }
    std::wstring UninstallKey() const {
        return L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + name_ + L" Data Acquisition";
    }
    // What the installer writes for Add/Remove Programs.
    void WriteUninstallEntry() const;

private:
    std::wstring name_;
};

// A package as the installer leaves it: its record, its files, its Start-menu folder and its
// install log (written through the system's profile functions, as an installer does).
struct FakePackage {
    std::wstring valueName;
    std::wstring name;
    std::wstring folder;
    std::vector<std::wstring> files;      // created and logged
    std::vector<std::wstring> logOnly;    // logged, not created (the caller makes them)
    std::wstring startMenu;               // created with a shortcut and a subfolder when not empty
};
void InstallPackage(const RegistryPrefix& prefix, const FakePackage& package);
// Appends raw lines to a package's log section.
void AppendLogLines(const std::wstring& logPath, const std::wstring& section, const std::vector<std::string>& lines);

// The Start Menu Programs folder of all users.
std::wstring CommonPrograms();

// Records the steps of the spinner and of the progress bar.
class RecordingStepper : public Stepper {
public:
    void Step(int32_t n) override { steps.push_back(n); }
    int32_t Group() const override { return 64; }
    int Count(int32_t n) const;
    std::vector<int32_t> steps;
};

class RecordingProgress : public ProgressSink {
public:
    void SetToMinimum() override { ++resets; position = 0; }
    void SetMaximum(int m) override { maximum = m; }
    void StepIt() override { ++position; }
    int resets = 0, maximum = -1, position = 0;
};

// Holds a file open so that nobody else can read it.
class LockedFile {
public:
    explicit LockedFile(const std::wstring& path);
    ~LockedFile();
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    bool Held() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

}  // namespace vortaq::uninstall::testing
