// USB transport: vendor control transfers on the default pipe and bulk transfers on the data
// pipes, through the CyUSB driver (I/O controls with the 38-byte transfer header) or the WinUSB
// API. Every family sends its requests through these routines.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "platform/platform.h"

namespace vortaq {

// The WinUSB API, loaded by name when the library loads; WinUsbLoaded is false when it is absent.
extern bool WinUsbLoaded;
extern platform::WinUsbApi WinUsbFunctions;
void LoadWinUSB();

// The data stage of a control transfer: its length travels in the 16-bit wLength field.
inline constexpr uint32_t kMaxControlData = 0xFFFF;

// CyUSB I/O-control codes and the transfer header that precedes every CyUSB request.
inline constexpr uint32_t IOCTL_ADAPT_SEND_EP0_CONTROL_TRANSFER = 0x220020;
inline constexpr uint32_t IOCTL_ADAPT_SEND_NON_EP0_DIRECT = 0x22004B;
inline constexpr uint32_t kSingleTransferSize = 38;

// All `pData` buffers below may be an application's memory: control transfers copy them
// through the guarded copies (998 on a fault); bulk transfers hand them to the driver as they are.

// Vendor read (0xC0) on a slot, without the open check. `size`: bytes wanted in, received out.
// A transfer failure answers the last-error value unchanged on CyUSB, translated on WinUSB.
Status ControlRead(uint32_t slot, uint8_t request, uint16_t value, uint16_t index, uint32_t& size,
                   void* pData);
// Vendor write (0x40) on a slot, without the open check. Failures are translated.
Status ControlWrite(uint32_t slot, uint8_t request, uint16_t value, uint16_t index, uint32_t size,
                    const void* pData);
// A control read on a CyUSB slot with any request type (bit 7 is set). Failures untranslated.
Status CyControlIn(uint32_t slot, uint8_t requestType, uint8_t request, uint16_t value,
                   uint16_t index, uint32_t& size, void* pData);
// A vendor write through the CyUSB driver on a handle that belongs to no slot.
Status CyVendorWriteRaw(platform::Handle handle, uint8_t request, uint16_t value, uint16_t index,
                        uint32_t size, const void* pData);

// GenericVendorRead / GenericVendorWrite for the library's own requests: resolve and open the
// device index (written back resolved), then the control transfer.
Status VendorRead(uint32_t& DeviceIndex, uint8_t request, uint16_t value, uint16_t index,
                  uint32_t& size, void* pData);
Status VendorWrite(uint32_t& DeviceIndex, uint8_t request, uint16_t value, uint16_t index,
                   uint32_t size, const void* pData);
// A vendor read that needs every byte it asks for: a shorter reply answers 38 (nothing is
// written to pData beyond what arrived, and callers copy nothing on a non-zero status).
Status VendorReadExact(uint32_t& DeviceIndex, uint8_t request, uint16_t value, uint16_t index,
                       uint32_t size, void* pData);

// Bulk transfers on a resolved, open slot; `transferred` receives the bytes moved (at most size).
Status BulkInNoOpen(uint32_t slot, uint32_t pipeId, void* pData, uint32_t size, uint32_t& transferred);
Status BulkOutNoOpen(uint32_t slot, uint32_t pipeId, const void* pData, uint32_t size,
                     uint32_t& transferred);

// The thread's last-error value, or 31 when a failed call left none.
Status LastErrorOrGenFailure();

}  // namespace vortaq
