/*
 * Shows the model's position as a picture in a child window and pumps the thread's messages during
 * long work. A step advances the model, lets waiting messages through when the model reports it,
 * then paints directly; WM_PAINT ends in the same drawing routine. Window and object find each
 * other through GWLP_USERDATA and hwnd_. Each link is cleared when its other end goes, so either
 * may be destroyed first.
 */
#include "spinner.h"

namespace vortaq::uninstall {

namespace {
const wchar_t kSpinnerClass[] = L"VortaqUninstallSpinner";

// The button-face colour as 0x00RRGGBB, the layout of the spinner's pixels.
uint32_t ButtonFace() {
    const COLORREF c = GetSysColor(COLOR_BTNFACE);
    // COLORREF keeps red in its lowest byte while the pixels keep blue there, so the outer bytes
    // change places: 0x00112233 becomes 0x00332211.
    return (static_cast<uint32_t>(GetRValue(c)) << 16) | (static_cast<uint32_t>(GetGValue(c)) << 8) | GetBValue(c);
}
}  // namespace

void DispatchWindowMessage(MSG& msg) {
    // A message posted to the thread has no window, hence no root, and goes straight to the plain
    // dispatch.
    HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
    if (!root || !IsDialogMessageW(root, &msg)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void ProcessMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // PeekMessageW has already taken the WM_QUIT off the queue. It is posted again with
            // its exit code, and the loop must return at once or it would fetch the same message
            // forever.
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        DispatchWindowMessage(msg);
    }
}

TSpinner::TSpinner(HWND owner) : owner_(owner) { buffer_.Resize(0, 0); }

TSpinner::~TSpinner() {
    if (hwnd_) {
        // Cleared first, so the messages that DestroyWindow sends find no object in WindowProc.
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
}

bool TSpinner::Create(HWND parent, int left, int top, int width, int height) {
    static const bool registered = [] {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
        wc.lpszClassName = kSpinnerClass;
        return RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    if (!registered) return false;
    hwnd_ = CreateWindowExW(0, kSpinnerClass, L"", WS_CHILD | WS_VISIBLE, left, top, width, height, parent, nullptr,
                            GetModuleHandleW(nullptr), this);
    return hwnd_ != nullptr;
}

void TSpinner::Step(int32_t n) {
    // A handler run here may destroy the window; WM_NCDESTROY then nulls hwnd_ and Paint does
    // nothing.
    if (model_.Advance(n)) ProcessMessages();
    Paint();
}

void TSpinner::Paint() {
    if (!hwnd_) return;
    HDC dc = GetDC(hwnd_);
    if (!dc) return;
    PaintTo(dc);
    ReleaseDC(hwnd_, dc);
}

void TSpinner::PaintTo(HDC dc) {
    RECT r;
    GetClientRect(hwnd_, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return;
    RenderSpinner(buffer_, w, h, model_.Position, ButtonFace());
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;  // row 0 at the top
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(w), static_cast<DWORD>(h), 0, 0, 0, static_cast<UINT>(h),
                      buffer_.Pixels.data(), &info, DIB_RGB_COLORS);
}

LRESULT CALLBACK TSpinner::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        // CreateWindowExW sends messages before it returns, and PaintTo needs hwnd_ by then.
        if (auto* created = static_cast<TSpinner*>(create->lpCreateParams)) created->hwnd_ = hwnd;
    }
    auto* self = reinterpret_cast<TSpinner*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (message) {
    case WM_ERASEBKGND: return 1;  // every pixel is painted
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        if (self) self->PaintTo(dc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_NCDESTROY:
        if (self) self->hwnd_ = nullptr;
        break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace vortaq::uninstall
