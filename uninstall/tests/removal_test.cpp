// Package removal against the real registry and drive of the test prefix: packages installed
// as the installer leaves them, removed one and then the rest.
#include <gtest/gtest.h>

#include "package_removal.h"
#include "portable/names.h"
#include "test_support.h"
#include "win_text.h"

using namespace vortaq::uninstall;
using namespace vortaq::uninstall::testing;

namespace {

std::vector<std::wstring> Texts(const std::vector<PackageItem>& items) {
    std::vector<std::wstring> texts;
    for (const auto& i : items) texts.push_back(i.Text());
    return texts;
}

size_t IndexOf(const std::vector<PackageItem>& items, const std::wstring& name) {
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].name == name) return i;
    ADD_FAILURE() << "no package named " << std::string(name.begin(), name.end());
    return 0;
}

// Removes the packages of the given names, all ticked at once, as the OK button does.
void RemoveTicked(const PackageRemoval& removal, const std::vector<std::wstring>& names,
                  RecordingProgress* progress = nullptr) {
    const auto items = removal.LoadPackages();
    std::vector<bool> ticked(items.size());
    for (const auto& n : names) ticked[IndexOf(items, n)] = true;
    for (size_t i = 0; i < items.size(); ++i)
        if (ticked[i]) removal.RemovePackage(items, ticked, i, progress);
}

class RemovalTest : public ::testing::Test {
protected:
    RemovalTest() : policy(SafetyPolicy::FromSystem()), removal(prefix.Name(), policy) {}
    ~RemovalTest() override { RemoveTree(startMenuBase); }

    std::wstring StartMenu(const std::wstring& name) { return startMenuBase + L"\\" + name; }

    Sandbox box{L"removal"};
    RegistryPrefix prefix{L"Rm"};
    SafetyPolicy policy;
    PackageRemoval removal;
    std::wstring startMenuBase = CommonPrograms() + L"\\" + prefix.Name();
};

}  // namespace

// Three packages with a shared file, a shared run-time library and Start-menu folders: the
// first removal keeps what the others still log, the last one takes everything it logged.
TEST_F(RemovalTest, RemoveOneThenTheRest) {
    const std::wstring shared = box.Path(L"Common\\common.dll");
    const std::wstring runtime = box.Path(L"Common\\MSVBVM60.DLL");
    FakePackage dio{L"p1", L"USB-DIO-32", box.Path(L"DIO"),
                    {box.Path(L"DIO\\bin\\dio.dll"), box.Path(L"DIO\\doc\\readme.txt"), shared, runtime},
                    {}, StartMenu(L"USB-DIO-32")};
    FakePackage aio{L"p2", L"analog IO", box.Path(L"AIO"), {box.Path(L"AIO\\aio.dll"), shared}, {},
                    StartMenu(L"Analog")};
    FakePackage ctr{L"p3", L"Counter", box.Path(L"CTR"), {box.Path(L"CTR\\ctr.dll"), runtime}, {}, L""};
    for (const auto* p : {&dio, &aio, &ctr}) InstallPackage(prefix, *p);
    prefix.WriteUninstallEntry();

    std::vector<std::wstring> valueNames;
    const auto items = removal.LoadPackages(&valueNames);
    EXPECT_EQ(Texts(items), (std::vector<std::wstring>{L"analog IO, " + aio.folder, L"Counter, " + ctr.folder,
                                                       L"USB-DIO-32, " + dio.folder}));
    EXPECT_EQ(valueNames.size(), 3u);

    RecordingProgress progress;
    RemoveTicked(removal, {L"USB-DIO-32"}, &progress);
    // dio.dll, readme.txt and the log: the shared file stays for "analog IO", the run-time never goes.
    EXPECT_EQ(progress.maximum, 3);
    EXPECT_EQ(progress.position, 3);
    EXPECT_EQ(progress.resets, 1);
    EXPECT_FALSE(Exists(dio.folder));  // its emptied folders went with it
    EXPECT_FALSE(Exists(dio.startMenu));
    EXPECT_TRUE(Exists(shared));
    EXPECT_TRUE(Exists(runtime));
    EXPECT_TRUE(Exists(aio.startMenu + L"\\Manuals\\Manual.lnk"));
    EXPECT_EQ(Values(prefix.PackagesKey()),
              (std::map<std::wstring, std::wstring>{{L"p2", L"analog IO," + aio.folder}, {L"p3", L"Counter," + ctr.folder}}));
    EXPECT_EQ(Values(prefix.UninstallKey()).size(), 3u);  // packages are left: the entry stays

    RemoveTicked(removal, {L"analog IO", L"Counter"});
    EXPECT_FALSE(Exists(aio.folder));
    EXPECT_FALSE(Exists(ctr.folder));
    EXPECT_FALSE(Exists(aio.startMenu));
    EXPECT_FALSE(Exists(shared));  // nobody logs it any more
    EXPECT_TRUE(Exists(runtime));
    EXPECT_TRUE(Values(prefix.PackagesKey()).empty());
    EXPECT_TRUE(KeyExists(prefix.PackagesKey()));

    EXPECT_TRUE(removal.LoadPackages().empty());
    // With no package left the Add/Remove-Programs values go; the key and its other values stay.
    EXPECT_EQ(Values(prefix.UninstallKey()), (std::map<std::wstring, std::wstring>{{L"Publisher", prefix.Name()}}));
}

TEST_F(RemovalTest, UnloggedFilesKeepTheirFoldersAndOnlyEmptiedFoldersGo) {
    FakePackage p{L"v", L"Pkg", box.Path(L"Pkg"), {box.Path(L"Pkg\\a\\one.dll"), box.Path(L"Pkg\\b\\two.dll")}, {}, L""};
    InstallPackage(prefix, p);
    WriteFileAt(box.Path(L"Pkg\\b\\user-data.txt"));
    MakeDirs(box.Path(L"Pkg\\c\\d"));
    MakeDirs(box.Path(L"Pkg\\hidden\\e"));
    SetFileAttributesW(box.Path(L"Pkg\\hidden").c_str(), FILE_ATTRIBUTE_HIDDEN);
    RemoveTicked(removal, {L"Pkg"});
    EXPECT_FALSE(Exists(box.Path(L"Pkg\\a")));
    EXPECT_FALSE(Exists(box.Path(L"Pkg\\c")));
    EXPECT_FALSE(Exists(box.Path(L"Pkg\\b\\two.dll")));
    EXPECT_TRUE(Exists(box.Path(L"Pkg\\b\\user-data.txt")));
    EXPECT_TRUE(Exists(box.Path(L"Pkg\\hidden\\e")));  // hidden folders are not visited
    EXPECT_FALSE(Exists(box.Path(L"Pkg\\FileLog.ini")));
}

// Two records whose data differ only in letter case make one list item; removing it deletes
// only the record that matches it exactly.
TEST_F(RemovalTest, RecordsDifferingInCaseMakeOneItem) {
    const std::wstring folder = box.Path(L"Case");
    MakeDirs(folder);
    SetString(prefix.PackagesKey(), L"first", L"Pkg," + folder);
    SetString(prefix.PackagesKey(), L"second", L"PKG," + AsciiUpper(folder));
    const auto items = removal.LoadPackages();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, L"Pkg");
    RemoveTicked(removal, {L"Pkg"});
    EXPECT_EQ(Values(prefix.PackagesKey()),
              (std::map<std::wstring, std::wstring>{{L"second", L"PKG," + AsciiUpper(folder)}}));
}

// A record without a comma is a package with no name whose folder is the whole record; it is
// listed, and removing it removes the record.
TEST_F(RemovalTest, RecordWithoutCommaIsRemoved) {
    const std::wstring folder = box.Path(L"NoComma");
    SetString(prefix.PackagesKey(), L"odd", folder);
    WriteFileAt(folder + L"\\tool.exe");
    AppendLogLines(folder + L"\\FileLog.ini", prefix.Name() + L" File Log - ", {"F1=" + std::string(folder.begin(), folder.end()) + "\\tool.exe,1"});
    const auto items = removal.LoadPackages();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Text(), L", " + folder);
    RemoveTicked(removal, {L""});
    EXPECT_TRUE(Values(prefix.PackagesKey()).empty());
    EXPECT_FALSE(Exists(folder));
}

TEST_F(RemovalTest, ValuesThatAreNotStringsAreSkipped) {
    SetDword(prefix.PackagesKey(), L"count", 3);
    SetString(prefix.PackagesKey(), L"expand", L"Exp," + box.Path(L"Exp"), REG_EXPAND_SZ);
    SetString(prefix.PackagesKey(), L"plain", L"Plain," + box.Path(L"Plain"));
    const auto items = removal.LoadPackages();
    EXPECT_EQ(Texts(items), (std::vector<std::wstring>{L"Exp, " + box.Path(L"Exp"), L"Plain, " + box.Path(L"Plain")}));
    RemoveTicked(removal, {L"Exp", L"Plain"});
    EXPECT_EQ(Values(prefix.PackagesKey()), (std::map<std::wstring, std::wstring>{{L"count", L"<type 4>"}}));
}

TEST_F(RemovalTest, MissingLogStillRemovesEmptyFoldersAndTheRecord) {
    MakeDirs(box.Path(L"NoLog\\sub\\deeper"));
    SetString(prefix.PackagesKey(), L"v", L"NoLog," + box.Path(L"NoLog"));
    RemoveTicked(removal, {L"NoLog"});
    EXPECT_FALSE(Exists(box.Path(L"NoLog")));
    EXPECT_TRUE(Values(prefix.PackagesKey()).empty());
}

TEST_F(RemovalTest, NoPackageAtStartClearsTheUninstallEntryAtOnce) {
    prefix.WriteUninstallEntry();
    EXPECT_TRUE(removal.LoadPackages().empty());
    EXPECT_EQ(Values(prefix.UninstallKey()).count(L"DisplayName"), 0u);
    EXPECT_EQ(Values(prefix.UninstallKey()).count(L"UninstallString"), 0u);
    EXPECT_FALSE(KeyExists(prefix.PackagesKey()));  // never created
}

// Which logged files a removal deletes, with other packages installed beside it.
TEST_F(RemovalTest, DeletionListKeepsWhatPackagesStayingInstalledLog) {
    const std::wstring shared = box.Path(L"Shared\\x.dll");
    const std::wstring twice = box.Path(L"Shared\\twice.dll");
    const std::wstring fromTicked = box.Path(L"Shared\\ticked.dll");
    FakePackage gone{L"a", L"Gone", box.Path(L"Gone"), {box.Path(L"Gone\\own.dll"), shared, twice, twice, fromTicked}, {}, L""};
    // Staying installed: another name, and the same name in another folder.
    FakePackage other{L"b", L"Other", box.Path(L"Other"), {shared}, {}, L""};
    FakePackage sameName{L"c", L"Gone", box.Path(L"Gone2"), {twice}, {}, L""};
    FakePackage alsoTicked{L"d", L"Also", box.Path(L"Also"), {fromTicked}, {}, L""};
    for (const auto* p : {&gone, &other, &sameName, &alsoTicked}) InstallPackage(prefix, *p);
    const auto items = removal.LoadPackages();
    std::vector<bool> ticked(items.size());
    size_t index = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].folder == gone.folder) index = i;
        ticked[i] = items[i].folder == gone.folder || items[i].folder == alsoTicked.folder;
    }
    const auto list = removal.DeletionList(items, ticked, index);
    EXPECT_EQ(list, (std::vector<std::wstring>{box.Path(L"Gone\\own.dll"), fromTicked, box.Path(L"Gone\\FileLog.ini")}));
}

TEST_F(RemovalTest, DeletionListPathRules) {
    const std::wstring folder = box.Path(L"Rules");
    const std::string f(folder.begin(), folder.end());
    SetString(prefix.PackagesKey(), L"v", L"Rules," + folder);
    AppendLogLines(folder + L"\\FileLog.ini", prefix.Name() + L" file log - rules",  // section names match in any case
                   {"A=" + f + "\\a.dll,1",
                    "B=" + f + "\\no-comma.dll",           // no comma: no path
                    "just a line",                           // no '=': no path
                    "C=" + f + "\\lib\\msvbvm50.dll,1",      // the shared run-time
                    "D=" + f + "\\x\\MsVbVm60.DLL,1",
                    "a=" + f + "\\duplicate-key.dll,1",      // a key met twice: its first value, twice
                    "E = " + f + "\\spaced.dll , 1",
                    "F=" + f + "\\b.dll,1"});
    const auto items = removal.LoadPackages();
    const auto list = removal.DeletionList(items, {true}, 0);
    EXPECT_EQ(list, (std::vector<std::wstring>{folder + L"\\a.dll", folder + L"\\a.dll", folder + L"\\spaced.dll",
                                               folder + L"\\b.dll", folder + L"\\FileLog.ini"}));
}

// Two packages in one folder share one install log: it stays until the last of them goes.
TEST_F(RemovalTest, SharedLogStaysForThePackageLeft) {
    FakePackage one{L"1", L"One", box.Path(L"Both"), {box.Path(L"Both\\one.dll")}, {}, L""};
    FakePackage two{L"2", L"Two", box.Path(L"Both"), {box.Path(L"Both\\two.dll")}, {}, L""};
    InstallPackage(prefix, one);
    InstallPackage(prefix, two);
    RemoveTicked(removal, {L"One"});
    EXPECT_FALSE(Exists(box.Path(L"Both\\one.dll")));
    EXPECT_TRUE(Exists(box.Path(L"Both\\FileLog.ini")));
    RemoveTicked(removal, {L"Two"});
    EXPECT_FALSE(Exists(box.Path(L"Both")));
}

// A log that exists but cannot be read stops the removal before anything is deleted.
TEST_F(RemovalTest, UnreadableLogStopsTheRemoval) {
    FakePackage gone{L"a", L"Gone", box.Path(L"Gone"), {box.Path(L"Gone\\own.dll")}, {}, L""};
    FakePackage locked{L"b", L"Locked", box.Path(L"Locked"), {box.Path(L"Locked\\own.dll")}, {}, L""};
    InstallPackage(prefix, gone);
    InstallPackage(prefix, locked);
    LockedFile hold(box.Path(L"Locked\\FileLog.ini"));
    ASSERT_TRUE(hold.Held());
    EXPECT_THROW(RemoveTicked(removal, {L"Gone"}), UninstallError);
    EXPECT_TRUE(Exists(box.Path(L"Gone\\own.dll")));
    EXPECT_EQ(Values(prefix.PackagesKey()).size(), 2u);
}
