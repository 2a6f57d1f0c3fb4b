/*
 * Runs the uninstaller's window, from filling the package list to removing what is ticked. Create
 * leads through WM_CREATE to CreateControls and then FormCreate, which derives the prefix, loads
 * the packages and prepares the system for a purge. A click on OK takes the ticks, removes those
 * packages, reloads the list and, if every row was ticked and the user agreed, runs the driver
 * purge. Rows of the list and entries of items_ share their index, and busy_ keeps the form from
 * being closed or started again meanwhile.
 */
#include "form.h"

#include <commctrl.h>

#include "portable/names.h"
#include "spinner.h"
#include "win_text.h"

namespace vortaq::uninstall {

namespace {

const wchar_t kFormClass[] = L"VortaqUninstallForm";
constexpr int kClientWidth = 465;
constexpr int kClientHeight = 321;
constexpr int kPanel2Width = 201;
constexpr int kOkId = IDOK;       // Enter clicks the default button
constexpr int kCloseId = 102;     // not IDCANCEL: Esc does not close the form

void SetMax(HWND bar, int maximum) { SendMessageW(bar, PBM_SETRANGE32, 0, maximum); }

// Passes removal progress to the bar, which it does not own. StepIt moves by the step of 1 set in
// CreateControls.
class BarProgress : public ProgressSink {
public:
    explicit BarProgress(HWND bar) : bar_(bar) {}
    void SetToMinimum() override { SendMessageW(bar_, PBM_SETPOS, 0, 0); }
    void SetMaximum(int maximum) override { SetMax(bar_, maximum); }
    void StepIt() override { SendMessageW(bar_, PBM_STEPIT, 0, 0); }

private:
    HWND bar_;
};

// Resets the busy state on every way out of the handler.
template <typename F>
struct Finally {
    F f;
    ~Finally() { f(); }
};
// Deduction guide that lets "Finally x{lambda}" work without naming the lambda's type, which an
// aggregate needs in C++17.
template <typename F>
Finally(F) -> Finally<F>;

}  // namespace

std::wstring NoteText() {
    return L"Note \r\n"
           L"Select the device(s) associated software to be deleted by clicking the check box corresponding to the "
           L"device name.\r\n"
           L"\r\n"
           L"Click \"OK\" button to intiate the removal of selected software.";
}

// options_ is declared before dialogs_ and policy_ and so is ready when they read it. dialogs_ may
// point at this object's own systemDialogs_, so a copied form would point into the other one; the
// class forbids copying.
TDeInstForm::TDeInstForm(FormOptions options)
    : options_(std::move(options)),
      dialogs_(options_.dialogs ? options_.dialogs : &systemDialogs_),
      policy_(options_.policy ? *options_.policy : SafetyPolicy::FromSystem()) {
    if (options_.programPath.empty()) {
        wchar_t path[32768];
        const DWORD n = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
        options_.programPath.assign(path, n);
    }
    if (!options_.windowsDir) options_.windowsDir = GetWindowsDir;
}

TDeInstForm::~TDeInstForm() {
    if (hwnd_) {
        // Detaches the object first, so the messages sent by DestroyWindow go to DefWindowProcW
        // instead of a form being destroyed. On this path WM_DESTROY therefore posts no quit
        // message. The font goes last, after the controls that use it.
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
    if (font_) DeleteObject(font_);
}

HWND TDeInstForm::Create(int showCommand) {
    // Registration happens once per process, at the first Create; a class that already exists
    // counts as success.
    static const bool registered = [] {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
        wc.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = kFormClass;
        return RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    if (!registered) return nullptr;

    const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    RECT r = {0, 0, kClientWidth, kClientHeight};
    AdjustWindowRectEx(&r, style, FALSE, 0);
    const int w = r.right - r.left, h = r.bottom - r.top;
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // Half of the space left over goes before the window: a work area 1920 wide and a window 480
    // wide give 720 from its left edge.
    const int x = work.left + ((work.right - work.left) - w) / 2;
    const int y = work.top + ((work.bottom - work.top) - h) / 2;
    // The returned handle is not needed: WindowProc sets hwnd_ at WM_NCCREATE and Handle clears it
    // at WM_NCDESTROY, so a non-null hwnd_ below means that the window exists.
    CreateWindowExW(0, kFormClass, L"", style, x, y, w, h, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (hwnd_) {
        ShowWindow(hwnd_, showCommand);
        UpdateWindow(hwnd_);
        SetFocus(CardList);
    }
    return hwnd_;
}

void TDeInstForm::CreateControls() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    font_ = CreateFontW(-11, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"MS Sans Serif");
    auto make = [&](DWORD exStyle, const wchar_t* cls, const wchar_t* text, DWORD style, int id) {
        // Position and size are placeholders; Layout, called once all controls exist, sets the
        // real ones.
        HWND control = CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, hwnd_,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
        return control;
    };
    Label1 = make(0, L"STATIC", L"Currently Installed Software:", SS_LEFT | SS_NOPREFIX, 0);
    CardList = make(WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"",
                    WS_TABSTOP | LVS_REPORT | LVS_NOCOLUMNHEADER | LVS_SINGLESEL | LVS_SHOWSELALWAYS, 100);
    ListView_SetExtendedListViewStyle(CardList, LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
    // Report view shows rows only when there is a column; Layout later replaces this width.
    LVCOLUMNW column = {};
    column.mask = LVCF_WIDTH;
    column.cx = 200;
    ListView_InsertColumn(CardList, 0, &column);
    ProgressBar = make(0, PROGRESS_CLASSW, L"", 0, 101);
    ShowWindow(ProgressBar, SW_HIDE);
    SetMax(ProgressBar, 20);
    SendMessageW(ProgressBar, PBM_SETSTEP, 1, 0);
    lblNote = make(0, L"STATIC", L"", SS_LEFT | SS_NOPREFIX, 0);
    btnOK = make(0, L"BUTTON", L"&OK", WS_TABSTOP | BS_DEFPUSHBUTTON, kOkId);
    EnableWindow(btnOK, FALSE);
    btnCancel = make(0, L"BUTTON", L"&Close", WS_TABSTOP | BS_PUSHBUTTON, kCloseId);
    Layout();
}

// Places everything from the client size. At 465 x 321, left is 264 and the list is 249 wide and
// 257 high; OK starts at (392, 256) and Close at (392, 288), both ending 8 pixels from the right
// edge.
void TDeInstForm::Layout() {
    RECT client;
    GetClientRect(hwnd_, &client);
    const int w = client.right, h = client.bottom;
    const int left = w - kPanel2Width;  // width of Panel1, start of Panel2
    const int listWidth = left - 8 - 7;
    MoveWindow(Label1, 8, 16, 161, 13, TRUE);
    MoveWindow(CardList, 8, 32, listWidth, h - 32 - 32, TRUE);
    RECT inner;
    // Measured after the list has been moved, so the column fits the new width inside the border.
    GetClientRect(CardList, &inner);
    ListView_SetColumnWidth(CardList, 0, inner.right > 0 ? inner.right : listWidth);
    MoveWindow(ProgressBar, 8, h - 25, listWidth, 17, TRUE);
    MoveWindow(lblNote, left + 8, 32, 185, h - 32 - 72, TRUE);
    MoveWindow(btnOK, left + 128, h - 65, 65, 25, TRUE);
    MoveWindow(btnCancel, left + 128, h - 33, 65, 25, TRUE);
    if (spinner_ && spinner_->hwnd()) MoveWindow(spinner_->hwnd(), 8, h - 25, 17, 17, TRUE);
}

// Empty until FormCreate has set removal_.
std::wstring TDeInstForm::InstalledPackagesKey() const { return removal_ ? removal_->InstalledPackagesKey() : std::wstring(); }

void TDeInstForm::FormCreate() {
    prefix_ = PrefixFromProgramPath(options_.programPath);
    SetWindowTextW(hwnd_, (prefix_ + L" Uninstaller").c_str());
    SetWindowTextW(lblNote, NoteText().c_str());
    // Must come before LoadPackages, which reads through removal_ without testing it.
    removal_.emplace(prefix_, policy_);
    LoadPackages();
    // SetupAPI is looked up while the system folders are still those of the program's own
    // width; the purge later uses what was found.
    if (!options_.uninstaller) SystemOemInfUninstaller();
    DisableFsRedirection();
}

// Rebuilds the rows and the parallel vectors together, so row i, items_[i], PackageNames[i] and
// PackageFolders[i] describe the same package. Any index taken before a call is stale after it.
void TDeInstForm::LoadPackages() {
    ValueNames.clear();
    PackageNames.clear();
    PackageFolders.clear();
    ListView_DeleteAllItems(CardList);
    items_ = removal_->LoadPackages(&ValueNames);
    for (size_t i = 0; i < items_.size(); ++i) {
        std::wstring text = items_[i].Text();
        LVITEMW item = {};
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(i);
        item.pszText = text.data();
        ListView_InsertItem(CardList, &item);
    }
    if (items_.empty()) return;
    for (const auto& item : items_) {
        PackageNames.push_back(item.name);
        PackageFolders.push_back(item.folder);
    }
    EnableWindow(btnOK, TRUE);
}

void TDeInstForm::SetBusy(bool busy) {
    busy_ = busy;
    EnableWindow(CardList, !busy);
    EnableWindow(btnOK, !busy);
    EnableWindow(btnCancel, !busy);
    ShowWindow(ProgressBar, busy ? SW_SHOW : SW_HIDE);
}

// Takes the ticks, asks about the purge, removes, reloads and purges, in that order. The busy
// state ends with the inner block, before a result is shown. Being public, the method can be
// called while the button is disabled, hence the first test.
void TDeInstForm::btnOKClick() {
    if (busy_ || !IsWindowEnabled(btnOK)) return;
    SetBusy(true);
    bool purge = true;
    bool completed = false;
    // Kept until the form is enabled again, so that the error box appears over a usable window.
    std::optional<std::wstring> error;
    {
        Finally restore{[&] { SetBusy(false); }};
        try {
            const int count = ListView_GetItemCount(CardList);
            std::vector<bool> ticked(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) {
                ticked[static_cast<size_t>(i)] = ListView_GetCheckState(CardList, i) != 0;
                // One row without a tick rules out the purge: with two of three ticked, no
                // question is asked and only those two packages go.
                if (!ticked[static_cast<size_t>(i)]) purge = false;
            }
            if (purge) {
                // Asked before anything is removed, so Cancel leaves all packages in place, while
                // No still removes them but skips the purge.
                const int answer = dialogs_->Show(hwnd_, kPurgeQuestion, kPurgeCaption, MB_YESNOCANCEL | MB_ICONQUESTION);
                if (answer == IDCANCEL) return;
                if (answer == IDNO) purge = false;
            }
            BarProgress progress(ProgressBar);
            for (size_t i = 0; i < ticked.size() && i < items_.size(); ++i)
                if (ticked[i]) removal_->RemovePackage(items_, ticked, i, &progress);
            // Only after the loop, since a reload renumbers the rows by which ticked is indexed.
            LoadPackages();
            // Makes room for the spinner, which RunPurge puts at the bar's left end; the form
            // itself is still busy.
            ShowWindow(ProgressBar, SW_HIDE);
            if (purge) RunPurge();
            completed = true;
        } catch (const UninstallError& e) {
            error = e.message();
        } catch (const std::exception& e) {
            error = WidenAnsi(e.what());
        }
    }
    if (error) {
        dialogs_->Show(hwnd_, *error, ErrorCaption(), MB_OK | MB_ICONERROR);
        return;
    }
    if (!completed) return;
    dialogs_->Show(hwnd_, kCompleteText, kCompleteCaption, MB_OK | MB_ICONINFORMATION);
    // Reached only when the purge raised no error; after a failed one the form stays open.
    if (purge) Close();
}

void TDeInstForm::RunPurge() {
    TSpinner spinner(hwnd_);
    RECT bar;
    GetWindowRect(ProgressBar, &bar);
    // A RECT is treated as two points here, turning screen coordinates into client ones. A hidden
    // bar still has its rectangle.
    MapWindowPoints(nullptr, hwnd_, reinterpret_cast<POINT*>(&bar), 2);
    const int size = bar.bottom - bar.top;
    spinner.Create(hwnd_, bar.left, bar.top, size, size);
    spinner_ = &spinner;
    // Declared after spinner and so destroyed before it: spinner_ is null again before the object
    // it points to is gone, even when the purge raises an error.
    Finally forget{[&] { spinner_ = nullptr; }};
    spinner.Paint();
    DriverPurge purge(prefix_, policy_, DriverNameTable::Default(), options_.uninstaller);
    purge.Run(options_.windowsDir(), &spinner);
}

void TDeInstForm::btnCancelClick() { Close(); }

void TDeInstForm::Close() {
    // DestroyWindow clears hwnd_ by way of WM_NCDESTROY, so a second call does nothing.
    if (hwnd_) DestroyWindow(hwnd_);
}

std::wstring TDeInstForm::ErrorCaption() const {
    std::wstring name = ExtractFileName(options_.programPath);
    // Cuts at the last dot: "Setup.v2.exe" gives "Setup.v2", and a name without a dot is used
    // whole.
    const size_t dot = name.find_last_of(L'.');
    return dot == std::wstring::npos ? name : name.substr(0, dot);
}

// Ties the window to its object: Create passes the form as the creation parameter, and WM_NCCREATE
// stores it. Messages that arrive earlier, or after the pointer is cleared, get the default
// handling.
LRESULT CALLBACK TDeInstForm::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* form = static_cast<TDeInstForm*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
        form->hwnd_ = hwnd;
    }
    auto* self = reinterpret_cast<TDeInstForm*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
    return self->Handle(message, wParam, lParam);
}

LRESULT TDeInstForm::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        CreateControls();
        FormCreate();
        return 0;
    case WM_SIZE:
        // No layout before CreateControls has made the list.
        if (CardList) Layout();
        return 0;
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED) {
            if (LOWORD(wParam) == kOkId) btnOKClick();
            else if (LOWORD(wParam) == kCloseId) btnCancelClick();
        }
        return 0;
    case WM_CTLCOLORSTATIC: {
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
        // A system brush, owned by Windows and not to be deleted.
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_CLOSE:
        // While a removal runs (its purge lets messages through) the form stays.
        if (!busy_) Close();
        return 0;
    case WM_DESTROY:
        if (options_.endsProgram) PostQuitMessage(0);
        return 0;
    case WM_NCDESTROY: {
        // Copied because the member is cleared first, while the last default handling still needs
        // the handle.
        HWND hwnd = hwnd_;
        hwnd_ = nullptr;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    }
    return DefWindowProcW(hwnd_, message, wParam, lParam);
}

}  // namespace vortaq::uninstall
