// The form, created in the test's own process on the test display: its controls and texts,
// and the OK button's whole course with the message boxes answered by the test.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <array>
#include <deque>
#include <functional>
#include <memory>

#include "form.h"
#include "spinner.h"
#include "test_support.h"

using namespace vortaq::uninstall;
using namespace vortaq::uninstall::testing;

namespace {

struct Shown {
    std::wstring text, caption;
    UINT flags;
};

class ScriptedDialogs : public Dialogs {
public:
    // Stands in for a message box: it records the call first, then runs onShow, so the hook can
    // look at the form at the moment the user would see the box. Answers are taken in order, and
    // once they run out IDOK is returned, so a closing message needs no scripted answer.
    int Show(HWND, const std::wstring& text, const std::wstring& caption, UINT flags) override {
        shown.push_back({text, caption, flags});
        if (onShow) onShow();
        if (answers.empty()) return IDOK;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::deque<int> answers;
    std::vector<Shown> shown;
    std::function<void()> onShow;
};

// left, top, width, height in the parent's client area
using Rect = std::array<LONG, 4>;
Rect Bounds(HWND control) {
    RECT r;
    GetWindowRect(control, &r);
    // The RECT is passed as two points, its top left and bottom right corners, and both are moved
    // from screen to parent coordinates.
    MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
    return Rect{r.left, r.top, r.right - r.left, r.bottom - r.top};
}

std::wstring TextOf(HWND hwnd) {
    wchar_t buffer[1024] = {};
    GetWindowTextW(hwnd, buffer, 1024);
    return buffer;
}

class FormTest : public ::testing::Test {
protected:
    // The Start menu folders made by InstallThree lie under the common Programs folder and not in
    // the sandbox, so they are removed here by name. The form goes first, while the dialogs and
    // strings its options refer to still exist.
    ~FormTest() override {
        form.reset();
        RemoveTree(CommonPrograms() + L"\\" + prefix.Name());
    }

    void InstallThree() {
        // The names are neither in order nor in one case, which makes the list's sorting visible:
        // alpha, Beta, gamma is the order regardless of case, while comparing character codes
        // would put Beta first.
        for (const wchar_t* name : {L"gamma", L"alpha", L"Beta"}) {
            const std::wstring folder = box.Path(name);
            InstallPackage(prefix, FakePackage{name, name, folder, {folder + L"\\bin\\" + name + L".dll"}, {},
                                               CommonPrograms() + L"\\" + prefix.Name() + L"\\" + name});
        }
        prefix.WriteUninstallEntry();
    }

    // Creates a real form whose surroundings belong to the test. The hooks capture this fixture,
    // so the form must not outlive it. ProcessMessages at the end handles what creation left in
    // the queue before a test looks at the controls.
    void Open() {
        FormOptions options;
        // The form takes its prefix from this file name, which leads it to the registry keys of
        // this test's own prefix.
        options.programPath = L"C:\\Program Files\\Maker\\" + prefix.Name() + L"Uninstall.exe";
        // The folder is looked up when the form asks for it, so a test can change windowsDir after
        // the fixture is built.
        options.windowsDir = [this] { return windowsDir; };
        options.dialogs = &dialogs;
        // Replaces the driver uninstall: the INF name is only recorded, and duringPurge gives a
        // test a moment inside the purge, with the form still busy.
        options.uninstaller = [this](const std::string& inf) {
            uninstalled.push_back(inf);
            if (duringPurge) duringPurge();
        };
        options.endsProgram = false;
        form = std::make_unique<TDeInstForm>(options);
        ASSERT_NE(form->Create(SW_SHOWNORMAL), nullptr);
        hwnd = form->hwnd();
        ProcessMessages();
    }

    void ClickOK() {
        // The notification is sent to the form directly, so it arrives even when the button is
        // disabled, and SendMessageW returns only when the handler is done. A test can therefore
        // check the outcome on its next line.
        SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(form->btnOK));
    }
    void Tick(int index) { ListView_SetCheckState(form->CardList, index, TRUE); }

    std::vector<std::wstring> ListTexts() const {
        std::vector<std::wstring> texts;
        const int count = ListView_GetItemCount(form->CardList);
        for (int i = 0; i < count; ++i) {
            wchar_t buffer[1024] = {};
            ListView_GetItemText(form->CardList, i, 0, buffer, 1024);
            texts.push_back(buffer);
        }
        return texts;
    }

    // The state to which the form must return after a removal, a cancelled question or an error:
    // list and buttons usable, progress bar hidden.
    void ExpectIdle() const {
        EXPECT_TRUE(IsWindowEnabled(form->CardList));
        EXPECT_TRUE(IsWindowEnabled(form->btnOK));
        EXPECT_TRUE(IsWindowEnabled(form->btnCancel));
        EXPECT_FALSE(IsWindowVisible(form->ProgressBar));
    }

    // The order of these members matters. windowsDir is built from box, so box comes first; form
    // comes after the members its options use, so it is also destroyed before them.
    Sandbox box{L"form"};
    RegistryPrefix prefix{L"Fm"};
    ScriptedDialogs dialogs;
    std::vector<std::string> uninstalled;
    std::function<void()> duringPurge;
    std::wstring windowsDir = box.Path(L"Win");
    std::unique_ptr<TDeInstForm> form;
    HWND hwnd = nullptr;
};

}  // namespace

TEST_F(FormTest, ControlsTextsAndPlaces) {
    InstallThree();
    Open();
    EXPECT_EQ(TextOf(hwnd), prefix.Name() + L" Uninstaller");
    EXPECT_EQ(form->Prefix(), prefix.Name());
    EXPECT_EQ(form->InstalledPackagesKey(), L"\\SOFTWARE\\" + prefix.Name() + L"\\Installed Packages");
    RECT client;
    GetClientRect(hwnd, &client);
    EXPECT_EQ(client.right, 465);
    EXPECT_EQ(client.bottom, 321);

    EXPECT_EQ(TextOf(form->Label1), L"Currently Installed Software:");
    EXPECT_EQ(TextOf(form->lblNote),
              L"Note \r\nSelect the device(s) associated software to be deleted by clicking the check box corresponding "
              L"to the device name.\r\n\r\nClick \"OK\" button to intiate the removal of selected software.");
    EXPECT_EQ(TextOf(form->btnOK), L"&OK");
    EXPECT_EQ(TextOf(form->btnCancel), L"&Close");
    EXPECT_TRUE(GetWindowLongW(form->btnOK, GWL_STYLE) & BS_DEFPUSHBUTTON);
    ExpectIdle();
    PBRANGE range;
    SendMessageW(form->ProgressBar, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(range.iLow, 0);
    EXPECT_EQ(range.iHigh, 20);

    LOGFONTW font = {};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(form->btnOK, WM_GETFONT, 0, 0)), sizeof font, &font);
    EXPECT_EQ(font.lfWeight, FW_BOLD);
    // A negative lfHeight asks for a character height of 11 units; a positive one would mean the
    // height of the whole cell.
    EXPECT_EQ(font.lfHeight, -11);
    EXPECT_STREQ(font.lfFaceName, L"MS Sans Serif");

    // left, top, width, height as designed; the list grows with the form, the buttons follow its corner.
    EXPECT_EQ(Bounds(form->Label1), (Rect{8, 16, 161, 13}));
    EXPECT_EQ(Bounds(form->CardList), (Rect{8, 32, 249, 257}));
    EXPECT_EQ(Bounds(form->ProgressBar), (Rect{8, 296, 249, 17}));
    EXPECT_EQ(Bounds(form->lblNote), (Rect{272, 32, 185, 217}));
    EXPECT_EQ(Bounds(form->btnOK), (Rect{392, 256, 65, 25}));
    EXPECT_EQ(Bounds(form->btnCancel), (Rect{392, 288, 65, 25}));
    RECT outer;
    GetWindowRect(hwnd, &outer);
    // The frame keeps its thickness, so 100 more outside gives 100 more inside. The list goes from
    // 249 x 257 to 349 x 357, while OK keeps its size and moves from (392, 256) to (492, 356). Its
    // right edge stays 8 from the client's edge: 465 - 457 before, 565 - 557 after.
    SetWindowPos(hwnd, nullptr, 0, 0, outer.right - outer.left + 100, outer.bottom - outer.top + 100,
                 SWP_NOMOVE | SWP_NOZORDER);
    EXPECT_EQ(Bounds(form->CardList), (Rect{8, 32, 349, 357}));
    EXPECT_EQ(Bounds(form->ProgressBar), (Rect{8, 396, 349, 17}));
    EXPECT_EQ(Bounds(form->lblNote), (Rect{372, 32, 185, 317}));
    EXPECT_EQ(Bounds(form->btnOK), (Rect{492, 356, 65, 25}));

    const std::vector<std::wstring> expected = {L"alpha, " + box.Path(L"alpha"), L"Beta, " + box.Path(L"Beta"),
                                                L"gamma, " + box.Path(L"gamma")};
    EXPECT_EQ(ListTexts(), expected);
    // Names and folders stand at the same index as their row in the list, so a ticked row leads to
    // its package by position alone.
    EXPECT_EQ(form->PackageNames, (std::vector<std::wstring>{L"alpha", L"Beta", L"gamma"}));
    EXPECT_EQ(form->PackageFolders, (std::vector<std::wstring>{box.Path(L"alpha"), box.Path(L"Beta"), box.Path(L"gamma")}));
    EXPECT_EQ(form->ValueNames.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(ListView_GetCheckState(form->CardList, i));
}

TEST_F(FormTest, NoPackagesLeavesOkDisabledAndClearsTheUninstallEntry) {
    prefix.WriteUninstallEntry();
    Open();
    EXPECT_TRUE(ListTexts().empty());
    EXPECT_FALSE(IsWindowEnabled(form->btnOK));
    // Opening the form is enough to clear the entry: nothing has been clicked yet, and of its
    // values just Publisher is left.
    EXPECT_EQ(Values(prefix.UninstallKey()), (std::map<std::wstring, std::wstring>{{L"Publisher", prefix.Name()}}));
    ClickOK();  // a disabled button does nothing, even when clicked by message
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(FormTest, TickedPackageGoesWithoutAQuestion) {
    InstallThree();
    Open();
    Tick(1);  // Beta
    dialogs.onShow = [&] { EXPECT_TRUE(IsWindowEnabled(form->btnCancel)); };  // the controls are back first
    ClickOK();
    // One tick out of three is not a full removal, so the driver question is left out and the
    // single box is the completion message.
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, L"Uninstall process complete.");
    EXPECT_EQ(dialogs.shown[0].caption, L"Complete");
    EXPECT_EQ(dialogs.shown[0].flags, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
    EXPECT_EQ(ListTexts(), (std::vector<std::wstring>{L"alpha, " + box.Path(L"alpha"), L"gamma, " + box.Path(L"gamma")}));
    EXPECT_FALSE(Exists(box.Path(L"Beta")));
    EXPECT_TRUE(Exists(box.Path(L"alpha\\bin\\alpha.dll")));
    EXPECT_TRUE(IsWindow(hwnd));
    ExpectIdle();
}

TEST_F(FormTest, AllTickedAnsweredNoRemovesWithoutPurgeAndAsksAgainNextTime) {
    InstallThree();
    // This DLL and the INF value below are what a purge would act on. That both are left alone
    // after the answer No shows that the purge did not run.
    WriteFileAt(windowsDir + L"\\VORTAQ.DLL");
    SetString(prefix.InfKey(), box.Path(L"Drv\\x.inf"), L"oem60.inf");
    Open();
    for (int i = 0; i < 3; ++i) Tick(i);
    dialogs.answers = {IDNO};
    ClickOK();
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[0].text,
              L"After uninstalling all packages, do you want to search for and remove all driver files?");
    EXPECT_EQ(dialogs.shown[0].caption, L"Remove Driver Files");
    EXPECT_EQ(dialogs.shown[0].flags, static_cast<UINT>(MB_YESNOCANCEL | MB_ICONQUESTION));
    EXPECT_EQ(dialogs.shown[1].caption, L"Complete");
    EXPECT_TRUE(ListTexts().empty());
    EXPECT_TRUE(Values(prefix.PackagesKey()).empty());
    EXPECT_EQ(Values(prefix.UninstallKey()).count(L"DisplayName"), 0u);
    EXPECT_TRUE(uninstalled.empty());
    EXPECT_TRUE(Exists(windowsDir + L"\\VORTAQ.DLL"));
    EXPECT_TRUE(IsWindow(hwnd));
    ExpectIdle();  // OK stays enabled on an empty list

    dialogs.shown.clear();
    // The earlier IDNO was used up by the first question, so this answer goes to the second one.
    dialogs.answers = {IDCANCEL};
    ClickOK();  // an empty list counts as all ticked: the question again
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].caption, L"Remove Driver Files");
    EXPECT_TRUE(uninstalled.empty());
    ExpectIdle();
}

TEST_F(FormTest, CancelAtTheQuestionRemovesNothing) {
    InstallThree();
    Open();
    for (int i = 0; i < 3; ++i) Tick(i);
    dialogs.answers = {IDCANCEL};
    ClickOK();
    EXPECT_EQ(dialogs.shown.size(), 1u);  // no completion message
    // The question comes before the first deletion, so Cancel still finds the three packages
    // registered and their files in place.
    EXPECT_EQ(Values(prefix.PackagesKey()).size(), 3u);
    EXPECT_TRUE(Exists(box.Path(L"alpha\\bin\\alpha.dll")));
    EXPECT_EQ(ListTexts().size(), 3u);
    ExpectIdle();
}

TEST_F(FormTest, AllTickedAnsweredYesPurgesWithTheSpinnerAndCloses) {
    InstallThree();
    WriteFileAt(windowsDir + L"\\System32\\VORTAQ.DLL");
    WriteFileAt(windowsDir + L"\\System32\\keep.dll");
    // The value's name is the path of the original INF and its data the name under which the
    // system installed it. The purge passes the data to the uninstaller hook and removes the
    // folder of the path.
    SetString(prefix.InfKey(), box.Path(L"Drv\\x.inf"), L"oem60.inf");
    WriteFileAt(box.Path(L"Drv\\x.inf"));
    Open();
    for (int i = 0; i < 3; ++i) Tick(i);
    dialogs.answers = {IDYES};
    // The handle is kept outside the hook because the spinner object is gone when ClickOK returns,
    // and the checks at the end need the window's former handle.
    HWND spinnerWindow = nullptr;
    duringPurge = [&] {
        // A failed ASSERT here leaves just the lambda, not the test; the check of spinnerWindow
        // after the click catches that case.
        ASSERT_NE(form->Spinner(), nullptr);
        spinnerWindow = form->Spinner()->hwnd();
        EXPECT_EQ(GetParent(spinnerWindow), hwnd);
        // The spinner takes the bar's left and top and uses the bar's height of 17 for both sides,
        // which makes it square.
        EXPECT_EQ(Bounds(spinnerWindow), (Rect{8, 296, 17, 17}));  // where the progress bar was
        EXPECT_FALSE(IsWindowVisible(form->ProgressBar));
        EXPECT_FALSE(IsWindowEnabled(form->btnOK));
        EXPECT_FALSE(IsWindowEnabled(form->btnCancel));
        EXPECT_FALSE(IsWindowEnabled(form->CardList));
        // Sent, not posted, so the form has already dealt with the close request when the next
        // line looks at the window.
        SendMessageW(hwnd, WM_CLOSE, 0, 0);  // the form stays while it works
        EXPECT_TRUE(IsWindow(hwnd));
    };
    ClickOK();
    EXPECT_EQ(uninstalled, std::vector<std::string>{"oem60.inf"});
    EXPECT_FALSE(Exists(box.Path(L"Drv")));
    EXPECT_FALSE(Exists(windowsDir + L"\\System32\\VORTAQ.DLL"));
    EXPECT_TRUE(Exists(windowsDir + L"\\System32\\keep.dll"));
    EXPECT_TRUE(Values(prefix.PackagesKey()).empty());
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[1].text, L"Uninstall process complete.");
    // Shows that the hook ran. Had it not, IsWindow would be false for the null handle as well and
    // the next check would prove nothing.
    EXPECT_NE(spinnerWindow, nullptr);
    EXPECT_FALSE(IsWindow(spinnerWindow));  // destroyed after the purge
    EXPECT_FALSE(IsWindow(hwnd));           // and the form closed
}

TEST_F(FormTest, AnErrorStopsTheRemovalAndIsShown) {
    InstallThree();
    Open();
    Tick(0);  // alpha; gamma's log cannot be read
    // The log of a package that is not ticked is needed too, and it is read before anything is
    // deleted. The failure on gamma therefore leaves alpha's file in place although alpha was
    // ticked.
    LockedFile hold(box.Path(L"gamma\\FileLog.ini"));
    // If the lock were not held, the removal would simply succeed and the checks below would fail
    // for the wrong reason.
    ASSERT_TRUE(hold.Held());
    ClickOK();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_NE(dialogs.shown[0].text.find(L"gamma"), std::wstring::npos);
    EXPECT_EQ(dialogs.shown[0].caption, prefix.Name() + L"Uninstall");
    EXPECT_TRUE(Exists(box.Path(L"alpha\\bin\\alpha.dll")));
    EXPECT_TRUE(IsWindow(hwnd));
    ExpectIdle();
}

TEST_F(FormTest, PurgeWithoutWindowsFolderIsAnError) {
    InstallThree();
    // The hook now returns an empty string for the Windows folder. The removal of packages does
    // not depend on it, so the error appears only once the purge begins.
    windowsDir.clear();
    Open();
    for (int i = 0; i < 3; ++i) Tick(i);
    dialogs.answers = {IDYES};
    ClickOK();
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[1].flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_TRUE(Values(prefix.PackagesKey()).empty());  // the packages went before the purge
    EXPECT_TRUE(IsWindow(hwnd));
    ExpectIdle();
}

TEST_F(FormTest, CloseButtonClosesTheForm) {
    Open();
    // BM_CLICK goes to the button itself, so the button's own notification to the form is tested
    // as well, unlike in ClickOK.
    SendMessageW(form->btnCancel, BM_CLICK, 0, 0);
    EXPECT_FALSE(IsWindow(hwnd));
}
