#include "core/discovery.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/requests.h"
#include "core/transport.h"
#include "platform/board_guids.h"

namespace vortaq {

namespace {

// Binds a new board interface to the lowest free slot (neither bound nor marked removed);
// false when every slot is taken.
bool BindToFreeSlot(bool cyusb, platform::Handle handle, platform::Handle winUsbFile, const std::string& path) {
  for (uint32_t slot = 0; slot < kMaxDevices; ++slot)
    if (BindSlot(slot, cyusb, handle, winUsbFile, path)) return true;
  return false;
}

void ScanCyUsb() {
  for (const std::string& path : platform::EnumInterfacePaths(platform::kCyUsbDeviceGuid)) {
    if (CyUsbPathBound(path)) continue;
    const platform::Handle handle = platform::OpenDevicePath(path, platform::ShareMode::ReadWrite);
    if (!platform::IsValidHandle(handle)) continue;
    if (!BindToFreeSlot(true, handle, nullptr, path)) {
      platform::CloseHandle(handle);
      return;
    }
  }
}

void ScanWinUsb() {
  for (const std::string& path : platform::EnumInterfacePaths(platform::kWinUsbDeviceGuid)) {
    // A bound board holds its file open, so this exclusive open fails and it is not bound twice.
    const platform::Handle file = platform::OpenDevicePath(path, platform::ShareMode::Exclusive);
    if (!platform::IsValidHandle(file)) continue;
    platform::Handle iface = nullptr;
    if (!WinUsbFunctions.Initialize(file, &iface)) {
      platform::CloseHandle(file);
      continue;
    }
    if (!BindToFreeSlot(false, iface, file, path)) {
      WinUsbFunctions.Free(iface);
      platform::CloseHandle(file);
      return;
    }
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
    if (!WinUsbLoaded ||
        !WinUsbFunctions.GetDescriptor(iface.Get(), 1, 0, 0x0409, descriptor, kDeviceDescriptorSize, &received))
      return TranslateTransferError(slot);
  }
  return received < kDeviceDescriptorSize ? ERROR_READ_FAULT : ERROR_SUCCESS;
}

}  // namespace

void ScanDevices() {
  ScanCyUsb();
  if (WinUsbLoaded) ScanWinUsb();
}

ProductCapabilities CapabilitiesOf(uint32_t pid) {
  ProductCapabilities caps;
  auto digital = [&](uint32_t bytes, uint32_t tristates, uint32_t configBits = 0) {
    caps.DIOBytes = bytes;
    caps.Tristates = tristates;
    caps.DIOConfigBits = configBits;
  };
  auto counters = [&](uint32_t chips, double rootClockHz) {
    caps.Counters = chips;
    caps.RootClock = rootClockHz;
  };
  auto streaming = [&] { caps.bDIOStream = caps.bDIOSPI = caps.bClearFIFO = true; };
  auto in = [pid](uint32_t first, uint32_t last) { return pid >= first && pid <= last; };
  const uint32_t analogBase = pid & ~0x100u;  // 0x81xx analog boards mirror 0x80xx

  bool listed = true;
  if (pid == 0x4001 || pid == 0x4002) {
    caps.bDACStream = true;
    caps.ImmDACs = 8;
    caps.DACsUsed = 5;
  } else if (pid == 0x4003) {
    caps.ImmDACs = 8;
  } else if (pid == 0x8001) {
    digital(4, 1);
    counters(3, 3000000.0);
    caps.bSetCustomClocks = caps.bDIODebounce = true;
  } else if (pid == 0x8002) {
    digital(6, 1);
  } else if (pid == 0x8003) {
    digital(12, 1);
  } else if (pid == 0x8004) {
    digital(4, 1, 32);
    caps.bSetCustomClocks = true;
  } else if (pid == 0x8005) {
    digital(3, 1, 4);
    caps.bDIODebounce = true;
  } else if (pid == 0x8006) {
    digital(3, 1, 4);
    counters(2, 10000000.0);
    caps.bSetCustomClocks = caps.bDIODebounce = true;
  } else if (in(0x8008, 0x800A)) {
    digital(1, 0);
    streaming();
  } else if (in(0x800C, 0x800F)) {
    digital(4, 2);
    streaming();
  } else if (in(0x8010, 0x801F) && pid != 0x8013 && pid != 0x8017 && pid != 0x801B) {
    digital(4, 1);
    caps.WDGBytes = 2;
  } else if (pid == 0x8020) {
    counters(5, 10000000.0);
    caps.bGateSelectable = true;
  } else if (in(0x8030, 0x8031)) {
    digital(2, 1);
  } else if (in(0x8032, 0x8033)) {
    digital(3, 1);
  } else if (in(0x8036, 0x8037)) {
    digital(2, 1);
    caps.ImmADCs = 2;
  } else if (in(0x803C, 0x803E)) {
    digital(9, 1);
  } else if (analogBase >= 0x8040 && analogBase <= 0x805F) {
    digital(2, 1);
    counters(1, 10000000.0);
    caps.bADCBulk = true;
    caps.ADCChannels = 16;
    caps.bClearFIFO = true;
    if (analogBase <= 0x8044) {
      caps.ADCMUXChannels = 16;
      caps.ConfigBytes = 20;
      caps.RangeShift = 0;
    } else if (analogBase <= 0x8049) {
      caps.ADCMUXChannels = 64;
      caps.ConfigBytes = 21;
      caps.RangeShift = 2;
    } else {
      caps.ADCMUXChannels = ((((pid - 0x804Au) & ~0x100u) / 5u) + 1u) * 32u;
      caps.ConfigBytes = 21;
      caps.RangeShift = 3;
    }
    if (pid & 0x100u) {
      caps.bDACBoardRange = true;
      caps.ImmDACs = 2;
    }
  } else if (pid == 0x8060 || in(0x8070, 0x807F)) {
    digital(2, 1);
    caps.FlashSectors = 32;
    caps.bDACBoardRange = caps.bDACChannelCal = true;
    static constexpr uint32_t kDACsByBits[4] = {16, 12, 8, 4};
    caps.ImmDACs = kDACsByBits[(pid & 6u) >> 1];
    if ((pid & 1u) == 0) caps.ImmADCs = 2;
  } else if (pid == 0x8068) {
    digital(2, 1);
    caps.bDIOStream = caps.bClearFIFO = caps.bDACDIOStream = true;
    caps.ImmDACs = 1;
  } else {
    listed = false;
  }
  if (caps.DIOConfigBits == 0) caps.DIOConfigBits = caps.DIOBytes;  // one direction bit per byte
  caps.bGetName = listed;
  return caps;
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
  // A capture of an earlier binding stops with its worker, which the slot owns. The other
  // workers are dropped, not freed: their owners may still be ending them.
  dev.ADCWorker.reset();
  dev.ADCContAcqWorker = nullptr;
  dev.ADCContBufWorker = nullptr;
  dev.pRingAcqData = nullptr;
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
