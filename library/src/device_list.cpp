// Device-list functions: which boards are attached, what they are, lookups of a slot by serial
// number or user EEPROM contents, rescans, raw handles and the debug entries.
#include <algorithm>
#include <string>
#include <vector>

#include "core/device_table.h"
#include "core/discovery.h"
#include "core/entry.h"
#include "core/requests.h"
#include "core/transport.h"

namespace vortaq {

namespace {

constexpr uint32_t kNoSlot = 0xFFFFFFFF;
constexpr uint16_t kProductNameDescriptor = 0x0302;  // string descriptor 2
constexpr uint16_t kSerialNumberCell = 0x1DF8;       // EEPROM: 8 bytes, little-endian
constexpr uint64_t kSerialNumberUnset = ~uint64_t{0};
constexpr uint32_t kMaxUserEepromMatch = 256;
// ClearDevices reads the name with room for 257 UTF-16 units and throws it away.
constexpr uint32_t kClearDevicesNameBytes = 2 * 257;
// The name request asks for the room plus a terminator, in UTF-16 units, but never more than a
// string descriptor can hold: its length is one byte. (WinUSB refuses control transfers over
// 4096 bytes, so a large room must not turn into a large request.)
constexpr uint32_t kMaxStringDescriptorBytes = 255;

// A control read whose failure is translated exactly once: the WinUSB read path has translated
// it already, the CyUSB read path answers the driver's code, which is translated here.
Status TranslatedRead(uint32_t slot, uint8_t request, uint16_t value, uint16_t index, uint32_t& size,
                      void* data) {
  const Status status = ControlRead(slot, request, value, index, size, data, Memory::Library);
  if (status == ERROR_SUCCESS || !Slot(slot).bCyUSB) return status;
  return TranslateTransferError(slot);
}

// The product-name string descriptor as far as `bytes` reach; `reply` holds exactly the bytes
// that arrived.
Status ReadProductName(uint32_t slot, uint32_t bytes, bool translateFailure, std::vector<uint8_t>& reply) {
  uint32_t size = bytes;
  reply.assign(size, 0);
  const Status status =
      translateFailure
          ? TranslatedRead(slot, request::kGetDescriptor, kProductNameDescriptor, 0, size, reply.data())
          : ControlRead(slot, request::kGetDescriptor, kProductNameDescriptor, 0, size, reply.data(),
                        Memory::Library);
  reply.resize(status == ERROR_SUCCESS ? size : 0);
  return status;
}

// A name as the caller receives it: the bytes for pName and the length for *pNameSize.
struct CallerName {
  std::string bytes;
  uint32_t length = 0;
};

// The descriptor's length byte gives the full name length L, also when the room cut the reply
// short. A reply that ended before the room did (a board that sent less than its length byte
// says, or nothing at all) holds the whole name: L is what arrived. The caller gets
// min(room, L + 1) characters, a terminating zero in the last place when the name fits.
//
// The room counts bytes of the caller's buffer, and a double-byte code page may need two for one
// character: the text is then cut after the last whole character that fits, and a terminator
// that is due always finds its place within the room.
CallerName NameForCaller(const std::vector<uint8_t>& reply, uint32_t requestedBytes, uint32_t room) {
  CallerName name;
  if (reply.size() < 2 || reply[0] / 2 == 0) return name;
  const std::size_t arrived = (reply.size() - 2) / 2;
  std::size_t length = reply[0] / 2 - 1;
  if (reply.size() < requestedBytes) length = std::min(length, arrived);
  const std::size_t wanted = std::min<std::size_t>(room, length + 1);
  const bool terminated = wanted == length + 1;
  const std::size_t chars = std::min({wanted, length, arrived});
  std::u16string text;
  for (std::size_t i = 0; i < chars; ++i)
    text.push_back(static_cast<char16_t>(reply[2 + 2 * i] | reply[3 + 2 * i] << 8));
  const std::size_t budget = terminated ? std::size_t{room} - 1 : std::size_t{room};
  for (std::size_t i = 0; i < text.size();) {
    // A surrogate pair is one character.
    const bool pair = text[i] >= 0xD800 && text[i] < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                      text[i + 1] < 0xE000;
    const std::size_t units = pair ? 2 : 1;
    const std::string piece = platform::AnsiFromUtf16(text.data() + i, units);
    if (name.bytes.size() + piece.size() > budget) break;
    name.bytes += piece;
    i += units;
  }
  if (terminated) name.bytes.push_back('\0');
  name.length = static_cast<uint32_t>(length);
  return name;
}

struct SerialNumberRead {
  Status status = ERROR_SUCCESS;
  bool read = false;  // the cell was read: `value` holds it (all ones when unset)
  uint64_t value = kSerialNumberUnset;
};

SerialNumberRead ReadSerialNumber(uint32_t DeviceIndex) {
  SerialNumberRead serial;
  if ((serial.status = ResolveAndOpenDevice(DeviceIndex)) != ERROR_SUCCESS) return serial;
  uint8_t cell[8] = {};
  uint32_t size = sizeof cell;
  serial.status = TranslatedRead(DeviceIndex, request::kEEPROM, kSerialNumberCell, 0, size, cell);
  if (serial.status != ERROR_SUCCESS) return serial;
  // A short reply left no error code behind: it is answered as such, never translated, so a
  // stale last-error value cannot mark a working board removed.
  if (size < sizeof cell) {
    serial.status = ERROR_HANDLE_EOF;
    return serial;
  }
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | cell[i];
  serial.read = true;
  serial.value = value == 0 ? kSerialNumberUnset : value;
  serial.status = serial.value == kSerialNumberUnset ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS;
  return serial;
}

uint32_t ResolveReportingLastError(uint32_t DeviceIndex) {
  const Status status = ResolveIndex(DeviceIndex);
  platform::SetLastErrorValue(status);
  return status != ERROR_SUCCESS ? kNoSlot : DeviceIndex;
}

// The first slot whose user EEPROM holds `expected` at `start`; every slot is read. The
// last-error value is 0 for one match, 52 for several (the first is answered), 2 for none.
uint32_t FindByUserEeprom(uint32_t start, const std::vector<uint8_t>& expected) {
  uint32_t found = kNoSlot;
  Status code = ERROR_FILE_NOT_FOUND;
  std::vector<uint8_t> data(expected.size());
  for (uint32_t slot = 0; slot < kMaxDevices; ++slot) {
    uint32_t size = static_cast<uint32_t>(data.size());
    if (CustomEEPROMRead(slot, start, &size, data.data()) != ERROR_SUCCESS || size != data.size() ||
        data != expected)
      continue;
    if (found == kNoSlot) {
      found = slot;
      code = ERROR_SUCCESS;
    } else {
      code = ERROR_DUP_NAME;
    }
  }
  platform::SetLastErrorValue(code);
  return found;
}

}  // namespace

}  // namespace vortaq

using namespace vortaq;

extern "C" VORTAQ_API uint32_t VORTAQ_CALL GetDevices() {
  uint32_t mask = 0;
  return EntryReportingLastError(mask, [&] {
    ScanDevices();
    for (uint32_t slot = 0; slot < kMaxDevices; ++slot)
      if (OpenDevice(slot) == ERROR_SUCCESS) mask |= uint32_t{1} << slot;
    return mask;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL QueryDeviceInfo(uint32_t DeviceIndex, uint32_t* pPID,
                                                           uint32_t* pNameSize, char* pName,
                                                           uint32_t* pDIOBytes, uint32_t* pCounters) {
  return Entry([&] {
    Status status = ResolveIndex(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    if (!Slot(DeviceIndex).bGotHandle) ScanDevices();
    if ((status = OpenDevice(DeviceIndex)) != ERROR_SUCCESS) return status;
    const TDeviceData& dev = Slot(DeviceIndex);
    if (pPID != nullptr) WriteCaller(pPID, dev.PID.load());
    if (pDIOBytes != nullptr) WriteCaller(pDIOBytes, dev.DIOBytes.load());
    if (pCounters != nullptr) WriteCaller(pCounters, dev.Counters.load());
    if (pNameSize == nullptr) return ERROR_SUCCESS;
    if (!dev.bGetName) {
      WriteCaller(pNameSize, uint32_t{0});
      return ERROR_SUCCESS;
    }
    const uint32_t room = ReadCaller(pNameSize);
    const auto bytes =
        static_cast<uint32_t>(std::min<uint64_t>(2 * (uint64_t{room} + 1), kMaxStringDescriptorBytes));
    std::vector<uint8_t> reply;
    if ((status = ReadProductName(DeviceIndex, bytes, false, reply)) != ERROR_SUCCESS) return status;
    const CallerName name = NameForCaller(reply, bytes, room);
    if (pName != nullptr) WriteCallerBytes(pName, name.bytes.data(), name.bytes.size());
    WriteCaller(pNameSize, name.length);
    return ERROR_SUCCESS;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ResolveDeviceIndex(uint32_t DeviceIndex) {
  return EntryReportingLastError(kNoSlot, [&] { return ResolveReportingLastError(DeviceIndex); });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL ClearDevices() {
  return Entry([&] {
    for (uint32_t slot = kMaxDevices; slot-- > 0;) {
      TDeviceData& dev = Slot(slot);
      if (!dev.bGotHandle) {
        ForgetRemovedSlot(slot);
        continue;
      }
      // Reading the name finds out whether the board is still there: a failed read of a board
      // that is gone marks its slot removed.
      if (dev.bGetName && OpenDevice(slot) == ERROR_SUCCESS) {
        std::vector<uint8_t> reply;
        ReadProductName(slot, kClearDevicesNameBytes, true, reply);
      }
    }
    return ERROR_SUCCESS;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL GetDeviceBySerialNumber(uint64_t SerialNumber) {
  return EntryReportingLastError(kNoSlot, [&] {
    for (uint32_t slot = 0; slot < kMaxDevices; ++slot) {
      const SerialNumberRead serial = ReadSerialNumber(slot);
      if (serial.status == ERROR_SUCCESS && serial.value == SerialNumber) return slot;
    }
    return kNoSlot;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL GetDeviceByEEPROMByte(uint8_t EEPROMByte) {
  return EntryReportingLastError(kNoSlot, [&] { return FindByUserEeprom(0, {EEPROMByte}); });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL GetDeviceByEEPROMData(uint32_t StartAddress, uint32_t DataSize,
                                                                 uint8_t* pData) {
  return EntryReportingLastError(kNoSlot, [&] {
    if (DataSize > kMaxUserEepromMatch) {
      platform::SetLastErrorValue(ERROR_BAD_LENGTH);
      return kNoSlot;
    }
    if (DataSize == 0) return ResolveReportingLastError(FirstDeviceIndex);
    std::vector<uint8_t> expected(DataSize);
    ReadCallerBytes(expected.data(), pData, DataSize);
    return FindByUserEeprom(StartAddress, expected);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_ReloadDeviceLinks() {
  return Entry([&] {
    // Every slot becomes empty, removed marks included; the boards present are bound afresh.
    for (uint32_t slot = 0; slot < kMaxDevices; ++slot) CloseDeviceSlot(slot);
    ScanDevices();
    return ERROR_SUCCESS;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL GetPipes(uint32_t DeviceIndex, uint32_t* pNumPipes,
                                                    uint32_t* pPipes) {
  return Entry([&] {
    Status status = ResolveAndOpenDevice(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    if (Slot(DeviceIndex).bCyUSB) return ERROR_NOT_SUPPORTED;
    const HandleLease lease = LeaseThreadHandle(DeviceIndex);
    const platform::Handle handle = lease.Get();
    // A WinUSB call may fail without an error code of its own: it then reads as 31.
    platform::SetLastErrorValue(ERROR_GEN_FAILURE);
    platform::UsbInterfaceDescriptor settings{};
    if (!WinUsbLoaded || !WinUsbFunctions.QueryInterfaceSettings(handle, 0, &settings)) {
      status = TranslateTransferError(DeviceIndex);
      WriteCaller(pNumPipes, uint32_t{0});
      return status;
    }
    const uint32_t room = ReadCaller(pNumPipes);
    const uint32_t filled = std::min<uint32_t>(room, settings.bNumEndpoints);
    WriteCaller(pNumPipes, uint32_t{settings.bNumEndpoints});
    // Entries not reached by a failed pipe query stay 0xFFFFFFFF.
    std::vector<uint32_t> entries(filled, 0xFFFFFFFF);
    for (uint32_t i = 0; i < filled; ++i) {
      platform::WinUsbPipeInformation pipe{};
      if (!WinUsbFunctions.QueryPipe(handle, 0, static_cast<uint8_t>(i), &pipe)) {
        status = TranslateTransferError(DeviceIndex);
        break;
      }
      entries[i] = pipe.PipeId | static_cast<uint32_t>(pipe.PipeType) << 8;
    }
    WriteCallerBytes(pPipes, entries.data(), entries.size() * sizeof(uint32_t));
    return status;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL GetDeviceHandle(uint32_t DeviceIndex, void** pHandle) {
  return Entry([&] {
    const Status status = ResolveAndOpenDevice(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    WriteCaller(pHandle, GetThreadHandle(DeviceIndex));
    return ERROR_SUCCESS;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL GetDeviceSerialNumber(uint32_t DeviceIndex, uint64_t* pSerialNumber) {
  return Entry([&] {
    const SerialNumberRead serial = ReadSerialNumber(DeviceIndex);
    if (serial.read) WriteCaller(pSerialNumber, serial.value);
    return serial.status;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL GetDeviceUniqueStr(uint32_t DeviceIndex, uint32_t* pIDLength,
                                                              void* pIDString) {
  return Entry([&] {
    const SerialNumberRead serial = ReadSerialNumber(DeviceIndex);
    if (serial.status != ERROR_SUCCESS) return serial.status;
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(serial.value >> (8 * i));
    const uint32_t room = ReadCaller(pIDLength);
    WriteCallerBytes(pIDString, bytes, std::min<uint32_t>(room, sizeof bytes));
    return ERROR_SUCCESS;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DEB_SetInterface(uint32_t DeviceIndex, uint16_t Interface) {
  (void)Interface;
  return Entry([&] {
    const Status status = ResolveAndOpenDevice(DeviceIndex);
    return status != ERROR_SUCCESS ? status : ERROR_NOT_SUPPORTED;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DEB_BulkIn(uint32_t DeviceIndex, uint32_t PipeID, void* pData,
                                                      uint32_t DataSize) {
  (void)DeviceIndex, (void)PipeID, (void)pData, (void)DataSize;
  return ERROR_NOT_SUPPORTED;
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DEB_BulkOut(uint32_t DeviceIndex, uint32_t PipeID, void* pData,
                                                       uint32_t DataSize) {
  return Entry([&] {
    const Status status = ResolveAndOpenDevice(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    uint32_t written = 0;
    return BulkOutNoOpen(DeviceIndex, PipeID, pData, DataSize, written);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL SelectDeviceViaUI(uint32_t Unused1, uint32_t Unused2,
                                                             uint32_t Unused3, uint32_t Unused4,
                                                             uint32_t Unused5, uint32_t Unused6,
                                                             uint32_t Unused7) {
  (void)Unused1, (void)Unused2, (void)Unused3, (void)Unused4, (void)Unused5, (void)Unused6, (void)Unused7;
  return ERROR_NOT_SUPPORTED;
}
