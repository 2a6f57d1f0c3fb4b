/*
 * Decides by text alone, without touching the disk, which names belong to the driver purge and
 * which paths have a usable shape. Comparisons rest on AsciiUpper, which changes a to z only and
 * so gives the same result under every locale. Callers of the table's tests must pass extensions
 * and names already upper-cased, since those are compared exactly.
 */
#include "names.h"

#include <algorithm>

namespace vortaq::uninstall {

namespace {
template <typename Ch>
Ch UpperAscii(Ch c) {
    return (c >= 'a' && c <= 'z') ? static_cast<Ch>(c - 'a' + 'A') : c;
}
bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool IsLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
bool Contains(const std::vector<std::wstring>& list, std::wstring_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}
}  // namespace

std::wstring AsciiUpper(std::wstring_view text) {
    std::wstring out(text);
    for (auto& c : out) c = UpperAscii(c);
    return out;
}

std::string AsciiUpper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = UpperAscii(c);
    return out;
}

std::wstring ExtractFileName(std::wstring_view path) {
    // Without a separator the whole text is the name; a path that ends in one gives an empty name.
    const size_t cut = path.find_last_of(L"\\/:");
    return std::wstring(cut == std::wstring_view::npos ? path : path.substr(cut + 1));
}

std::wstring ExtractFileExt(std::wstring_view path) {
    // Separators are searched for along with the dot, so a dot in a folder name does not count:
    // C:\a.b\file stops at the last backslash and has no extension.
    const size_t dot = path.find_last_of(L".\\/:");
    if (dot == std::wstring_view::npos || path[dot] != L'.') return {};
    return std::wstring(path.substr(dot));
}

std::wstring PrefixFromProgramPath(std::wstring_view programPath) {
    const std::wstring name = ExtractFileName(programPath);
    // Upper-casing keeps the length, so the position also fits the original name: AbcUninstall.exe
    // matches at 3 and gives Abc in its own case.
    const size_t at = AsciiUpper(name).find(L"UNINSTALL.EXE");
    if (at == std::wstring::npos || at == 0) return std::wstring(kDefaultPrefix);
    return name.substr(0, at);
}

PackageRecord SplitPackageRecord(std::wstring_view data) {
    const size_t comma = data.find(L',');
    // Neither part is trimmed, so a blank after the comma stays at the front of the folder.
    if (comma == std::wstring_view::npos) return {std::wstring(), std::wstring(data)};
    return {std::wstring(data.substr(0, comma)), std::wstring(data.substr(comma + 1))};
}

bool DriverNameTable::IsCandidateExt(std::wstring_view e) {
    return e == L".SYS" || e == L".VXD" || e == L".DLL" || e == L".EXE" || e == L".INF";
}

bool DriverNameTable::ChoosesByName(std::wstring_view ext, std::wstring_view name, std::wstring_view upperPrefix) const {
    if (ext == L".SYS") return Contains(sys, name);
    if (ext == L".VXD") return Contains(vxd, name);
    if (ext == L".DLL") return Contains(dll, name);
    if (ext == L".EXE") {
        if (Contains(exe, name)) return true;
        const std::wstring prefix(upperPrefix);
        // The first name follows the table's tool name, the second is fixed, so copies under the
        // standard name are still chosen if the table names another tool.
        return name == prefix + AsciiUpper(deinstallTool) || name == prefix + L"UNINSTALL.EXE";
    }
    return false;
}

bool InfHeadNamesMakerInf(std::string_view head, const std::vector<std::wstring>& infNames) {
    std::string text;
    text.reserve(head.size());
    for (char c : head)
        if (c != '\0') text.push_back(UpperAscii(c));
    for (const auto& wname : infNames) {
        std::string name;
        for (wchar_t c : wname) name.push_back(static_cast<char>(UpperAscii(c)));
        // An empty name would be found at position 0 of any text and decide the result, so it is
        // treated as not found.
        const size_t at = name.empty() ? std::string::npos : text.find(name);
        if (at == std::string::npos) continue;
        // The first name found decides; it only counts as a whole name, not as the tail of a longer one.
        return !(at > 0 && text[at - 1] >= 'A' && text[at - 1] <= 'Z');
    }
    return false;
}

bool IsPlainAbsolutePath(std::wstring_view p) {
    // The length test comes first because the three indexes after it rely on it.
    if (p.size() < 3 || !IsLetter(p[0]) || p[1] != L':' || !IsSeparator(p[2])) return false;
    for (size_t i = 0; i < p.size(); ++i) {
        const wchar_t c = p[i];
        if (c < 32 || c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' || c == L'|') return false;
        if (c == L':' && i != 1) return false;
    }
    // Every component between separators must hold something besides dots and blanks.
    size_t start = 3;
    while (start <= p.size()) {
        size_t end = start;
        while (end < p.size() && !IsSeparator(p[end])) ++end;
        const std::wstring_view part = p.substr(start, end - start);
        if (!part.empty() && part.find_first_not_of(L". ") == std::wstring_view::npos) return false;
        start = end + 1;
    }
    return true;
}

bool IsDriveRoot(std::wstring_view p) {
    if (p.size() < 2 || p.size() > 3 || !IsLetter(p[0]) || p[1] != L':') return false;
    return p.size() == 2 || IsSeparator(p[2]);
}

}  // namespace vortaq::uninstall
