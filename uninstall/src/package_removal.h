// Package removal: the packages that the installer recorded under the prefix, and the removal
// of one of them (its logged files, its emptied folders, its record, its Start-menu folder).
#pragma once

#include <string>
#include <vector>

#include "folders.h"
#include "progress.h"
#include "safety.h"

namespace vortaq::uninstall {

// One line of the package list: "Name, Folder".
struct PackageItem {
    std::wstring name;
    std::wstring folder;
    std::wstring Text() const { return name + L", " + folder; }
};

class PackageRemoval {
public:
    PackageRemoval(std::wstring prefix, const SafetyPolicy& policy);

    const std::wstring& Prefix() const { return prefix_; }
    // "\SOFTWARE\<Prefix>\Installed Packages"
    std::wstring InstalledPackagesKey() const;
    // "Software\Microsoft\Windows\CurrentVersion\Uninstall\<Prefix> Data Acquisition"
    std::wstring UninstallKey() const;
    // "<Prefix> File Log - <name>": the log section of a package and its key in "START".
    std::wstring LogSection(const std::wstring& name) const;

    // The recorded packages, one item per text regardless of case (the first value read),
    // sorted regardless of case. Values that are not strings are skipped. valueNames receives
    // the key's value names. With no package left, the Add/Remove-Programs values go.
    std::vector<PackageItem> LoadPackages(std::vector<std::wstring>* valueNames = nullptr) const;

    // The files that removing items[index] deletes, in order, its install log last. ticked[i]
    // tells whether items[i] is being removed too; the files that any other package staying
    // installed logs are kept. Raises UninstallError when a log exists but cannot be read.
    std::vector<std::wstring> DeletionList(const std::vector<PackageItem>& items, const std::vector<bool>& ticked,
                                           size_t index) const;

    // Removes items[index]: its files, its emptied folders, its record, its Start-menu folder.
    void RemovePackage(const std::vector<PackageItem>& items, const std::vector<bool>& ticked, size_t index,
                       ProgressSink* progress) const;

    // Deletes every value of the package key whose record splits into exactly this name and
    // folder (case included).
    void DeletePackageRecord(const std::wstring& name, const std::wstring& folder) const;

    const FolderOps& Folders() const { return folders_; }

private:
    // The canonical paths logged in a package's section (invalid and empty ones left out).
    std::vector<std::wstring> LoggedPaths(const std::wstring& logPath, const std::wstring& name) const;

    std::wstring prefix_;
    const SafetyPolicy& policy_;
    FolderOps folders_;
};

// The install log of a package folder ("" when the folder is not a usable path).
std::wstring LogPathOf(const std::wstring& folder);

}  // namespace vortaq::uninstall
