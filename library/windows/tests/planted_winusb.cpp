// A WinUSB.dll planted beside the seam's test program: the seam must never load it. Its
// entry points have the WinUSB names, so a seam that loaded it would find all eight.
#include <windows.h>

#define PLANTED(name) \
  extern "C" __declspec(dllexport) BOOL WINAPI name() { return FALSE; }
PLANTED(WinUsb_Initialize)
PLANTED(WinUsb_Free)
PLANTED(WinUsb_ControlTransfer)
PLANTED(WinUsb_GetDescriptor)
PLANTED(WinUsb_QueryInterfaceSettings)
PLANTED(WinUsb_QueryPipe)
PLANTED(WinUsb_WritePipe)
PLANTED(WinUsb_ReadPipe)
