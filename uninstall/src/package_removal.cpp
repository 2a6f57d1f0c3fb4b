/*
 * Turns the installer's registry records into a package list and removes one package at a time.
 * LoadPackages supplies the items that DeletionList and RemovePackage address by index, with the
 * ticked flags running parallel to them, so the list must not be reordered while its indexes are
 * in use. RemovePackage takes what it needs from the install log before the files go, because the
 * log can be among them; the folder, the record and the Start-menu folder follow. Packages and
 * logs are not cached, so each load or removal reads them again.
 */
#include "package_removal.h"

#include <windows.h>

#include <algorithm>

#include "ini_file.h"
#include "portable/names.h"
#include "registry.h"
#include "win_text.h"

namespace vortaq::uninstall {

// The folder is made canonical first, so C:/Abc/ and C:\Abc give the same log path and
// DeletionList can recognise a shared log by comparing text.
std::wstring LogPathOf(const std::wstring& folder) {
    const auto canonical = SafetyPolicy::Canonical(folder);
    return canonical ? WithSeparator(*canonical) + L"FileLog.ini" : std::wstring();
}

// The policy is kept as a reference, so it must outlive this object.
PackageRemoval::PackageRemoval(std::wstring prefix, const SafetyPolicy& policy)
    : prefix_(std::move(prefix)), policy_(policy), folders_(policy) {}

std::wstring PackageRemoval::InstalledPackagesKey() const { return L"\\SOFTWARE\\" + prefix_ + L"\\Installed Packages"; }

std::wstring PackageRemoval::UninstallKey() const {
    return L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + prefix_ + L" Data Acquisition";
}

std::wstring PackageRemoval::LogSection(const std::wstring& name) const { return prefix_ + L" File Log - " + name; }

std::vector<PackageItem> PackageRemoval::LoadPackages(std::vector<std::wstring>* valueNames) const {
    std::vector<PackageItem> items;
    std::vector<std::wstring> names;
    if (RegistryKey key = RegistryKey::OpenMachine32(InstalledPackagesKey())) {
        names = key.ValueNames();
        for (const auto& valueName : names) {
            const auto data = key.ReadString(valueName);
            if (!data) continue;  // not a string: no package record
            const PackageRecord record = SplitPackageRecord(*data);
            PackageItem item{record.name, record.folder};
            const bool listed = std::any_of(items.begin(), items.end(),
                                            [&](const PackageItem& i) { return SameText(i.Text(), item.Text()); });
            if (!listed) items.push_back(std::move(item));
        }
    }
    std::stable_sort(items.begin(), items.end(), [](const PackageItem& a, const PackageItem& b) {
        return CompareTextForSort(a.Text(), b.Text()) < 0;
    });
    // An absent package key also ends here with no items. The two values go, but the Uninstall key
    // itself stays.
    if (items.empty()) {
        if (RegistryKey key = RegistryKey::OpenMachine32(UninstallKey())) {
            key.DeleteValue(L"DisplayName");
            key.DeleteValue(L"UninstallString");
        }
    }
    // The names include values skipped above as non-strings or repeats, so this list can be longer
    // than the items and does not run parallel to them.
    if (valueNames) *valueNames = std::move(names);
    return items;
}

std::vector<std::wstring> PackageRemoval::LoggedPaths(const std::wstring& logPath, const std::wstring& name) const {
    std::vector<std::wstring> paths;
    if (logPath.empty()) return paths;
    const IniFile log = IniFile::Load(logPath);
    const std::wstring section = LogSection(name);
    for (const auto& key : log.SectionKeys(section)) {
        // The value is the file's path, a comma and text of the installer's own; a value
        // without a comma names no file.
        const std::wstring value = log.ReadString(section, key);
        const size_t comma = value.find(L',');
        if (comma == std::wstring::npos) continue;
        // In C:\Abc\a.dll,x the comma is at 12, so the first 12 characters are the path. The
        // canonical form lets paths from different logs match whichever separators they were
        // written with.
        if (auto path = SafetyPolicy::Canonical(std::wstring_view(value).substr(0, comma))) paths.push_back(*path);
    }
    return paths;
}

std::vector<std::wstring> PackageRemoval::DeletionList(const std::vector<PackageItem>& items,
                                                       const std::vector<bool>& ticked, size_t index) const {
    const PackageItem& package = items[index];
    const std::wstring logPath = LogPathOf(package.folder);
    std::vector<std::wstring> list = LoggedPaths(logPath, package.name);

    // Files that a package staying installed logs too are kept, and so is a log that such a
    // package shares.
    bool logShared = false;
    for (size_t i = 0; i < items.size(); ++i) {
        // With three packages, index 0, and 0 and 1 ticked, just package 2 can take paths off the
        // list.
        if (i == index || ticked[i]) continue;
        const std::wstring otherLog = LogPathOf(items[i].folder);
        // Packages without a usable folder have an empty log path, which must not count as a
        // shared log.
        if (!otherLog.empty() && SameText(otherLog, logPath)) logShared = true;
        for (const auto& kept : LoggedPaths(otherLog, items[i].name))
            list.erase(std::remove_if(list.begin(), list.end(), [&](const std::wstring& p) { return SameText(p, kept); }),
                       list.end());
    }
    if (!logPath.empty() && !logShared) list.push_back(logPath);

    // A shared system run-time library is never deleted.
    list.erase(std::remove_if(list.begin(), list.end(), [](const std::wstring& p) { return ContainsText(p, L"MSVBVM"); }),
               list.end());
    return list;
}

void PackageRemoval::RemovePackage(const std::vector<PackageItem>& items, const std::vector<bool>& ticked, size_t index,
                                   ProgressSink* progress) const {
    const PackageItem& package = items[index];
    if (progress) progress->SetToMinimum();

    const std::wstring logPath = LogPathOf(package.folder);
    std::wstring startMenu;
    // Read now, because the loop below deletes the log unless a staying package shares it.
    if (!logPath.empty()) startMenu = IniFile::Load(logPath).ReadString(L"START", LogSection(package.name));

    // The whole list is built before the first deletion, so an unreadable log raises its error
    // while everything is still in place, and the progress maximum is known.
    const std::vector<std::wstring> files = DeletionList(items, ticked, index);
    if (progress) progress->SetMaximum(static_cast<int>(files.size()));
    for (const auto& file : files) {
        DeleteOneFile(file);
        if (progress) progress->StepIt();
    }

    // An empty or unusable folder removes nothing: it must never stand for a drive root.
    if (auto folder = SafetyPolicy::Canonical(package.folder)) folders_.RemoveFolderTree(*folder, false);

    DeletePackageRecord(package.name, package.folder);

    if (!startMenu.empty()) {
        // This path is text from the log, so it is acted on only when it lies strictly below a
        // Start-menu root; the root itself does not qualify.
        const auto folder = SafetyPolicy::Canonical(startMenu);
        if (folder && policy_.IsInsideStartMenu(*folder)) folders_.RemoveFolderTree(*folder, true);
    }
}

void PackageRemoval::DeletePackageRecord(const std::wstring& name, const std::wstring& folder) const {
    RegistryKey key = RegistryKey::OpenMachine32(InstalledPackagesKey());
    if (!key) return;
    // ValueNames returns a finished list, so deleting a value does not shift the ones still to be
    // visited.
    for (const auto& valueName : key.ValueNames()) {
        const auto data = key.ReadString(valueName);
        if (!data) continue;
        const PackageRecord record = SplitPackageRecord(*data);
        if (record.name == name && record.folder == folder) key.DeleteValue(valueName);
    }
}

}  // namespace vortaq::uninstall
