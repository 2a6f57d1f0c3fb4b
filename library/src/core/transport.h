// USB transport: vendor control transfers on the default pipe and bulk transfers on the data
// pipes, through the CyUSB driver (I/O controls with the 38-byte transfer header) or the WinUSB
// API. Every family sends its requests through these routines.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/status.h"
#include "platform/platform.h"

namespace vortaq {

// The WinUSB API, loaded by name when the library loads; WinUsbLoaded is false when it is absent.
extern bool WinUsbLoaded;
extern platform::WinUsbApi WinUsbFunctions;
void LoadWinUSB();

// The data stage of a control transfer: its length travels in the 16-bit wLength field, and
// WinUSB carries at most 4096 bytes in one control transfer.
inline constexpr uint32_t kMaxControlData = 0xFFFF;
inline constexpr uint32_t kMaxWinUsbControlData = 4096;

// CyUSB I/O-control codes and the transfer header that precedes every CyUSB request.
inline constexpr uint32_t IOCTL_ADAPT_SEND_EP0_CONTROL_TRANSFER = 0x220020;
inline constexpr uint32_t IOCTL_ADAPT_SEND_NON_EP0_DIRECT = 0x22004B;
inline constexpr uint32_t kSingleTransferSize = 38;

// Where a control transfer's `pData` lives. An application's memory is read and written only
// through the guarded copies (998 on a fault); the library's own buffers are copied plainly.
// Bulk transfers hand `pData` to the driver as it is, which checks it itself.
enum class Memory {
  Caller,        // an application's buffer, read in full before anything is sent (also for a
                 // read: a buffer that cannot be read fails before the request goes out)
  CallerResult,  // an application's buffer that only receives a read's data: written once
  Library,       // the library's own buffer
};

// Vendor read (0xC0) on a slot, without the open check. `size`: bytes wanted in, received out.
// A transfer failure answers the last-error value unchanged on CyUSB, translated on WinUSB.
// A data stage the driver cannot carry (over 65535 bytes, over 4096 on WinUSB) answers 87
// before anything is sent.
Status ControlRead(uint32_t slot, uint8_t request, uint16_t value, uint16_t index, uint32_t& size,
                   void* pData, Memory memory = Memory::Caller);
// Vendor write (0x40) on a slot, without the open check. Failures are translated.
Status ControlWrite(uint32_t slot, uint8_t request, uint16_t value, uint16_t index, uint32_t size,
                    const void* pData, Memory memory = Memory::Caller);
// A control read on a CyUSB slot with any request type (bit 7 is set). Failures untranslated.
Status CyControlIn(uint32_t slot, uint8_t requestType, uint8_t request, uint16_t value,
                   uint16_t index, uint32_t& size, void* pData, Memory memory = Memory::Caller);
// A vendor write through the CyUSB driver on a handle that belongs to no slot.
Status CyVendorWriteRaw(platform::Handle handle, uint8_t request, uint16_t value, uint16_t index,
                        uint32_t size, const void* pData, Memory memory = Memory::Caller);

// GenericVendorRead / GenericVendorWrite for the library's own requests: resolve and open the
// device index (written back resolved), then the control transfer.
Status VendorRead(uint32_t& DeviceIndex, uint8_t request, uint16_t value, uint16_t index,
                  uint32_t& size, void* pData, Memory memory = Memory::Caller);
Status VendorWrite(uint32_t& DeviceIndex, uint8_t request, uint16_t value, uint16_t index,
                   uint32_t size, const void* pData, Memory memory = Memory::Caller);
// A vendor read that needs every byte it asks for: a shorter reply answers 38 and writes nothing
// to pData, and callers copy nothing on a non-zero status.
Status VendorReadExact(uint32_t& DeviceIndex, uint8_t request, uint16_t value, uint16_t index,
                       uint32_t size, void* pData, Memory memory = Memory::Caller);

// The bulk transfers of one worker thread, which a stop or close call running on another
// thread ends: the transfer under way is cancelled and waited for, and later ones fail at once,
// all with 995 (ERROR_OPERATION_ABORTED). Only the worker's own request is cancelled (by its
// platform::IoRequest on the file it runs through): the other threads' transfers pending on the
// same file, as on a WinUSB board's one shared file, go on and end with their own results.
class TransferCanceller {
 public:
  TransferCanceller() = default;
  TransferCanceller(const TransferCanceller&) = delete;
  TransferCanceller& operator=(const TransferCanceller&) = delete;

  // From the stopping thread. Returns once no transfer of this canceller is under way; a
  // transfer that reached the driver just after a cancel is cancelled again.
  void CancelAndWait();
  // Lets transfers run again (a worker started anew on the same canceller).
  void Rearm();
  bool Cancelled();

  // Used by the transport around one transfer: false when cancelled (the transfer is not
  // made). From Enter to Leave the transfer's `request` is the one a cancel names on
  // `cancelHandle`; the lease keeps the handle open and the transport keeps the request alive
  // until Leave.
  bool Enter(platform::Handle cancelHandle, platform::IoRequest& request);
  void Leave();

 private:
  std::mutex mutex_;  // taken alone
  std::condition_variable idle_;
  bool cancelled_ = false;
  platform::Handle pending_ = nullptr;       // the file of the transfer under way, if any
  platform::IoRequest* request_ = nullptr;   // and its request
};

// Bulk transfers on a resolved, open slot; `transferred` receives the bytes moved (at most size).
// With a canceller, a worker's transfer can be ended from another thread (see above).
Status BulkInNoOpen(uint32_t slot, uint32_t pipeId, void* pData, uint32_t size, uint32_t& transferred,
                    TransferCanceller* canceller = nullptr);
Status BulkOutNoOpen(uint32_t slot, uint32_t pipeId, const void* pData, uint32_t size,
                     uint32_t& transferred, TransferCanceller* canceller = nullptr);

// The thread's last-error value, or 31 when a failed call left none.
Status LastErrorOrGenFailure();

}  // namespace vortaq
