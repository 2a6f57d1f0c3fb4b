#pragma once
// Identifiers of the terminal window's class, controls and receive event,
// shared by the window and the test that drives it.

#include <windows.h>

namespace trevlo {

inline constexpr char kMainFormClass[] = "TrevloMainForm";
inline constexpr char kMainFormCaption[] = "Trevlo";

// The serial-port control posts its events to the window as this message,
// with the CommEvent code as wParam.
inline constexpr UINT kCommEventMessage = WM_APP + 1;

enum ControlId : int {
  kPortLabelId = 101,
  kPortTextId,
  kBaudLabelId,
  kBaudComboId,
  kConnectButId,
  kConvoTextId,
  kLineTextId,
  kSendButId,
};

}  // namespace trevlo
