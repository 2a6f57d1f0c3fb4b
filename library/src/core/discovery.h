// Discovery of attached boards, the lazy open of a bound slot with the product table, and the
// firmware-2 gate.
#pragma once

#include <cstdint>

#include "core/device_table.h"
#include "core/status.h"

namespace vortaq {

// Binds every newly found board to the lowest free slot: CyUSB boards first, then (when the
// WinUSB API is loaded) WinUSB boards. Never unbinds, never sends a request, reports nothing.
void ScanDevices();

// Opens a bound slot once: reads the device descriptor and applies the product table.
// 0 at once when the slot is open; 2 (empty), 1617 (removed), 30 (short descriptor) or the
// descriptor read's status.
Status OpenDevice(uint32_t slot);

// Resets the capability fields and applies the product table's row for `pid`.
void ApplyProductTable(TDeviceData& dev, uint32_t pid);

// 0 when the board's firmware has the firmware-2 features, 50 when not, or the query's status.
Status RequireFirmware20(uint32_t slot);

}  // namespace vortaq
