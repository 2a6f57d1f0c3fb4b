// Text helpers on Windows: comparisons regardless of case as the file system makes them,
// code-page conversions, and the error that stops a removal.
#pragma once

#include <windows.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vortaq::uninstall {

// Equal regardless of case (ordinal, as the file system compares names).
bool SameText(std::wstring_view a, std::wstring_view b);
// True when `text` holds `part` regardless of case.
bool ContainsText(std::wstring_view text, std::wstring_view part);
// Order regardless of case, for the sorted package list (<0, 0, >0).
int CompareTextForSort(std::wstring_view a, std::wstring_view b);

// 8-bit text in the system's ANSI code page to UTF-16 and back. Narrowing fails (nullopt) when
// a character has no exact ANSI form.
std::wstring WidenAnsi(std::string_view text);
std::optional<std::string> NarrowAnsiExact(std::wstring_view text);

// An error that stops the running removal; the form shows its message.
class UninstallError : public std::runtime_error {
public:
    explicit UninstallError(std::wstring message) : std::runtime_error("uninstall error"), message_(std::move(message)) {}
    const std::wstring& message() const { return message_; }

private:
    std::wstring message_;
};

}  // namespace vortaq::uninstall
