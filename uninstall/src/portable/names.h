// Names the uninstaller works with, free of any window system: the prefix taken from the
// program's file name, file-name parts, the lists of the maker's driver files and the test of
// an INF file's head, and the shape of a path that may be acted on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vortaq::uninstall {

inline constexpr std::wstring_view kDefaultPrefix = L"Ostrel";

// Upper-cases the letters a to z only, as the uninstaller compares its file names.
std::wstring AsciiUpper(std::wstring_view text);
std::string AsciiUpper(std::string_view text);

// The file name of a path: what follows its last '\', '/' or ':'.
std::wstring ExtractFileName(std::wstring_view path);
// The extension of a file name or path, with its dot ("" when none).
std::wstring ExtractFileExt(std::wstring_view path);

// The registry prefix of a copy of the program: the part of its file name before the first
// "UNINSTALL.EXE" in any case, or "Ostrel" when that part is empty or the name has none.
std::wstring PrefixFromProgramPath(std::wstring_view programPath);

// Splits a package record "Name,Folder" at its first comma. A record without a comma has an
// empty name and the whole record as folder.
struct PackageRecord {
    std::wstring name;
    std::wstring folder;
};
PackageRecord SplitPackageRecord(std::wstring_view data);

// The driver-file names the purge looks for in the Windows folder, upper-cased, by extension.
struct DriverNameTable {
    std::vector<std::wstring> sys, vxd, dll, exe, inf;  // inf: in the order they are looked for
    std::wstring deinstallTool;  // file name of the de-install tool, built with the prefix

    // The table that ships with the program (driver_names.cpp).
    static DriverNameTable Default();

    // True when a file of that upper-cased extension and name is one of the maker's files by its
    // name alone (.SYS, .VXD, .DLL, .EXE); upperPrefix builds the two names of the uninstaller's
    // own copies. INF files are chosen by their head instead (InfHeadNamesMakerInf).
    bool ChoosesByName(std::wstring_view upperExt, std::wstring_view upperName, std::wstring_view upperPrefix) const;

    // The extensions whose files are candidates of the walk at all.
    static bool IsCandidateExt(std::wstring_view upperExt);
};

// The head test of a candidate INF: NUL bytes dropped (an INF in 16-bit characters reads like
// one in 8-bit characters), letters a to z upper-cased; the first of the INF names that occurs
// at all, at its first occurrence, chooses the file unless it directly follows a letter A to Z.
bool InfHeadNamesMakerInf(std::string_view head, const std::vector<std::wstring>& infNames);

// True for a path of the one shape the uninstaller acts on: a drive letter, a colon, a
// separator, then names; no UNC or device form ("\\server", "\\?\", "\\.\"), no relative or
// drive-relative form, no component made only of dots and blanks (".", ".."), no second colon
// (a stream), no wildcard or control character. '/' counts as a separator.
bool IsPlainAbsolutePath(std::wstring_view path);

// True for "X:\" (or "X:", "X:/").
bool IsDriveRoot(std::wstring_view path);

}  // namespace vortaq::uninstall
