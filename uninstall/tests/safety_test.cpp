// Hostile and broken input must not steer the uninstaller outside what it installed. A sandbox
// stands for the system: fake Windows, system and Program Files folders that the policy
// protects, a fake Start Menu Programs folder, and files "outside" that must all survive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "driver_purge.h"
#include "package_removal.h"
#include "test_support.h"
#include "win_text.h"

using namespace vortaq::uninstall;
using namespace vortaq::uninstall::testing;

namespace {

// Copies character by character, which suits the plain ASCII paths here; the result appears in
// failure messages only.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Files and empty folders that no removal and no purge may touch.
struct Survivors {
    // The folders hold nothing, so a removal that clears away empty folders would be caught taking
    // one of them.
    std::vector<std::wstring> files, folders;
    // WriteFileAt makes the parent folders itself, so the order of the two lists does not matter.
    void Lay() const {
        for (const auto& f : files) WriteFileAt(f, "precious");
        for (const auto& f : folders) MakeDirs(f);
    }
    // EXPECT rather than ASSERT, so one run names every lost path instead of stopping at the
    // first.
    void Check() const {
        for (const auto& f : files) EXPECT_TRUE(Exists(f)) << "lost " << Narrow(f);
        for (const auto& f : folders) EXPECT_TRUE(IsDirectory(f)) << "lost " << Narrow(f);
    }
};

// Ties a SafetyPolicy to folders under one sandbox root: the first list is what the policy
// protects, the second the Start Menu Programs folder. The constructor also lays the survivors, so
// they exist before a test removes anything.
class SandboxSystem {
public:
    explicit SandboxSystem(const std::wstring& root)
        : R(root),
          policy({R + L"\\FakeWin", R + L"\\FakeWin\\System32", R + L"\\FakeProgramFiles"},
                 {R + L"\\StartMenu\\Programs"}) {
        // Some names are near misses on purpose. ProgramsX only begins like Programs, root.lnk
        // lies directly in Programs, and Outside holds a VORTAQ.DLL, a file name that the purge
        // deletes when it finds it in the tree it walks.
        survivors.files = {R + L"\\Outside\\precious.txt",       R + L"\\Outside\\sub\\deep.txt",
                           R + L"\\Outside\\VORTAQ.DLL",         R + L"\\FakeWin\\win.ini",
                           R + L"\\FakeWin\\System32\\kernel.dll", R + L"\\FakeProgramFiles\\keep.txt",
                           R + L"\\StartMenu\\Programs\\Other\\other.lnk", R + L"\\StartMenu\\Programs\\root.lnk",
                           R + L"\\StartMenu\\ProgramsX\\y\\z.lnk"};
        survivors.folders = {R + L"\\FakeWin\\EmptySub", R + L"\\FakeWin\\System32\\EmptySub",
                             R + L"\\FakeProgramFiles\\EmptySub", R + L"\\EmptyAtTop"};
        survivors.Lay();
    }
    // Must stay declared before policy: members are initialised in declaration order, and the
    // initialiser of policy reads R.
    std::wstring R;
    SafetyPolicy policy;
    Survivors survivors;
};

// An empty folder at the root of drive C: a removal that took the drive root for a package
// folder would remove it.
class RootSentinel {
public:
    RootSentinel() : path_(L"C:\\" + UniqueName(L"vortaq-sentinel-")) { MakeDirs(path_); }
    // RemoveTree returns at once for a missing path, so a test that lost the sentinel still ends
    // normally.
    ~RootSentinel() { RemoveTree(path_); }
    const std::wstring& Path() const { return path_; }

private:
    std::wstring path_;
};

// Removes every recorded package with all of them ticked. The list is loaded once and kept, so
// index i keeps naming the same package while the records disappear from the registry.
void RemoveAll(const PackageRemoval& removal) {
    const auto items = removal.LoadPackages();
    const std::vector<bool> ticked(items.size(), true);
    for (size_t i = 0; i < items.size(); ++i) removal.RemovePackage(items, ticked, i, nullptr);
}

}  // namespace

TEST(Safety, CanonicalForms) {
    struct Case {
        const wchar_t* raw;
        const wchar_t* canonical;  // null: not usable
    };
    const Case cases[] = {
        {L"C:\\a\\b\\", L"C:\\a\\b"}, {L"c:/a//b", L"c:\\a\\b"}, {L"C:\\a\\b.", L"C:\\a\\b"}, {L"C:\\", L"C:\\"},
        {L"C:\\a\\CON", nullptr},     {L"C:\\a\\..\\b", nullptr}, {L"a\\b", nullptr},         {L"", nullptr},
        {L"\\\\?\\C:\\a", nullptr},   {L"\\\\srv\\share", nullptr},
    };
    for (const auto& c : cases) {
        const auto got = SafetyPolicy::Canonical(c.raw);
        // Compares whole optionals, so an unexpected empty result is reported as a mismatch and is
        // never dereferenced.
        if (c.canonical) EXPECT_EQ(got, std::optional<std::wstring>(c.canonical)) << Narrow(c.raw);
        else EXPECT_EQ(got, std::nullopt) << Narrow(c.raw);
    }
}

TEST(Safety, SystemPolicyProtectsTheSystemsFolders) {
    // Unlike the sandbox tests, this one asks about the real folders of the running system. It
    // only queries the policy and deletes nothing.
    const SafetyPolicy policy = SafetyPolicy::FromSystem();
    // The mixed upper and lower case is deliberate: the match must not depend on it.
    for (const wchar_t* folder :
         {L"C:\\", L"D:\\", L"C:\\windows", L"C:\\WINDOWS\\system32", L"C:\\windows\\syswow64", L"C:\\windows\\system",
          L"C:\\windows\\inf", L"C:\\windows\\system32\\drivers", L"C:\\Program Files", L"C:\\Program Files (x86)",
          L"C:\\Program Files\\Common Files"})
        EXPECT_TRUE(policy.IsProtectedFolder(folder)) << Narrow(folder);
    // Protection covers the listed folders themselves, not everything below them; otherwise a
    // package under Program Files could never be removed.
    for (const wchar_t* folder : {L"C:\\Program Files\\Maker", L"C:\\windows\\temp", L"C:\\Maker"})
        EXPECT_FALSE(policy.IsProtectedFolder(folder)) << Narrow(folder);
    const std::wstring programs = *SafetyPolicy::Canonical(CommonPrograms());
    EXPECT_TRUE(policy.IsInsideStartMenu(programs + L"\\Maker"));
    // The Programs folder is not inside itself, so a package that names it as its Start-menu
    // folder cannot have it deleted.
    EXPECT_FALSE(policy.IsInsideStartMenu(programs));
    // Adding "X\Maker" gives a path that starts with the same text but lies in a sibling folder; a
    // plain prefix comparison would accept it.
    EXPECT_FALSE(policy.IsInsideStartMenu(programs + L"X\\Maker"));
}

// The member order matters: sys needs the root of box, and removal needs the prefix name and the
// policy of sys. Destruction runs backwards, so the sandbox folder goes last.
class SafetyTest : public ::testing::Test {
protected:
    Sandbox box{L"safety"};
    SandboxSystem sys{box.Root()};
    const std::wstring& R = sys.R;
    RegistryPrefix prefix{L"Sf"};
    PackageRemoval removal{prefix.Name(), sys.policy};
};

TEST_F(SafetyTest, HostileInstallLogsAndStartMenuValues) {
    // With a root such as C:\vortaq-uninstall-test-safety12x1 this is
    // \vortaq-uninstall-test-safety12x1, ready to follow "\\localhost\C$" or to stand alone as a
    // path without a drive.
    const std::wstring d = R.substr(2);  // the sandbox without "C:"
    // Logged paths: relative, with "..", device, UNC, rooted without a drive, drive-relative,
    // wildcards, a stream; each one names a file outside the package folder.
    FakePackage bad{L"bad", L"Bad", R + L"\\Pkg", {R + L"\\Pkg\\own.dll"},
                    {L"..\\Outside\\precious.txt", R + L"\\Pkg\\..\\Outside\\precious.txt",
                     L"\\\\?\\" + R + L"\\Outside\\precious.txt", L"\\\\.\\" + R + L"\\Outside\\precious.txt",
                     L"\\\\localhost\\C$" + d + L"\\Outside\\precious.txt", L"Outside\\precious.txt",
                     L"C:precious.txt", R + L"\\Outside\\*.txt", R + L"\\Outside\\precious.txt:s",
                     d + L"\\Outside\\precious.txt", R + L"/Pkg/../Outside/sub/deep.txt",
                     R + L"\\Pkg\\...\\Outside\\precious.txt"},
                    L""};
    // Only own.dll is created; the hostile paths go into the log alone. The Start-menu field is
    // empty, so InstallPackage neither writes shortcuts nor a START entry, and the test can set a
    // hostile one itself.
    InstallPackage(prefix, bad);
    WritePrivateProfileStringW(L"START", (prefix.Name() + L" File Log - Bad").c_str(), (R + L"\\Outside").c_str(),
                               (R + L"\\Pkg\\FileLog.ini").c_str());
    // In order: the Programs folder itself, a way out of it through "..", a protected folder, a
    // relative path, the look-alike sibling ProgramsX, and the drive root. None of them may be
    // deleted as a package's Start-menu folder.
    const std::vector<std::wstring> starts = {R + L"\\StartMenu\\Programs", R + L"\\StartMenu\\Programs\\..\\..\\Outside",
                                              R + L"\\FakeWin", L"StartMenu\\Programs\\Other", R + L"\\StartMenu\\ProgramsX\\y",
                                              L"C:\\"};
    // Each value gets a package of its own, Menu0 to Menu5, so one refused value cannot hide the
    // handling of the next.
    for (size_t i = 0; i < starts.size(); ++i) {
        const std::wstring n = L"Menu" + std::to_wstring(i);
        FakePackage menu{n, n, R + L"\\" + n, {R + L"\\" + n + L"\\m.dll"}, {}, L""};
        InstallPackage(prefix, menu);
        WritePrivateProfileStringW(L"START", (prefix.Name() + L" File Log - " + n).c_str(), starts[i].c_str(),
                                   (menu.folder + L"\\FileLog.ini").c_str());
    }
    // Four nulls flush the cached profile writes, so the START entries made after each
    // InstallPackage are on disk before the removal reads the logs.
    WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
    // The well-formed counterpart: without it, a removal that refused everything would also leave
    // the survivors intact.
    FakePackage good{L"good", L"Good", R + L"\\Good", {R + L"\\Good\\g.dll"}, {}, R + L"\\StartMenu\\Programs\\Good"};
    InstallPackage(prefix, good);
    RootSentinel sentinel;
    // ASSERT stops the test before the removal starts if the policy does not guard the real drive
    // root.
    ASSERT_TRUE(sys.policy.IsProtectedFolder(L"C:\\"));

    RemoveAll(removal);

    sys.survivors.Check();
    EXPECT_TRUE(IsDirectory(sentinel.Path()));
    // The package folder still goes: bad log lines are passed over and do not block the rest of
    // the removal.
    EXPECT_FALSE(Exists(R + L"\\Pkg"));
    EXPECT_FALSE(Exists(R + L"\\Good"));
    EXPECT_FALSE(Exists(good.startMenu));  // a Start-menu folder inside Start Menu Programs goes
    EXPECT_TRUE(Values(prefix.PackagesKey()).empty());
}

// Package folders that are empty, relative, or name a drive root or a system folder delete
// nothing there, and their records still go.
TEST_F(SafetyTest, HostilePackageFolders) {
    // Besides the protected folders, the list has the sandbox root written three ways: directly,
    // through "Pkg\..", and as a network path over the C$ share.
    const std::vector<std::wstring> folders = {L"",         L"C:\\",         R + L"\\FakeWin", R + L"\\FakeWin\\System32",
                                               R + L"\\FakeProgramFiles", R, L"EmptyAtTop", R + L"\\Pkg\\..",
                                               L"\\\\localhost\\C$" + R.substr(2)};
    // A record is the package name, a comma and the folder, so i = 1 stores "P1,C:\" under v1. No
    // files or logs are laid; the records are all the removal has to go on.
    for (size_t i = 0; i < folders.size(); ++i)
        SetString(prefix.PackagesKey(), L"v" + std::to_wstring(i), L"P" + std::to_wstring(i) + L"," + folders[i]);
    RootSentinel sentinel;
    ASSERT_TRUE(sys.policy.IsProtectedFolder(L"C:\\"));
    ASSERT_TRUE(sys.policy.IsProtectedFolder(R));  // it holds protected folders

    RemoveAll(removal);

    sys.survivors.Check();
    EXPECT_TRUE(IsDirectory(sentinel.Path()));
    EXPECT_TRUE(Values(prefix.PackagesKey()).empty());
}

TEST_F(SafetyTest, HostileInfKeyValues) {
    std::vector<std::string> uninstalled;
    // The callback stands in for the system's driver uninstall and just notes each name, so no
    // real driver package is touched.
    DriverPurge purge(prefix.Name(), sys.policy, DriverNameTable::Default(),
                      [&](const std::string& inf) { uninstalled.push_back(inf); });
    // Each record maps the path of an INF file to the name it was installed under. The first eight
    // have a path whose folder must not be deleted but a plain oem name; the next two have a
    // deletable folder but a path where the name should be; the last is sound in both.
    const std::vector<std::pair<std::wstring, std::wstring>> records = {
        {R + L"\\FakeWin\\x.inf", L"oem40.inf"},
        {R + L"\\FakeWin\\System32\\y.inf", L"oem41.inf"},
        {R + L"\\FakeProgramFiles\\z.inf", L"oem42.inf"},
        {R + L"\\x.inf", L"oem43.inf"},
        {L"relative\\x.inf", L"oem44.inf"},
        {L"\\\\server\\share\\x.inf", L"oem45.inf"},
        {R + L"\\Drivers\\..\\Outside\\x.inf", L"oem46.inf"},
        {L"C:\\x.inf", L"oem47.inf"},
        {R + L"\\Drivers\\USB\\ok.inf", L"..\\..\\windows\\inf\\machine.inf"},
        {R + L"\\Drivers\\COM\\ok.inf", L"C:\\windows\\inf\\oem1.inf"},
        {R + L"\\Drivers\\Ser\\ok.inf", L"oem48.inf"},
    };
    for (const auto& [name, data] : records) SetString(prefix.InfKey(), name, data);
    SetDword(prefix.InfKey(), R + L"\\Outside\\n.inf", 1);
    for (const wchar_t* sub : {L"USB", L"COM", L"Ser"}) WriteFileAt(R + L"\\Drivers\\" + sub + L"\\ok.inf");
    ASSERT_TRUE(sys.policy.IsProtectedFolder(L"C:\\"));
    RootSentinel sentinel;

    purge.UninstallOemInfs(nullptr);

    sys.survivors.Check();
    EXPECT_TRUE(IsDirectory(sentinel.Path()));
    // Path and name are judged separately: oem40 to oem47 are uninstalled although their folders
    // are refused, while machine.inf and oem1.inf, given with a path, never reach the callback.
    // The set ignores order and repeats.
    EXPECT_EQ(std::set<std::string>(uninstalled.begin(), uninstalled.end()),
              (std::set<std::string>{"oem40.inf", "oem41.inf", "oem42.inf", "oem43.inf", "oem44.inf", "oem45.inf",
                                     "oem46.inf", "oem47.inf", "oem48.inf"}));
    // USB and COM go as well, although the names recorded for them were refused.
    for (const wchar_t* sub : {L"USB", L"COM", L"Ser"}) EXPECT_FALSE(Exists(R + L"\\Drivers\\" + sub)) << Narrow(sub);
    // The value that is not a string is skipped and stays; every record went.
    EXPECT_EQ(Values(prefix.InfKey()), (std::map<std::wstring, std::wstring>{{R + L"\\Outside\\n.inf", L"<type 4>"}}));
}

TEST_F(SafetyTest, PurgeNeverWalksADriveRoot) {
    DriverPurge purge(prefix.Name(), sys.policy, DriverNameTable::Default(), [](const std::string&) {});
    RootSentinel sentinel;
    // A file the purge would delete if it walked down from the root, so a walk would leave a
    // visible trace.
    WriteFileAt(sentinel.Path() + L"\\VORTAQ.DLL");
    // Three spellings of the root, so the refusal cannot hinge on one exact string.
    for (const wchar_t* root : {L"C:\\", L"C:", L"C:/"}) EXPECT_THROW(purge.Run(root, nullptr), UninstallError);
    EXPECT_TRUE(Exists(sentinel.Path() + L"\\VORTAQ.DLL"));
}

// Links laid by links_test.sh from the host side, pointing out of the trees the uninstaller
// walks; run only there (the sandbox's path comes in VORTAQ_LINK_SANDBOX).
TEST(Links, NoWalkFollowsALinkOutOfItsTree) {
    const char* where = std::getenv("VORTAQ_LINK_SANDBOX");
    if (!where || !*where) GTEST_SKIP() << "run by links_test.sh";
    // Widens the value byte by byte, so the script has to pass an ASCII path.
    const std::wstring R(where, where + std::strlen(where));
    ASSERT_TRUE(IsDirectory(R + L"\\Outside"));
    const SafetyPolicy policy({R + L"\\FakeWin\\System32"}, {R + L"\\StartMenu\\Programs"});
    RegistryPrefix prefix(L"Ln");
    // Laid by the script: links to Outside inside the package folder, the Start-menu folder, a
    // recorded driver folder and the fake Windows folder; a Start-menu folder that is itself a
    // link; a package folder reached through a link.
    const std::vector<std::wstring> outside = {R + L"\\Outside\\precious.txt", R + L"\\Outside\\VORTAQ.DLL",
                                               R + L"\\Outside\\ftdibus-target.sys", R + L"\\Outside\\empty"};
    for (const wchar_t* link : {L"Pkg\\escape", L"StartMenu\\Programs\\Pkg\\escape", L"Drivers\\USB\\escape",
                                L"FakeWin\\System32\\escape", L"StartMenu\\Programs\\LinkPkg", L"Through"})
        ASSERT_TRUE(GetFileAttributesW((R + L"\\" + link).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) << Narrow(link);

    PackageRemoval removal(prefix.Name(), policy);
    FakePackage pkg{L"a", L"Pkg", R + L"\\Pkg", {R + L"\\Pkg\\own.dll"}, {}, R + L"\\StartMenu\\Programs\\Pkg"};
    // The Start-menu field stays empty because InstallPackage would otherwise write its shortcuts
    // through the link into Outside. The START entry is added by hand below instead.
    FakePackage viaLink{L"b", L"LinkPkg", R + L"\\Pkg2", {R + L"\\Pkg2\\own2.dll"}, {}, L""};
    InstallPackage(prefix, pkg);
    InstallPackage(prefix, viaLink);
    WritePrivateProfileStringW(L"START", (prefix.Name() + L" File Log - LinkPkg").c_str(),
                               (R + L"\\StartMenu\\Programs\\LinkPkg").c_str(), (viaLink.folder + L"\\FileLog.ini").c_str());
    WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
    // The last part of this path is an ordinary name; the link sits in a parent, so checking the
    // final folder alone would not reveal it.
    SetString(prefix.PackagesKey(), L"c", L"Through," + R + L"\\Through\\empty");
    RemoveAll(removal);

    DriverPurge purge(prefix.Name(), policy, DriverNameTable::Default(), [](const std::string&) {});
    // Scanned before Run, which deletes the very file the next check looks for.
    const auto candidates = purge.ScanDriverCandidates(R + L"\\FakeWin", nullptr);
    // Shows that the scan did find files in this tree; with an empty list the loop after it would
    // pass without testing anything.
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), R + L"\\FakeWin\\System32\\VORTAQ.DLL"), candidates.end());
    for (const auto& c : candidates) EXPECT_EQ(c.find(L"\\escape\\"), std::wstring::npos) << Narrow(c);
    SetString(prefix.InfKey(), R + L"\\Drivers\\USB\\ok.inf", L"oem50.inf");
    // Here the folder that holds the INF file is itself the link, whereas Drivers\USB is a real
    // folder with a link inside.
    SetString(prefix.InfKey(), R + L"\\Through\\x.inf", L"oem51.inf");
    purge.Run(R + L"\\FakeWin", nullptr);

    for (const auto& f : outside) EXPECT_TRUE(Exists(f)) << "lost " << Narrow(f);
    EXPECT_FALSE(Exists(R + L"\\Pkg\\own.dll"));
    EXPECT_FALSE(Exists(R + L"\\Drivers\\USB\\ok.inf"));
    EXPECT_FALSE(Exists(R + L"\\FakeWin\\System32\\VORTAQ.DLL"));  // the real one in the tree goes
    EXPECT_TRUE(Values(prefix.PackagesKey()).empty());
}
