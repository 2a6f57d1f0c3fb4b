// The spinner control on a real window: what reaches the screen, and which steps let window
// messages through.
#include <gtest/gtest.h>

#include "spinner.h"

using namespace vortaq::uninstall;

namespace {

constexpr UINT kProbe = WM_APP + 7;
int probesHandled = 0;

LRESULT CALLBACK HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kProbe) {
        ++probesHandled;
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// A visible top-level window for the spinner to sit on.
class Host {
public:
    Host() {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = HostProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = L"VortaqSpinnerTestHost";
        RegisterClassW(&wc);
        // In the bottom right-hand corner, away from the centred windows of other tests.
        const int x = GetSystemMetrics(SM_CXSCREEN) - 130, y = GetSystemMetrics(SM_CYSCREEN) - 90;
        hwnd = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"spinner test", WS_POPUP | WS_VISIBLE, x, y, 120, 80,
                               nullptr, nullptr, wc.hInstance, nullptr);
        ProcessMessages();
    }
    ~Host() { DestroyWindow(hwnd); }
    HWND hwnd;
};

COLORREF Grey(int g) { return RGB(g, g, g); }

}  // namespace

TEST(Spinner, StepsLetMessagesThroughOnlyWhenTheRemainderChanges) {
    Host host;
    TSpinner spinner(host.hwnd);
    ASSERT_TRUE(spinner.Create(host.hwnd, 8, 8, 17, 17));
    EXPECT_EQ(spinner.Position(), 0);
    EXPECT_EQ(spinner.Group(), 64);
    ProcessMessages();

    probesHandled = 0;
    PostMessageW(host.hwnd, kProbe, 0, 0);
    spinner.Step(64);
    EXPECT_EQ(spinner.Position(), 64);
    EXPECT_EQ(probesHandled, 0);  // a whole group never lets messages through
    spinner.Step(1);
    EXPECT_EQ(spinner.Position(), 65);
    EXPECT_EQ(probesHandled, 1);

    for (int i = 0; i < 958; ++i) spinner.Step(1);
    EXPECT_EQ(spinner.Position(), 1023);
    PostMessageW(host.hwnd, kProbe, 0, 0);
    spinner.Step(1);
    EXPECT_EQ(spinner.Position(), 0);
    EXPECT_EQ(probesHandled, 2);

    // A WM_QUIT met while stepping is left for the message loop.
    PostQuitMessage(3);
    spinner.Step(1);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 3u);

    StepOn(nullptr, 1);  // no spinner: nothing happens
}

TEST(Spinner, PaintsTheSectorOnTheScreen) {
    Host host;
    TSpinner spinner(host.hwnd);
    EXPECT_EQ(spinner.Buffer().Width, 0);  // created empty
    ASSERT_TRUE(spinner.Create(host.hwnd, 8, 8, 17, 17));
    spinner.Paint();
    EXPECT_EQ(spinner.Buffer().Width, 17);
    EXPECT_EQ(spinner.Buffer().Height, 17);
    EXPECT_EQ(spinner.Buffer().Rows.size(), 17u);

    HDC dc = GetDC(spinner.hwnd());
    if (GetDeviceCaps(dc, BITSPIXEL) < 24) {
        ReleaseDC(spinner.hwnd(), dc);
        GTEST_SKIP() << "the display has too few colours to compare pixels";
    }
    EXPECT_EQ(GetPixel(dc, 15, 8), Grey(59));
    EXPECT_EQ(GetPixel(dc, 8, 1), GetSysColor(COLOR_BTNFACE));
    EXPECT_EQ(GetPixel(dc, 0, 0), GetSysColor(COLOR_BTNFACE));

    spinner.Step(256);  // a quarter turn: the sector stands upright
    EXPECT_EQ(GetPixel(dc, 12, 4), Grey(84));
    EXPECT_EQ(GetPixel(dc, 15, 8), GetSysColor(COLOR_BTNFACE));

    // Repainted by the window system too, after something covered it.
    InvalidateRect(spinner.hwnd(), nullptr, FALSE);
    UpdateWindow(spinner.hwnd());
    EXPECT_EQ(GetPixel(dc, 12, 4), Grey(84));
    ReleaseDC(spinner.hwnd(), dc);
}

TEST(Spinner, ZeroSizeDrawsNothing) {
    Host host;
    TSpinner spinner(host.hwnd);
    ASSERT_TRUE(spinner.Create(host.hwnd, 8, 8, 0, 17));
    spinner.Paint();
    spinner.Step(1);
    EXPECT_EQ(spinner.Buffer().Width, 0);
    EXPECT_TRUE(spinner.Buffer().Pixels.empty());

    TSpinner noWindow(nullptr);  // never placed: steps still turn it
    noWindow.Step(5);
    EXPECT_EQ(noWindow.Position(), 5);
}
