// Device-interface classes under which the boards are registered by their driver installation.
// Shared by discovery (which enumerates them) and by the simulated bus (which registers its
// boards under them).
#pragma once

#include "platform.h"

namespace vortaq::platform {

// Boards running on the Cypress CyUSB driver, as our driver package registers them.
inline constexpr Guid kCyUsbDeviceGuid = {
    0x5D2A1C47, 0x93E1, 0x4B0C, {0x8F, 0x61, 0x27, 0xC4, 0x0A, 0x93, 0xD5, 0x18}};

// Boards running on the WinUSB driver, as our driver package registers them.
inline constexpr Guid kWinUsbDeviceGuid = {
    0xB7E41F02, 0x6C3D, 0x4E95, {0xA2, 0x17, 0x5E, 0x90, 0xC8, 0x3B, 0x71, 0x4D}};

// The CyUSB driver's own published class; boards waiting for their firmware appear under it.
inline constexpr Guid kCyUsbDrvGuid = {
    0xAE18AA60, 0x7F6A, 0x11D4, {0x97, 0xDD, 0x00, 0x01, 0x02, 0x29, 0xB9, 0x59}};

inline bool SameGuid(const Guid& a, const Guid& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

}  // namespace vortaq::platform
