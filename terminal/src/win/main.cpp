// Trevlo: a one-window serial terminal.

#include <windows.h>
#include <commctrl.h>

#include "main_form.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);

  trevlo::MainForm form;
  if (!form.Create(instance, show)) return 1;

  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    // The dialog manager moves the focus with Tab in the order the controls
    // were made; it dispatches the window's other messages too.
    if (form.Window() && IsDialogMessageA(form.Window(), &message)) continue;
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return static_cast<int>(message.wParam);
}
