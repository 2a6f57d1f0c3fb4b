// The driver purge over a fake Windows folder: the recorded driver packages, the walk, the
// choice by name and by INF head, and the files left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "driver_purge.h"
#include "portable/names.h"
#include "registry.h"
#include "test_support.h"
#include "win_text.h"

using namespace vortaq::uninstall;
using namespace vortaq::uninstall::testing;

namespace {

// Gives UTF-16 little-endian text with its byte order mark, so "A" becomes FF FE 41 00. It works
// for ASCII only, since the high byte is fixed at zero.
std::string Utf16(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    // The braces make a two-character string of the letter and a zero; parentheses would select
    // the constructor that repeats a character.
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
}

// Members are built in the order they are declared, so prefix and policy must stay above purge,
// which takes both. The callback only notes the INF names, so no real driver is uninstalled.
class PurgeTest : public ::testing::Test {
protected:
    std::wstring W(const std::wstring& relative) const { return win + L"\\" + relative; }

    Sandbox box{L"purge"};
    RegistryPrefix prefix{L"Pg"};
    SafetyPolicy policy = SafetyPolicy::FromSystem();
    std::vector<std::string> uninstalled;
    DriverPurge purge{prefix.Name(), policy, DriverNameTable::Default(),
                      [this](const std::string& inf) { uninstalled.push_back(inf); }};
    std::wstring win = box.Path(L"Win");
    RecordingStepper spinner;
};

}  // namespace

TEST_F(PurgeTest, RunUninstallsRecordsAndDeletesTheMakersFilesOnly) {
    // These cover mixed letter case, several folders, a prefixed uninstaller, and INF files picked
    // by their text. The file oem5.pnf is chosen only because oem5.inf is.
    const std::vector<std::wstring> chosen = {
        W(L"System32\\drivers\\ftser2k.sys"), W(L"System32\\VORTAQ.dll"), W(L"SysWOW64\\vortaq.DLL"),
        W(L"system\\ftcomms.vxd"),            W(L"FTDIUNIN.EXE"),         W(L"Trevlo.exe"),
        W(L"Temp\\" + prefix.Name() + L"Uninstall.exe"),
        W(L"inf\\oem5.inf"), W(L"inf\\oem5.pnf"), W(L"inf\\oem7.inf"), W(L"inf\\oem9.inf")};
    // Each of these misses one condition: a listed name with the wrong extension or none, an INF
    // head that does not qualify, a folder starting with $, { or a dot, or an uninstaller without
    // this test's prefix.
    const std::vector<std::wstring> kept = {
        W(L"System32\\other.dll"), W(L"System32\\FTDIBUS.BAK"), W(L"System32\\FTDIBUS"), W(L"readme.txt"),
        W(L"inf\\oem6.inf"), W(L"inf\\oem6.pnf"), W(L"inf\\oem8.inf"), W(L"inf\\oem10.inf"), W(L"inf\\oem11.inf"),
        W(L"$hf_mig$\\FTDIBUS.SYS"), W(L"{4D36E972-E325-11CE}\\VORTAQ.DLL"), W(L".cache\\VORTAQ.DLL"),
        W(L"Temp\\Uninstall.exe"), W(L"Temp\\OtherUninstall.exe")};
    // Every file first gets the same filler; the INF texts below must be written afterwards,
    // because they replace it.
    for (const auto* list : {&chosen, &kept})
        for (const auto& f : *list) WriteFileAt(f, "MZ");
    WriteFileAt(W(L"inf\\oem5.inf"), "; VORTAQ.INF -- boards\r\n[Version]\r\n");
    WriteFileAt(W(L"inf\\oem7.inf"), Utf16("; vortaq.inf in 16-bit characters"));
    WriteFileAt(W(L"inf\\oem9.inf"), "VORTAQ.INF\r\n");
    // The name first appears inside a longer word, and the separate one after it does not get the
    // file chosen.
    WriteFileAt(W(L"inf\\oem6.inf"), "; XVORTAQ.INF and VORTAQ.INF\r\n");
    WriteFileAt(W(L"inf\\oem8.inf"), "; another maker's driver.inf\r\n");
    // The 75 semicolons and the space fill 76 bytes, so only "VORT" falls within the first 80.
    WriteFileAt(W(L"inf\\oem10.inf"), std::string(75, ';') + " VORTAQ.INF");  // past the first 80 bytes
    // This text alone would get the file chosen; only the lock taken before the run keeps it.
    WriteFileAt(W(L"inf\\oem11.inf"), "; VORTAQ.INF\r\n");
    MakeDirs(W(L"Folder\\FTDIBUS.SYS"));  // a folder with a listed name is no file

    // Two records in one folder, and two whose folders differ only in letter case.
    const std::wstring a = box.Path(L"Drivers\\A"), b = box.Path(L"Drivers\\B"), bLower = box.Path(L"Drivers\\b");
    WriteFileAt(a + L"\\dio.inf");
    WriteFileAt(a + L"\\x64\\dio.sys");
    WriteFileAt(a + L"\\hidden.cat");
    SetFileAttributesW((a + L"\\hidden.cat").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    WriteFileAt(b + L"\\x.inf");
    // A record's value name is the path of the source INF and its data is the installed name. The
    // aio.inf and y.inf records have no file on disk, yet they must be handled too.
    SetString(prefix.InfKey(), a + L"\\dio.inf", L"oem21.inf");
    SetString(prefix.InfKey(), a + L"\\aio.inf", L"oem22.inf");
    SetString(prefix.InfKey(), b + L"\\x.inf", L"oem23.inf");
    SetString(prefix.InfKey(), bLower + L"\\y.inf", L"oem24.inf");
    // The registry promises no enumeration order, so the expected list is read the same way and
    // then reversed. This must happen before Run, which empties the key.
    std::vector<std::string> expectedOrder;
    for (const auto& name : RegistryKey::OpenMachine32(prefix.InfKey()).ValueNames())
        expectedOrder.push_back(*NarrowAnsiExact(*RegistryKey::OpenMachine32(prefix.InfKey()).ReadString(name)));
    std::reverse(expectedOrder.begin(), expectedOrder.end());

    LockedFile hold(W(L"inf\\oem11.inf"));  // cannot be read: not chosen, the purge goes on
    ASSERT_TRUE(hold.Held());
    purge.Run(win, &spinner);

    EXPECT_EQ(uninstalled, expectedOrder);  // from the last record to the first
    EXPECT_TRUE(KeyExists(prefix.InfKey()));
    EXPECT_TRUE(Values(prefix.InfKey()).empty());
    EXPECT_FALSE(Exists(a));
    EXPECT_FALSE(Exists(b));
    // Only the folder holding the recorded INF goes, not its parent, even when that is left empty.
    EXPECT_TRUE(Exists(box.Path(L"Drivers")));
    for (const auto& f : chosen) EXPECT_FALSE(Exists(f)) << std::string(f.begin(), f.end());
    for (const auto& f : kept) EXPECT_TRUE(Exists(f)) << std::string(f.begin(), f.end());
    EXPECT_TRUE(IsDirectory(W(L"Folder\\FTDIBUS.SYS")));
    // The first half turns by whole groups, which let no messages through; the rest by single steps.
    EXPECT_EQ(spinner.Count(64), 4);
    // No step sizes other than 64 and 1 may occur.
    EXPECT_EQ(spinner.Count(64) + spinner.Count(1), static_cast<int>(spinner.steps.size()));
    // This is a lower bound of 25 files. Three lie in skipped folders, but the walk also steps for
    // folders and the filter steps again for each candidate.
    EXPECT_GT(spinner.Count(1), static_cast<int>(chosen.size() + kept.size()));
}

TEST_F(PurgeTest, WalkSkipsDollarBraceAndDotFoldersAndStepsOncePerEntry) {
    WriteFileAt(W(L"a.dll"));
    WriteFileAt(W(L"b.txt"));
    WriteFileAt(W(L"sub\\c.sys"));
    WriteFileAt(W(L"sub\\deeper\\d.inf"));
    WriteFileAt(W(L"sub\\e.EXE"));
    WriteFileAt(W(L"$NtUninstall$\\x.dll"));
    WriteFileAt(W(L"{guid}\\y.dll"));
    WriteFileAt(W(L".z\\z.dll"));
    // The leading $ rules out files as well as folders, and such entries add no step to the count
    // below.
    WriteFileAt(W(L"$root.dll"));
    const auto found = purge.ScanDriverCandidates(win, &spinner);
    // Order within one folder depends on the file system, so the paths are compared as a set and
    // only the first and last places are checked separately.
    EXPECT_EQ(std::set<std::wstring>(found.begin(), found.end()),
              (std::set<std::wstring>{W(L"a.dll"), W(L"sub\\c.sys"), W(L"sub\\e.EXE"), W(L"sub\\deeper\\d.inf")}));
    // A folder's files come before what lies below its subfolders.
    EXPECT_EQ(found.front(), W(L"a.dll"));
    // The walk takes e.EXE before entering "deeper", although that folder's name sorts first.
    EXPECT_EQ(found.back(), W(L"sub\\deeper\\d.inf"));
    // a.dll, b.txt, sub; c.sys, deeper, e.EXE; d.inf.
    EXPECT_EQ(spinner.Count(1), 7);
    EXPECT_EQ(spinner.steps.size(), 7u);
}

TEST_F(PurgeTest, FilterGoesFromLastToFirstWithThePnfAfterItsInf) {
    WriteFileAt(W(L"oem5.inf"), "; VORTAQ.INF");
    WriteFileAt(W(L"oem5.PNF"), "pnf");
    WriteFileAt(W(L"oem6.inf"), "; nothing of ours");
    WriteFileAt(W(L"VORTAQ.dll"));
    WriteFileAt(W(L"FTSERUI2.DLL"));
    WriteFileAt(W(L"other.dll"));
    // Read from the end, vanished.inf cannot be opened and is passed over, oem6.inf fails on its
    // text, VORTAQ.dll passes by name, and oem5.inf brings its .pnf along.
    const std::vector<std::wstring> candidates = {W(L"FTSERUI2.DLL"), W(L"oem5.inf"), W(L"other.dll"),
                                                  W(L"VORTAQ.dll"),   W(L"oem6.inf"), W(L"vanished.inf")};
    // The companion's path is built from the INF name with a lower-case extension, so it reads
    // oem5.pnf although the file was written as oem5.PNF.
    EXPECT_EQ(purge.FilterDriverFiles(candidates, &spinner),
              (std::vector<std::wstring>{W(L"VORTAQ.dll"), W(L"oem5.inf"), W(L"oem5.pnf"), W(L"FTSERUI2.DLL")}));
    // One step for each of the six candidates; the added .pnf gets none.
    EXPECT_EQ(spinner.Count(1), 6);
}

TEST_F(PurgeTest, WithoutInfKeyNothingIsUninstalledAndTheWalkStillRuns) {
    WriteFileAt(W(L"System32\\FTSERUI.DLL"));
    // A null stepper is allowed and just means that no progress is shown.
    purge.Run(win, nullptr);
    EXPECT_TRUE(uninstalled.empty());
    EXPECT_FALSE(KeyExists(prefix.InfKey()));
    EXPECT_FALSE(Exists(W(L"System32\\FTSERUI.DLL")));
}

// Without a usable Windows folder the purge stops after its first half instead of walking
// anything else.
TEST_F(PurgeTest, UnusableWindowsFolderStopsThePurge) {
    WriteFileAt(box.Path(L"file.txt"));
    // The cases are an empty path, a missing folder, a relative path, a file and a network path.
    for (const std::wstring& folder : {std::wstring(), box.Path(L"missing"), std::wstring(L"Win"), box.Path(L"file.txt"),
                                       std::wstring(L"\\\\server\\share\\windows")}) {
        // Each turn needs a fresh record, because the run before it has already removed its own
        // despite throwing.
        SetString(prefix.InfKey(), box.Path(L"Drv\\one.inf"), L"oem30.inf");
        uninstalled.clear();
        EXPECT_THROW(purge.Run(folder, &spinner), UninstallError) << std::string(folder.begin(), folder.end());
        EXPECT_EQ(uninstalled, std::vector<std::string>{"oem30.inf"});
        EXPECT_TRUE(Values(prefix.InfKey()).empty());
    }
}

TEST_F(PurgeTest, SystemLookUps) {
    EXPECT_NE(LoadSystemLibrary("SetupAPI.dll"), nullptr);
    EXPECT_EQ(LoadSystemLibrary("vortaq-no-such-library.dll"), nullptr);
    // The function is only checked for being set, since calling it would act on the real system's
    // drivers.
    EXPECT_TRUE(static_cast<bool>(SystemOemInfUninstaller()));
    const std::wstring windows = GetWindowsDir();
    EXPECT_TRUE(IsDirectory(windows));
    // The folder is put into canonical form before the policy is asked about it.
    EXPECT_TRUE(SafetyPolicy::FromSystem().IsProtectedFolder(*SafetyPolicy::Canonical(windows)));
    DisableFsRedirection();  // nothing to turn off in a 64-bit program; must not fail
    EXPECT_TRUE(IsDirectory(windows));
}
