// Trevlo: a one-window serial terminal.

#include <windows.h>
#include <commctrl.h>

#include "main_form.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
  // Makes the common controls ready, among them the tooltip class the form uses, before the window
  // is created.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);

  trevlo::MainForm form;
  if (!form.Create(instance, show)) return 1;
  return form.RunMessageLoop();
}
