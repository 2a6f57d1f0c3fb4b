#include "core/discovery.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/requests.h"
#include "core/transport.h"
#include "platform/board_guids.h"

namespace vortaq {

namespace {

constexpr uint32_t kNoSlot = kMaxDevices;

// The lowest slot that is neither bound nor marked removed.
uint32_t LowestFreeSlot() {
  for (uint32_t slot = 0; slot < kMaxDevices; ++slot) {
    const TDeviceData& dev = DeviceTable[slot];
    if (!dev.bGotHandle && !dev.bDeviceWasHere) return slot;
  }
  return kNoSlot;
}

bool CyUsbPathBound(const std::string& path) {
  for (const TDeviceData& dev : DeviceTable)
    if (dev.bGotHandle && dev.bCyUSB && dev.DevPath == path) return true;
  return false;
}

void Bind(uint32_t slot, platform::Handle handle, bool cyusb, platform::Handle winUsbFile) {
  AddThreadHandle(slot, handle);
  TDeviceData& dev = Slot(slot);
  dev.bGotHandle = true;
  dev.hWinUSBFile = winUsbFile;
  dev.bCyUSB = cyusb;
  dev.bOpen = false;
  dev.bDACOpen = false;
  dev.bDACClosing = false;
  // The firmware-2 pass belongs to the board, not the slot: a board bound here now is asked again.
  dev.bFirmware20 = false;
}

void ScanCyUsb() {
  for (const std::string& path : platform::EnumInterfacePaths(platform::kCyUsbDeviceGuid)) {
    if (CyUsbPathBound(path)) continue;
    const platform::Handle handle = platform::OpenDevicePath(path, platform::ShareMode::ReadWrite);
    if (!platform::IsValidHandle(handle)) continue;
    const uint32_t slot = LowestFreeSlot();
    if (slot == kNoSlot) {
      platform::CloseHandle(handle);
      return;
    }
    Bind(slot, handle, true, nullptr);
    Slot(slot).DevPath = path;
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
    const uint32_t slot = LowestFreeSlot();
    if (slot == kNoSlot) {
      WinUsbFunctions.Free(iface);
      platform::CloseHandle(file);
      return;
    }
    Bind(slot, iface, false, file);
  }
}

constexpr std::size_t kDeviceDescriptorSize = 18;
constexpr std::size_t kIdProductOffset = 10;

Status ReadDeviceDescriptor(uint32_t slot, uint8_t (&descriptor)[kDeviceDescriptorSize]) {
  TDeviceData& dev = Slot(slot);
  uint32_t received = 0;
  if (dev.bCyUSB) {
    received = kDeviceDescriptorSize;
    const Status status = CyControlIn(slot, 0x00, request::kGetDescriptor, 0x0100, 0, received, descriptor);
    if (status != ERROR_SUCCESS) return status;
  } else {
    const platform::Handle iface = GetThreadHandle(slot);
    if (!WinUsbLoaded ||
        !WinUsbFunctions.GetDescriptor(iface, 1, 0, 0x0409, descriptor, kDeviceDescriptorSize, &received))
      return TranslateTransferError(slot);
  }
  return received < kDeviceDescriptorSize ? ERROR_READ_FAULT : ERROR_SUCCESS;
}

}  // namespace

void ScanDevices() {
  ScanCyUsb();
  if (WinUsbLoaded) ScanWinUsb();
}

Status OpenDevice(uint32_t slot) {
  TDeviceData& dev = Slot(slot);
  if (!dev.bGotHandle) return dev.bDeviceWasHere ? ERROR_DEVICE_REMOVED : ERROR_FILE_NOT_FOUND;
  if (dev.bOpen) return ERROR_SUCCESS;
  dev.PID = 0xFFFFFFFF;
  uint8_t descriptor[kDeviceDescriptorSize] = {};
  const Status status = ReadDeviceDescriptor(slot, descriptor);
  if (status != ERROR_SUCCESS) return status;
  dev.PID = descriptor[kIdProductOffset] | (uint32_t{descriptor[kIdProductOffset + 1]} << 8);
  ApplyProductTable(dev, dev.PID);
  if (dev.DIOConfigBits == 0) dev.DIOConfigBits = dev.DIOBytes;
  dev.LastDIOData.resize(dev.DIOBytes, 0);  // bytes already there stay
  dev.bOpen = true;
  return ERROR_SUCCESS;
}

Status RequireFirmware20(uint32_t slot) {
  TDeviceData& dev = Slot(slot);
  if (dev.bFirmware20) return ERROR_SUCCESS;
  uint8_t reply[3] = {};
  uint32_t size = sizeof reply;
  uint32_t index = slot;
  const Status status = VendorRead(index, request::kFirmwareQuery, 0x8000, 1, size, reply);
  if (status != ERROR_SUCCESS) return status;
  const bool passes = size == 3 && reply[0] != 0xFF && reply[0] >= 3 && (reply[2] & 0x02) != 0;
  if (!passes) return ERROR_NOT_SUPPORTED;
  dev.bFirmware20 = true;
  return ERROR_SUCCESS;
}

}  // namespace vortaq
