/*
 * Turns the bytes of an install log into sections of key and value lines and answers lookups in
 * them. Load reads the whole file, DecodeText picks the encoding from its first bytes, and
 * FromText splits the text into lines. Sections and lines keep their file order, repeated ones
 * included, and lookups search from the top, so the first match counts.
 */
#include "ini_file.h"

#include <windows.h>

#include "win_text.h"

namespace vortaq::uninstall {

namespace {

// The result points into the caller's text and is valid only as long as that text; a blank line
// gives an empty view.
std::wstring_view Trim(std::wstring_view s) {
    const size_t first = s.find_first_not_of(L" \t");
    if (first == std::wstring_view::npos) return {};
    const size_t last = s.find_last_not_of(L" \t");
    return s.substr(first, last - first + 1);
}

std::wstring DecodeText(const std::string& bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        // Two bytes make one character, low byte first, after the two-byte mark; an odd last byte
        // is dropped, so 7 bytes give 2 characters.
        std::wstring out((bytes.size() - 2) / 2, L'\0');
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                          (static_cast<unsigned char>(bytes[3 + 2 * i]) << 8));
        return out;
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        const char* data = bytes.data() + 3;
        const int size = static_cast<int>(bytes.size() - 3);
        // The first call only measures, the second converts. Text without a mark falls through to
        // the ANSI reading below.
        const int n = MultiByteToWideChar(CP_UTF8, 0, data, size, nullptr, 0);
        std::wstring out(static_cast<size_t>(n), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, data, size, out.data(), n);
        return out;
    }
    return WidenAnsi(bytes);
}

}  // namespace

IniFile IniFile::Load(const std::wstring& path) {
    // Sharing for writing lets the log be read while another program has it open for writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return IniFile();
        throw UninstallError(L"Cannot read the install log " + path + L".");
    }
    std::string bytes;
    char chunk[65536];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(file, chunk, sizeof chunk, &got, nullptr) != FALSE) && got > 0) bytes.append(chunk, got);
    // Closed before the result is tested, so a failed read does not leak the handle. A read of 0
    // bytes is the normal end.
    CloseHandle(file);
    if (!ok) throw UninstallError(L"Cannot read the install log " + path + L".");
    return FromText(DecodeText(bytes));
}

IniFile IniFile::FromText(std::wstring_view text) {
    IniFile ini;
    // Points into sections_, which may move when it grows, so it is set anew after each push_back.
    Section* current = nullptr;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find_first_of(L"\r\n", pos);
        if (end == std::wstring_view::npos) end = text.size();
        const std::wstring_view line = Trim(text.substr(pos, end - pos));
        // Skips one character, so "\r\n" yields an extra empty line, which is ignored. At the end
        // of the text pos becomes size + 1 and the loop stops.
        pos = end + 1;
        if (line.empty() || line.front() == L';') continue;
        if (line.front() == L'[') {
            const size_t close = line.find(L']');
            // Without a closing bracket the name runs to the end of the line; text after the
            // bracket is ignored.
            const std::wstring_view name = Trim(line.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1));
            ini.sections_.push_back(Section{std::wstring(name), {}});
            current = &ini.sections_.back();
            continue;
        }
        // Lines before the first section header are dropped.
        if (!current) continue;
        // Only the first '=' separates: "a=b=c" is key "a" with value "b=c".
        const size_t eq = line.find(L'=');
        if (eq == std::wstring_view::npos) {
            current->lines.push_back(Line{std::wstring(line), std::wstring()});
            continue;
        }
        std::wstring_view value = Trim(line.substr(eq + 1));
        // A value wholly in matching quotes is read without them.
        if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        current->lines.push_back(Line{std::wstring(Trim(line.substr(0, eq))), std::wstring(value)});
    }
    return ini;
}

// The pointer refers into sections_ and must not outlive this object.
const IniFile::Section* IniFile::Find(std::wstring_view section) const {
    for (const auto& s : sections_)
        if (SameText(s.name, Trim(section))) return &s;
    return nullptr;
}

std::vector<std::wstring> IniFile::SectionKeys(std::wstring_view section) const {
    std::vector<std::wstring> keys;
    if (const Section* s = Find(section))
        for (const auto& line : s->lines) keys.push_back(line.key);
    return keys;
}

// A key that is present without a value gives an empty string, not the fallback.
std::wstring IniFile::ReadString(std::wstring_view section, std::wstring_view key, std::wstring_view fallback) const {
    if (const Section* s = Find(section))
        for (const auto& line : s->lines)
            if (SameText(line.key, Trim(key))) return line.value;
    return std::wstring(fallback);
}

}  // namespace vortaq::uninstall
