#include "core/discovery.h"

#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/requests.h"
#include "core/transport.h"
#include "platform/board_guids.h"

namespace vortaq {

namespace {

// Binds a new board interface to the lowest free slot (neither bound nor marked removed);
// false when every slot is taken. When it is not bound, also when binding throws, `giveBack`
// closes the handles, which are then still the scan's: a WinUSB board's exclusive file left
// open would keep the board from every later scan.
template <class GiveBack>
bool BindToFreeSlot(bool cyusb, platform::Handle handle, platform::Handle winUsbFile, const std::string& path,
                    GiveBack giveBack) {
  try {
    for (uint32_t slot = 0; slot < kMaxDevices; ++slot)
      if (BindSlot(slot, cyusb, handle, winUsbFile, path)) return true;
  } catch (...) {
    giveBack();
    throw;
  }
  giveBack();
  return false;
}

void ScanCyUsb() {
  for (const std::string& path : platform::EnumInterfacePaths(platform::kCyUsbDeviceGuid)) {
    if (CyUsbPathBound(path)) continue;
    // A board bound here keeps the scanning thread's handle as that thread's own.
    if (!ReleaseThreadHandlesAtItsEnd())
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    const platform::Handle handle = platform::OpenDevicePath(path, platform::ShareMode::ReadWrite);
    if (!platform::IsValidHandle(handle)) continue;
    if (!BindToFreeSlot(true, handle, nullptr, path, [&] { platform::CloseHandle(handle); })) return;
  }
}

void ScanWinUsb() {
  for (const std::string& path : platform::EnumInterfacePaths(platform::kWinUsbDeviceGuid)) {
    // A bound board holds its file open, so this exclusive open fails and it is not bound twice.
    const platform::Handle file = platform::OpenDevicePath(path, platform::ShareMode::Exclusive);
    if (!platform::IsValidHandle(file)) continue;
    platform::Handle iface = nullptr;
    bool initialized = false;
    try {
      initialized = WinUsbFunctions.Initialize(file, &iface);
    } catch (...) {
      // The open is exclusive: a file left open here would keep the board from every later scan,
      // also from the next start-up's after this one failed.
      platform::CloseHandle(file);
      throw;
    }
    if (!initialized) {
      platform::CloseHandle(file);
      continue;
    }
    const auto giveBack = [&] {
      WinUsbFunctions.Free(iface);
      platform::CloseHandle(file);
    };
    if (!BindToFreeSlot(false, iface, file, path, giveBack)) return;
  }
}

constexpr std::size_t kDeviceDescriptorSize = 18;
constexpr std::size_t kIdProductOffset = 10;

Status ReadDeviceDescriptor(uint32_t slot, uint8_t (&descriptor)[kDeviceDescriptorSize]) {
  TDeviceData& dev = Slot(slot);
  uint32_t received = 0;
  if (dev.bCyUSB) {
    received = kDeviceDescriptorSize;
    const Status status =
        CyControlIn(slot, 0x00, request::kGetDescriptor, 0x0100, 0, received, descriptor, Memory::Library);
    if (status != ERROR_SUCCESS) return status;
  } else {
    const HandleLease iface = LeaseThreadHandle(slot);
    if (!WinUsbLoaded || !iface.Transfer([&] {
          return WinUsbFunctions.GetDescriptor(iface.Get(), 1, 0, 0x0409, descriptor, kDeviceDescriptorSize,
                                               &received) != 0;
        }))
      return TranslateTransferError(slot);
  }
  return received < kDeviceDescriptorSize ? ERROR_READ_FAULT : ERROR_SUCCESS;
}

}  // namespace

void ScanDevices() {
  // One scan at a time: a CyUSB board is opened shared, so two scans at once could both find its
  // path unbound and bind it to two slots.
  static std::mutex scanning;
  std::lock_guard<std::mutex> lock(scanning);
  ScanCyUsb();
  if (WinUsbLoaded) ScanWinUsb();
}

void StoreCapabilities(TDeviceData& dev, const ProductCapabilities& caps) {
  // Each field is written once, with its final value: a thread reading it meanwhile sees the
  // value of the slot's board before or after, never a reset in between.
  dev.DIOBytes = caps.DIOBytes;
  dev.DIOConfigBits = caps.DIOConfigBits;
  dev.Counters = caps.Counters;
  dev.Tristates = caps.Tristates;
  dev.bGateSelectable = caps.bGateSelectable;
  dev.RootClock = caps.RootClock;
  dev.bGetName = caps.bGetName;
  dev.ConfigBytes = caps.ConfigBytes;
  dev.ImmDACs = caps.ImmDACs;
  dev.ImmADCs = caps.ImmADCs;
  dev.bDACBoardRange = caps.bDACBoardRange;
  dev.bDACChannelCal = caps.bDACChannelCal;
  dev.bDACStream = caps.bDACStream;
  dev.bDACDIOStream = caps.bDACDIOStream;
  if (caps.DACsUsed) dev.DACsUsed = *caps.DACsUsed;
  dev.bADCBulk = caps.bADCBulk;
  dev.ADCChannels = caps.ADCChannels;
  dev.ADCMUXChannels = caps.ADCMUXChannels;
  dev.RangeShift = caps.RangeShift;
  dev.bDIOStream = caps.bDIOStream;
  dev.bDIODebounce = caps.bDIODebounce;
  dev.bDIOSPI = caps.bDIOSPI;
  dev.bSetCustomClocks = caps.bSetCustomClocks;
  dev.WDGBytes = caps.WDGBytes;
  dev.bClearFIFO = caps.bClearFIFO;
  dev.FlashSectors = caps.FlashSectors;
  dev.StreamingBlockSize = kDefaultStreamingBlockSize;
  // The workers of an earlier binding are not touched here: the close that ended that binding
  // stopped them, or left an acquisition closed from its own callback to its End.
}

void ApplyProductTable(TDeviceData& dev, uint32_t pid) { StoreCapabilities(dev, CapabilitiesOf(pid)); }

namespace {
Status UnboundStatus(const TDeviceData& dev) {
  return dev.bDeviceWasHere ? ERROR_DEVICE_REMOVED : ERROR_FILE_NOT_FOUND;
}
}  // namespace

Status OpenDevice(uint32_t slot) {
  TDeviceData& dev = Slot(slot);
  if (!dev.bGotHandle) return UnboundStatus(dev);
  if (dev.bOpen) return ERROR_SUCCESS;
  // Threads making their first call on the slot at once open it one after the other: the
  // later ones find it open.
  std::lock_guard<std::mutex> opening(dev.OpenLock);
  for (;;) {
    const uint64_t binding = BindingOf(slot);
    if (binding == 0) return UnboundStatus(dev);
    if (dev.bOpen) return ERROR_SUCCESS;
    dev.PID = 0xFFFFFFFF;
    uint8_t descriptor[kDeviceDescriptorSize] = {};
    const Status status = ReadDeviceDescriptor(slot, descriptor);
    if (status != ERROR_SUCCESS) return status;
    dev.PID = descriptor[kIdProductOffset] | (uint32_t{descriptor[kIdProductOffset + 1]} << 8);
    StoreCapabilities(dev, CapabilitiesOf(dev.PID));
    {
      std::lock_guard<std::mutex> image(dev.DIOImageLock);
      dev.LastDIOData.resize(dev.DIOBytes, 0);  // bytes already there stay
    }
    // A slot closed (and maybe bound to another board) while its descriptor was read is read
    // again for the board it holds now.
    if (MarkOpen(slot, binding)) return ERROR_SUCCESS;
  }
}

Status RequireFirmware20(uint32_t slot) {
  TDeviceData& dev = Slot(slot);
  if (dev.bFirmware20) return ERROR_SUCCESS;
  uint8_t reply[3] = {};
  uint32_t size = sizeof reply;
  uint32_t index = slot;
  const Status status = VendorRead(index, request::kFirmwareQuery, 0x8000, 1, size, reply, Memory::Library);
  if (status != ERROR_SUCCESS) return status;
  const bool passes = size == 3 && reply[0] != 0xFF && reply[0] >= 3 && (reply[2] & 0x02) != 0;
  if (!passes) return ERROR_NOT_SUPPORTED;
  dev.bFirmware20 = true;
  return ERROR_SUCCESS;
}

}  // namespace vortaq
