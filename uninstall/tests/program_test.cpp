// The program itself, started from a copy named after a test prefix: its window comes up on
// the display with the recorded packages, and its Close button ends it.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include "test_support.h"

using namespace vortaq::uninstall::testing;

namespace {

std::wstring BesideThisProgram(const std::wstring& name) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder = self;
    return folder.substr(0, folder.find_last_of(L'\\') + 1) + name;
}

// A started copy of the program, ended at the latest when the test ends.
class Started {
public:
    explicit Started(const std::wstring& exe) {
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        // The quotes keep a path with spaces as one argument, and the string is writable because
        // CreateProcessW may change its command line buffer.
        std::wstring commandLine = L"\"" + exe + L"\"";
        ok_ = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &process_) != FALSE;
    }
    ~Started() {
        if (!ok_) return;
        // A zero timeout only asks whether the process still runs. Exit code 99 sets a forced end
        // apart from the 0 that the tests expect.
        if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, 99);
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
    }
    bool Ok() const { return ok_; }

    // The program's form with that caption once it is shown, waited for at most 30 seconds.
    HWND WaitForForm(const std::wstring& caption) const {
        WaitForInputIdle(process_.hProcess, 30000);
        for (int i = 0; i < 300; ++i) {
            HWND w = FindWindowW(L"VortaqUninstallForm", caption.c_str());
            // FindWindowW also finds hidden windows, so a form that exists but is not yet shown
            // must not count.
            if (w && IsWindowVisible(w)) return w;
            // This wait is also the loop's pause: 300 turns of 100 ms make 30 seconds of polling,
            // cut short as soon as the process ends.
            if (WaitForSingleObject(process_.hProcess, 100) == WAIT_OBJECT_0) return nullptr;
        }
        return nullptr;
    }
    // The exit code, or -1 when it has not ended within 30 seconds.
    long WaitForEnd() const {
        if (WaitForSingleObject(process_.hProcess, 30000) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(process_.hProcess, &code);
        return static_cast<long>(code);
    }

private:
    PROCESS_INFORMATION process_ = {};
    bool ok_ = false;
};

}  // namespace

TEST(Program, WindowListsThePackagesAndCloseEndsIt) {
    Sandbox box(L"program");
    RegistryPrefix prefix(L"Pr");
    for (const wchar_t* name : {L"USB-DIO-32", L"USB-AI16-64"})
        InstallPackage(prefix, FakePackage{name, name, box.Path(name), {box.Path(name) + L"\\x.dll"}, {}, L""});
    // The program takes its prefix from its own file name, and the same prefix then begins the
    // window caption and selects the registry keys.
    const std::wstring copy = box.Path(prefix.Name() + L"Uninstall.exe");
    ASSERT_TRUE(CopyFileW(BesideThisProgram(L"uninstall.exe").c_str(), copy.c_str(), FALSE));

    Started program(copy);
    ASSERT_TRUE(program.Ok());
    HWND form = program.WaitForForm(prefix.Name() + L" Uninstaller");
    ASSERT_NE(form, nullptr) << "the window did not come up";
    EXPECT_TRUE(IsWindowVisible(form));
    RECT client;
    GetClientRect(form, &client);
    EXPECT_EQ(client.right, 465);
    EXPECT_EQ(client.bottom, 321);

    HWND list = FindWindowExW(form, nullptr, WC_LISTVIEWW, nullptr);
    ASSERT_NE(list, nullptr);
    // The list belongs to another process. This message works there because it carries no
    // pointers, which would be meaningless across the process boundary.
    EXPECT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 2);
    HWND ok = FindWindowExW(form, nullptr, L"Button", L"&OK");
    HWND close = FindWindowExW(form, nullptr, L"Button", L"&Close");
    ASSERT_NE(ok, nullptr);
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(IsWindowEnabled(ok));
    HWND bar = FindWindowExW(form, nullptr, PROGRESS_CLASSW, nullptr);
    // The progress bar must exist from the start but stay hidden while no removal runs.
    ASSERT_NE(bar, nullptr);
    EXPECT_FALSE(IsWindowVisible(bar));

    // Posting returns at once, so a program that hangs on the click fails in WaitForEnd after 30
    // seconds instead of blocking the test.
    PostMessageW(close, BM_CLICK, 0, 0);
    EXPECT_EQ(program.WaitForEnd(), 0);
    EXPECT_EQ(Values(prefix.PackagesKey()).size(), 2u);  // closing removes nothing
}

TEST(Program, PlainNameWorksOnTheDefaultPrefix) {
    Sandbox box(L"program");
    // Upper case shows that the name is matched in any letter case, and with nothing before
    // "UNINSTALL" the default prefix applies.
    const std::wstring copy = box.Path(L"UNINSTALL.EXE");
    ASSERT_TRUE(CopyFileW(BesideThisProgram(L"uninstall.exe").c_str(), copy.c_str(), FALSE));
    Started program(copy);
    ASSERT_TRUE(program.Ok());
    HWND form = program.WaitForForm(L"Ostrel Uninstaller");
    ASSERT_NE(form, nullptr) << "the window did not come up";
    // Closing the form directly covers the way out that does not pass through the Close button.
    PostMessageW(form, WM_CLOSE, 0, 0);
    EXPECT_EQ(program.WaitForEnd(), 0);
}
