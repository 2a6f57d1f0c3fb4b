// The uninstaller program: one form; closing it ends the program.
#include <windows.h>
#include <commctrl.h>

#include "form.h"
#include "spinner.h"

// Registers the list-view and progress-bar classes before the form is created, then pumps messages
// until WM_QUIT, whose code becomes the exit code. A form that cannot be created ends the program
// with 1.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int showCommand) {
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);

    vortaq::uninstall::TDeInstForm DeInstForm{vortaq::uninstall::FormOptions{}};
    if (!DeInstForm.Create(showCommand)) return 1;

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) vortaq::uninstall::DispatchWindowMessage(msg);
    return static_cast<int>(msg.wParam);
}
