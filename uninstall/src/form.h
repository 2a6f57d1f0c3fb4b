// The uninstaller's one window: the list of installed packages with check boxes, the note, OK
// and Close, the progress bar, and the spinner during the driver purge.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver_purge.h"
#include "package_removal.h"
#include "safety.h"

namespace vortaq::uninstall {

class TSpinner;

// Message boxes, so that a test can answer them.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // As MessageBoxW: returns the button chosen (IDYES, IDNO, IDCANCEL, IDOK).
    virtual int Show(HWND owner, const std::wstring& text, const std::wstring& caption, UINT flags) = 0;
};

class SystemDialogs : public Dialogs {
public:
    int Show(HWND owner, const std::wstring& text, const std::wstring& caption, UINT flags) override {
        return MessageBoxW(owner, text.c_str(), caption.c_str(), flags);
    }
};

struct FormOptions {
    std::wstring programPath;                  // whose file name gives the prefix; "" = the running program
    std::function<std::wstring()> windowsDir;  // the folder the purge walks; empty = the system's
    Dialogs* dialogs = nullptr;                // null = message boxes
    std::optional<SafetyPolicy> policy;        // none = the running system's
    OemInfUninstaller uninstaller;             // empty = SetupAPI's
    bool endsProgram = true;                   // closing the form ends the message loop
};

// Texts of the form.
inline constexpr wchar_t kPurgeQuestion[] =
    L"After uninstalling all packages, do you want to search for and remove all driver files?";
inline constexpr wchar_t kPurgeCaption[] = L"Remove Driver Files";
inline constexpr wchar_t kCompleteText[] = L"Uninstall process complete.";
inline constexpr wchar_t kCompleteCaption[] = L"Complete";
std::wstring NoteText();

class TDeInstForm {
public:
    explicit TDeInstForm(FormOptions options);
    ~TDeInstForm();
    TDeInstForm(const TDeInstForm&) = delete;
    TDeInstForm& operator=(const TDeInstForm&) = delete;

    // Creates the window centred on the screen (FormCreate runs inside) and shows it.
    HWND Create(int showCommand);
    HWND hwnd() const { return hwnd_; }

    // Events.
    void FormCreate();
    void btnOKClick();
    void btnCancelClick();

    // (Re)fills CardList, PackageNames and PackageFolders from the package key.
    void LoadPackages();

    const std::wstring& Prefix() const { return prefix_; }
    std::wstring InstalledPackagesKey() const;

    // Controls (Panel1 and Panel2 of the design are the left part and the right 201 pixels).
    HWND Label1 = nullptr, CardList = nullptr, ProgressBar = nullptr;
    HWND lblNote = nullptr, btnOK = nullptr, btnCancel = nullptr;

    std::vector<std::wstring> ValueNames;
    std::vector<std::wstring> PackageNames;
    std::vector<std::wstring> PackageFolders;

    // The spinner while a purge runs (else null).
    TSpinner* Spinner() const { return spinner_; }

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void CreateControls();
    void Layout();
    void Close();
    void SetBusy(bool busy);
    void RunPurge();
    std::wstring ErrorCaption() const;

    FormOptions options_;
    SystemDialogs systemDialogs_;
    Dialogs* dialogs_;
    SafetyPolicy policy_;
    std::optional<PackageRemoval> removal_;
    std::vector<PackageItem> items_;
    std::wstring prefix_;
    HWND hwnd_ = nullptr;
    HFONT font_ = nullptr;
    TSpinner* spinner_ = nullptr;
    bool busy_ = false;
};

}  // namespace vortaq::uninstall
