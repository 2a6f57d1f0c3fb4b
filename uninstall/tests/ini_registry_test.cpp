// Reading install logs and registry values.
#include <gtest/gtest.h>

#include <algorithm>

#include "ini_file.h"
#include "registry.h"
#include "test_support.h"
#include "win_text.h"

using namespace vortaq::uninstall;
using namespace vortaq::uninstall::testing;

TEST(IniRegistry, LogSectionsAndKeys) {
    const IniFile ini = IniFile::FromText(
        L"; written by the installer\r\n"
        L"[START]\r\n"
        L"Abc File Log - Pkg=C:\\Menu\\Pkg\r\n"
        L"[abc file log - pkg]\r\n"
        L"File1=C:\\a.dll,1\r\n"
        L"  File2 =  C:\\b.dll,2  \n"
        L"line without equals\r\n"
        L"FILE1=C:\\again.dll,3\r\n"
        L"Quoted=\"C:\\q.dll,4\"\r\n"
        L"[Abc File Log - Pkg]\r\n"
        L"Later=C:\\second-section.dll,5\r\n");
    // Section and key are found regardless of case; the text has them as START and "Abc File Log -
    // Pkg".
    EXPECT_EQ(ini.ReadString(L"start", L"ABC FILE LOG - PKG"), L"C:\\Menu\\Pkg");
    const std::wstring section = L"Abc File Log - Pkg";
    // Keys come in file order, trimmed but otherwise as written, with repeats and lines without
    // "=" kept. Later is missing because a second section of the same name is not merged into the
    // first.
    EXPECT_EQ(ini.SectionKeys(section),
              (std::vector<std::wstring>{L"File1", L"File2", L"line without equals", L"FILE1", L"Quoted"}));
    EXPECT_EQ(ini.ReadString(section, L"FILE1"), L"C:\\a.dll,1");  // the first line of a key
    EXPECT_EQ(ini.ReadString(section, L"File2"), L"C:\\b.dll,2");
    EXPECT_EQ(ini.ReadString(section, L"line without equals"), L"");
    // One pair of quotes around the whole value is dropped.
    EXPECT_EQ(ini.ReadString(section, L"Quoted"), L"C:\\q.dll,4");
    EXPECT_EQ(ini.ReadString(section, L"missing", L"fallback"), L"fallback");
    EXPECT_TRUE(IniFile::FromText(L"").SectionKeys(section).empty());
    // A line above the first header belongs to no section, and asking for the unnamed one does not
    // find it either.
    EXPECT_TRUE(IniFile::FromText(L"key=before any section\r\n").SectionKeys(L"").empty());
}

TEST(IniRegistry, LogFilesInEachEncodingAndMissingOrLockedOnes) {
    Sandbox box(L"ini");
    const std::string body = "[S]\r\nK=C:\\x\\y.dll,1\r\n";
    WriteFileAt(box.Path(L"ansi.ini"), body);
    // The byte order mark has to be skipped, or the first line would not begin with "[" and the
    // section would be lost.
    WriteFileAt(box.Path(L"utf8.ini"), "\xEF\xBB\xBF" + body);
    std::string utf16 = "\xFF\xFE";
    // The body is plain ASCII, so a zero byte after each character makes it little-endian UTF-16.
    // The braces build a string of the two characters c and 0.
    for (char c : body) utf16 += std::string{c, '\0'};
    WriteFileAt(box.Path(L"utf16.ini"), utf16);
    for (const wchar_t* name : {L"ansi.ini", L"utf8.ini", L"utf16.ini"})
        EXPECT_EQ(IniFile::Load(box.Path(name)).ReadString(L"S", L"K"), L"C:\\x\\y.dll,1") << name;

    EXPECT_TRUE(IniFile::Load(box.Path(L"missing.ini")).SectionKeys(L"S").empty());
    EXPECT_TRUE(IniFile::Load(box.Path(L"no-folder\\missing.ini")).SectionKeys(L"S").empty());
    // A missing log reads as empty, but one that exists and cannot be opened throws, so it is not
    // mistaken for a package without files.
    LockedFile hold(box.Path(L"ansi.ini"));
    ASSERT_TRUE(hold.Held());
    EXPECT_THROW(IniFile::Load(box.Path(L"ansi.ini")), UninstallError);
}

// The program reads the 32-bit view of the registry, where a 32-bit installer writes.
TEST(IniRegistry, StringValuesOfThe32BitView) {
    RegistryPrefix prefix(L"Reg");
    const std::wstring key = L"Software\\" + prefix.Name() + L"\\Values";
    SetString(key, L"plain", L"text");
    SetString(key, L"expand", L"%WINDIR%\\x", REG_EXPAND_SZ);
    // A number is listed among the value names, yet ReadString gives nullopt for it, as for a
    // missing value; an empty string stays a real result.
    SetDword(key, L"number", 7);
    SetString(key, L"empty", L"");

    EXPECT_FALSE(RegistryKey::OpenMachine32(L"Software\\" + prefix.Name() + L"\\Missing"));
    // The leading backslash is accepted and case does not matter, so this opens the key written
    // above as "Software\...".
    RegistryKey k = RegistryKey::OpenMachine32(L"\\SOFTWARE\\" + prefix.Name() + L"\\Values");  // from the root
    ASSERT_TRUE(k);
    auto names = k.ValueNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"empty", L"expand", L"number", L"plain"}));
    EXPECT_EQ(k.ReadString(L"plain"), L"text");
    EXPECT_EQ(k.ReadString(L"expand"), L"%WINDIR%\\x");  // not expanded
    EXPECT_EQ(k.ReadString(L"empty"), L"");
    EXPECT_EQ(k.ReadString(L"number"), std::nullopt);
    EXPECT_EQ(k.ReadString(L"missing"), std::nullopt);
    EXPECT_TRUE(k.DeleteValue(L"plain"));
    EXPECT_EQ(Values(key).count(L"plain"), 0u);

    // The same path in the 64-bit view is another key.
    HKEY wide = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (L"Software\\" + prefix.Name() + L"\\Only64").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &wide, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(wide);
    EXPECT_FALSE(RegistryKey::OpenMachine32(L"Software\\" + prefix.Name() + L"\\Only64"));
    // RegDeleteKeyExW refuses a key that has subkeys, so Only64 goes before its parent. Both calls
    // name the 64-bit view, where the key was made.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, (L"Software\\" + prefix.Name() + L"\\Only64").c_str(), KEY_WOW64_64KEY, 0);
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, (L"Software\\" + prefix.Name()).c_str(), KEY_WOW64_64KEY, 0);
}

TEST(IniRegistry, TextComparisons) {
    // The last letters are capital and small A with diaeresis, so case folding must reach beyond
    // ASCII.
    EXPECT_TRUE(SameText(L"C:\\Program Files\\\u00C4", L"c:\\program files\\\u00E4"));
    // A final separator counts as a difference, so paths have to be in one form before they are
    // compared.
    EXPECT_FALSE(SameText(L"C:\\a", L"C:\\a\\"));
    EXPECT_TRUE(ContainsText(L"C:\\x\\msvbvm60.dll", L"MSVBVM"));
    EXPECT_FALSE(ContainsText(L"C:\\x\\msvbv.dll", L"MSVBVM"));
    // By character code "B" (0x42) would come before "a" (0x61); ignoring case, alpha is first.
    EXPECT_LT(CompareTextForSort(L"alpha", L"Beta"), 0);
    EXPECT_EQ(CompareTextForSort(L"ABC", L"abc"), 0);
    EXPECT_EQ(NarrowAnsiExact(L"oem12.inf"), std::optional<std::string>("oem12.inf"));
    EXPECT_EQ(NarrowAnsiExact(L"oem\u4E00.inf"), std::nullopt);  // no exact ANSI form
}
