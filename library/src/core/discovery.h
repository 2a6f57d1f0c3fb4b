// Discovery of attached boards, the lazy open of a bound slot with the product table, and the
// firmware-2 gate.
#pragma once

#include <cstdint>
#include <optional>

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

// The chunk size of long bulk transfers after every open.
inline constexpr uint32_t kDefaultStreamingBlockSize = 0x7C00;

// The capability fields a product gives a slot: the product table's row for its product ID,
// over all-zero values (an unlisted product has every field 0 and bGetName false). The
// library's one product table: the open, the simulated boards and the product document
// (docs/products.md) all take it from here.
struct ProductCapabilities {
  uint32_t DIOBytes = 0;
  uint32_t DIOConfigBits = 0;  // as many as DIOBytes unless the row gives another count
  uint32_t Counters = 0;
  uint32_t Tristates = 0;
  bool bGateSelectable = false;
  double RootClock = 0.0;
  bool bGetName = false;
  uint32_t ConfigBytes = 0;
  uint32_t ImmDACs = 0;
  uint32_t ImmADCs = 0;
  bool bDACBoardRange = false;
  bool bDACChannelCal = false;
  bool bDACStream = false;
  bool bDACDIOStream = false;
  std::optional<int32_t> DACsUsed;  // only the products that set it; the others keep the slot's
  bool bADCBulk = false;
  uint32_t ADCChannels = 0;
  uint32_t ADCMUXChannels = 0;
  uint8_t RangeShift = 0;
  bool bDIOStream = false;
  bool bDIODebounce = false;
  bool bDIOSPI = false;
  bool bSetCustomClocks = false;
  uint32_t WDGBytes = 0;
  bool bClearFIFO = false;
  int32_t FlashSectors = 0;
};
ProductCapabilities CapabilitiesOf(uint32_t pid);

// Stores a product's capabilities in the slot (StreamingBlockSize back to its default, the
// analog-input workers and ring dropped).
void StoreCapabilities(TDeviceData& dev, const ProductCapabilities& caps);

// Resets the capability fields and applies the product table's row for `pid`.
void ApplyProductTable(TDeviceData& dev, uint32_t pid);

// 0 when the board's firmware has the firmware-2 features, 50 when not, or the query's status.
Status RequireFirmware20(uint32_t slot);

}  // namespace vortaq
