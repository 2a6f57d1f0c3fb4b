/*
 * Compares and converts counted text through Win32 calls that take explicit lengths, so the views
 * need no terminator. Equality and search are ordinal and independent of the locale, while sorting
 * follows the user's locale. Each conversion asks for the length first and then fills a string of
 * that size.
 */
#include "win_text.h"


namespace vortaq::uninstall {

bool SameText(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

bool ContainsText(std::wstring_view text, std::wstring_view part) {
    if (part.size() > text.size()) return false;
    // An empty part matches at i = 0 even in an empty text, since 0 + 0 <= 0.
    for (size_t i = 0; i + part.size() <= text.size(); ++i)
        if (SameText(text.substr(i, part.size()), part)) return true;
    return false;
}

int CompareTextForSort(std::wstring_view a, std::wstring_view b) {
    const int r = CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()), b.data(),
                                 static_cast<int>(b.size()));
    // CompareStringW gives 1, 2 or 3, so subtracting CSTR_EQUAL (2) leaves -1, 0 or 1; its failure
    // value 0 counts as equal.
    return r == 0 ? 0 : r - CSTR_EQUAL;
}

std::wstring WidenAnsi(std::string_view text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::optional<std::string> NarrowAnsiExact(std::wstring_view text) {
    if (text.empty()) return std::string();
    BOOL lossy = FALSE;
    // Without WC_NO_BEST_FIT_CHARS a lookalike could replace a character and leave lossy unset.
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, &lossy);
    if (n <= 0 || lossy) return std::nullopt;
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        &lossy);
    if (lossy) return std::nullopt;
    return out;
}

}  // namespace vortaq::uninstall
