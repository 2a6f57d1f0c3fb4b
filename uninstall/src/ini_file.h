// An install log (FileLog.ini) as the uninstaller reads it: sections in square brackets, then
// lines of a key, '=' and a value; section and key names match regardless of case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vortaq::uninstall {

class IniFile {
public:
    // Reads a file. A file that does not exist reads as empty; one that exists but cannot be
    // read raises UninstallError. The text may be ANSI, UTF-8 or UTF-16 with a byte-order mark.
    static IniFile Load(const std::wstring& path);
    static IniFile FromText(std::wstring_view text);

    // The keys of a section in file order (the first section of that name). A line without
    // '=' is a key with no value.
    std::vector<std::wstring> SectionKeys(std::wstring_view section) const;
    // The value of the first line of that key in the section, or `fallback`.
    std::wstring ReadString(std::wstring_view section, std::wstring_view key, std::wstring_view fallback = {}) const;

private:
    struct Line {
        std::wstring key;
        std::wstring value;
    };
    struct Section {
        std::wstring name;
        std::vector<Line> lines;
    };
    const Section* Find(std::wstring_view section) const;
    std::vector<Section> sections_;
};

}  // namespace vortaq::uninstall
