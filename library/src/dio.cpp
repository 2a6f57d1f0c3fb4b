// Immediate digital I/O: line directions and tristates, output writes by bit, byte or block,
// input reads, the SPI registers, and the combined digital-and-analog output write.
//
// The outputs' host image LastDIOData is changed and sent as one step under the slot's
// DIOImageLock, taken before the handle-table lock inside the transport and held until the
// write request returns: two threads writing different bits of one byte both take effect, and
// the board receives the images in the order they were made.
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/device_table.h"
#include "core/entry.h"
#include "core/requests.h"
#include "core/transport.h"
#include "vortaq.h"

namespace vortaq {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t DirectionBlockSize(const TDeviceData& dev) { return (dev.DIOConfigBits + 7) / 8; }
uint32_t TristateBlockSize(const TDeviceData& dev) { return (dev.Tristates + 7) / 8; }

// A block of an application's memory (1359 through the fault barrier when it cannot be read).
Bytes ReadBlock(const void* p, std::size_t size) {
  Bytes block(size);
  ReadCallerBytes(block.data(), p, size);
  return block;
}

void Append(Bytes& to, const Bytes& block) { to.insert(to.end(), block.begin(), block.end()); }

// Sends the whole image (request 0x10). The caller holds the slot's DIOImageLock; the slot was
// opened before the lock was taken, and no open is made under it.
Status SendImage(uint32_t slot) {
  const std::vector<uint8_t>& image = Slot(slot).LastDIOData;
  return ControlWrite(slot, request::kDIOWriteAll, 0, 0, static_cast<uint32_t>(image.size()), image.data(),
                      Memory::Library);
}

// The image's change and its write request as one step. `change` edits the image (0, or a
// status that ends the call with the image unchanged); `send` makes the request.
template <class Change, class Send>
Status ChangeImageAndSend(uint32_t slot, Change&& change, Send&& send) {
  TDeviceData& dev = Slot(slot);
  std::lock_guard<std::mutex> lock(dev.DIOImageLock);  // before the handle-table lock
  if (const Status status = change(dev.LastDIOData); status != ERROR_SUCCESS) return status;
  return send();
}

// Replaces the whole image.
auto SetImage(const Bytes& outputs) {
  return [&outputs](Bytes& image) {
    image = outputs;
    return ERROR_SUCCESS;
  };
}

// One (values, change mask) pair of the masked configuration.
struct MaskedGroup {
  Bytes values;
  Bytes mask;
};

// Values from the caller or `valuesFill`; the mask from the caller, or all bits when only the
// values were given, or `maskFill` when neither was.
MaskedGroup BuildMaskedGroup(const void* pValues, const void* pMask, uint32_t size, uint8_t valuesFill,
                             uint8_t maskFill) {
  MaskedGroup group{Bytes(size, valuesFill), Bytes(size, maskFill)};
  if (pValues != nullptr) group.values = ReadBlock(pValues, size);
  if (pMask != nullptr)
    group.mask = ReadBlock(pMask, size);
  else if (pValues != nullptr)
    group.mask.assign(size, 0xFF);
  return group;
}

// The 0x11 read of all lines into a buffer of the library; a short reply answers 38.
Status ReadLines(uint32_t& slot, Bytes& lines) {
  lines.assign(Slot(slot).DIOBytes, 0);
  return VendorReadExact(slot, request::kDIOReadAll, 0, 0, static_cast<uint32_t>(lines.size()),
                         lines.data(), Memory::Library);
}

// The resolve and the capability test shared by the functions that need digital lines.
Status OpenWithDigital(uint32_t& DeviceIndex) {
  return OpenWithFeature(DeviceIndex, [](const TDeviceData& dev) { return dev.DIOBytes != 0; });
}

// The same, for the functions that also need tristate control.
Status OpenWithDigitalAndTristates(uint32_t& DeviceIndex) {
  return OpenWithFeature(DeviceIndex,
                         [](const TDeviceData& dev) { return dev.DIOBytes != 0 && dev.Tristates != 0; });
}

Status OpenWithSpi(uint32_t& DeviceIndex) {
  return OpenWithFeature(DeviceIndex, [](const TDeviceData& dev) { return dev.bDIOSPI; });
}

uint16_t SpiIndex(uint8_t Address, uint8_t Reg) { return static_cast<uint16_t>((Address << 8) | Reg); }

}  // namespace
}  // namespace vortaq

using namespace vortaq;

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_Configure(uint32_t DeviceIndex, uint8_t bTristate,
                                                         void* pOutMask, void* pData) {
  return Entry([&] {
    Status status = OpenWithDigital(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    if (pOutMask == nullptr || pData == nullptr) return ERROR_INVALID_PARAMETER;
    const TDeviceData& dev = Slot(DeviceIndex);
    const uint32_t directionSize = DirectionBlockSize(dev);
    const Bytes outputs = ReadBlock(pData, dev.DIOBytes);
    Bytes packet = outputs;
    Append(packet, ReadBlock(pOutMask, directionSize));
    packet.resize(packet.size() + directionSize, 0);
    // The flag travels sign-extended: 0x80-0xFF become 0xFF80-0xFFFF.
    const auto value = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(bTristate)));
    return ChangeImageAndSend(DeviceIndex, SetImage(outputs), [&] {
      return ControlWrite(DeviceIndex, request::kDIOConfigure, value, 0, static_cast<uint32_t>(packet.size()),
                          packet.data(), Memory::Library);
    });
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_ConfigureEx(uint32_t DeviceIndex, void* pOutMask,
                                                           void* pData, void* pTristateMask) {
  return Entry([&] {
    Status status = OpenWithDigitalAndTristates(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    if (pOutMask == nullptr || pData == nullptr || pTristateMask == nullptr) return ERROR_INVALID_PARAMETER;
    const TDeviceData& dev = Slot(DeviceIndex);
    const Bytes outputs = ReadBlock(pData, dev.DIOBytes);
    Bytes packet = outputs;
    Append(packet, ReadBlock(pOutMask, DirectionBlockSize(dev)));
    Append(packet, ReadBlock(pTristateMask, TristateBlockSize(dev)));
    // wIndex carries the byte count: the board tells this layout from the older one by it.
    const auto index = static_cast<uint16_t>(dev.DIOBytes);
    return ChangeImageAndSend(DeviceIndex, SetImage(outputs), [&] {
      return ControlWrite(DeviceIndex, request::kDIOConfigure, 0, index, static_cast<uint32_t>(packet.size()),
                          packet.data(), Memory::Library);
    });
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_ConfigurationQuery(uint32_t DeviceIndex, void* pOutMask,
                                                                  void* pTristateMask) {
  return Entry([&] {
    Status status = ResolveAndOpenDevice(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    const TDeviceData& dev = Slot(DeviceIndex);
    if (dev.Tristates == 0) return ERROR_BAD_TOKEN_TYPE;
    if (pOutMask == nullptr || pTristateMask == nullptr) return ERROR_INVALID_PARAMETER;
    const uint32_t directionSize = DirectionBlockSize(dev);
    const uint32_t tristateSize = TristateBlockSize(dev);
    Bytes reply(directionSize + tristateSize);
    // A failed or short reply leaves the caller's blocks as they were.
    status = VendorReadExact(DeviceIndex, request::kDIOConfigurationQuery, 0, static_cast<uint16_t>(dev.DIOBytes),
                             static_cast<uint32_t>(reply.size()), reply.data(), Memory::Library);
    if (status != ERROR_SUCCESS) return status;
    WriteCallerBytes(pOutMask, reply.data(), directionSize);
    WriteCallerBytes(pTristateMask, reply.data() + directionSize, tristateSize);
    return ERROR_SUCCESS;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_ConfigureMasked(uint32_t DeviceIndex, void* pOutMask,
                                                               void* pOutMaskMask, void* pData,
                                                               void* pDataMask, void* pTristates,
                                                               void* pTristatesMask) {
  return Entry([&] {
    Status status = OpenWithDigitalAndTristates(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    const TDeviceData& dev = Slot(DeviceIndex);
    const MaskedGroup direction = BuildMaskedGroup(pOutMask, pOutMaskMask, DirectionBlockSize(dev), 0x00, 0x00);
    const MaskedGroup outputs = BuildMaskedGroup(pData, pDataMask, dev.DIOBytes, 0xFF, 0x00);
    const MaskedGroup tristates = BuildMaskedGroup(pTristates, pTristatesMask, TristateBlockSize(dev), 0x00, 0xFF);
    Bytes packet;
    for (const MaskedGroup* group : {&direction, &outputs, &tristates}) {
      Append(packet, group->mask);
      Append(packet, group->values);
    }
    // The image follows the board: only the bits under the change mask take the new values,
    // so a later bit or byte write does not drive lines this call left alone.
    auto merge = [&](Bytes& image) {
      image.resize(outputs.values.size(), 0);
      for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>((image[i] & ~outputs.mask[i]) | (outputs.values[i] & outputs.mask[i]));
      return ERROR_SUCCESS;
    };
    return ChangeImageAndSend(DeviceIndex, merge, [&] {
      return ControlWrite(DeviceIndex, request::kDIOConfigureMasked, 0, 0, static_cast<uint32_t>(packet.size()),
                          packet.data(), Memory::Library);
    });
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_Write1(uint32_t DeviceIndex, uint32_t BitIndex, uint8_t bValue) {
  return Entry([&] {
    Status status = OpenWithDigital(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    if (BitIndex / 8 >= Slot(DeviceIndex).DIOBytes) return ERROR_INVALID_ADDRESS;
    const auto bit = static_cast<uint8_t>(1u << (BitIndex % 8));
    // The image is checked again under its lock: the slot may have been opened anew for a
    // board with fewer bytes since the test above.
    auto change = [&](Bytes& image) {
      if (BitIndex / 8 >= image.size()) return ERROR_INVALID_ADDRESS;
      uint8_t& byte = image[BitIndex / 8];
      byte = static_cast<uint8_t>(bValue != 0 ? byte | bit : byte & ~bit);
      return ERROR_SUCCESS;
    };
    return ChangeImageAndSend(DeviceIndex, change, [&] { return SendImage(DeviceIndex); });
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_Write8(uint32_t DeviceIndex, uint32_t ByteIndex, uint8_t Value) {
  return Entry([&] {
    Status status = OpenWithDigital(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    if (ByteIndex >= Slot(DeviceIndex).DIOBytes) return ERROR_INVALID_ADDRESS;
    auto change = [&](Bytes& image) {
      if (ByteIndex >= image.size()) return ERROR_INVALID_ADDRESS;
      image[ByteIndex] = Value;
      return ERROR_SUCCESS;
    };
    return ChangeImageAndSend(DeviceIndex, change, [&] { return SendImage(DeviceIndex); });
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_WriteAll(uint32_t DeviceIndex, void* pData) {
  return Entry([&] {
    Status status = OpenWithDigital(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    const Bytes outputs = ReadBlock(pData, Slot(DeviceIndex).DIOBytes);
    return ChangeImageAndSend(DeviceIndex, SetImage(outputs), [&] { return SendImage(DeviceIndex); });
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_Read1(uint32_t DeviceIndex, uint32_t BitIndex, uint8_t* pBit) {
  return Entry([&] {
    Status status = OpenWithDigital(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    if (BitIndex / 8 >= Slot(DeviceIndex).DIOBytes) return ERROR_INVALID_ADDRESS;
    Bytes lines;
    if ((status = ReadLines(DeviceIndex, lines)) != ERROR_SUCCESS) return status;
    WriteCaller<uint8_t>(pBit, (lines[BitIndex / 8] >> (BitIndex % 8)) & 1u);
    return ERROR_SUCCESS;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_Read8(uint32_t DeviceIndex, uint32_t ByteIndex, uint8_t* pByte) {
  return Entry([&] {
    Status status = OpenWithDigital(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    if (ByteIndex >= Slot(DeviceIndex).DIOBytes) return ERROR_INVALID_ADDRESS;
    Bytes lines;
    if ((status = ReadLines(DeviceIndex, lines)) != ERROR_SUCCESS) return status;
    WriteCaller(pByte, lines[ByteIndex]);
    return ERROR_SUCCESS;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_ReadAll(uint32_t DeviceIndex, void* pData) {
  return Entry([&] {
    Status status = OpenWithDigital(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    // Into the caller's buffer by the transport, which answers 998 when it cannot be written.
    return VendorReadExact(DeviceIndex, request::kDIOReadAll, 0, 0, Slot(DeviceIndex).DIOBytes, pData,
                           Memory::CallerResult);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_SPI_Write(uint32_t DeviceIndex, uint8_t Address, uint8_t Reg,
                                                         uint8_t Value) {
  return Entry([&] {
    const Status status = OpenWithSpi(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    return VendorWrite(DeviceIndex, request::kSPIWrite, Value, SpiIndex(Address, Reg), 0, nullptr);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DIO_SPI_Read(uint32_t DeviceIndex, uint8_t Address, uint8_t Reg,
                                                        uint8_t* pValue) {
  return Entry([&] {
    Status status = OpenWithSpi(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    uint8_t value = 0;
    if ((status = VendorReadExact(DeviceIndex, request::kSPIRead, 0, SpiIndex(Address, Reg), 1, &value,
                                  Memory::Library)) != ERROR_SUCCESS)
      return status;
    WriteCaller(pValue, value);
    return ERROR_SUCCESS;
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL DACDIO_WriteAll(uint32_t DeviceIndex, uint16_t* pDACData,
                                                           void* pDIOData) {
  return Entry([&] {
    Status status = OpenWithDigital(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    const TDeviceData& dev = Slot(DeviceIndex);
    if (dev.ImmDACs == 0 || dev.bDACDIOStream) return ERROR_BAD_TOKEN_TYPE;
    const Bytes outputs = ReadBlock(pDIOData, dev.DIOBytes);
    std::vector<uint16_t> dacs(dev.ImmDACs);
    ReadCallerBytes(dacs.data(), pDACData, dacs.size() * sizeof(uint16_t));
    // n, the n output bytes, 2m, the m analog values little-endian.
    Bytes packet{static_cast<uint8_t>(outputs.size())};
    Append(packet, outputs);
    packet.push_back(static_cast<uint8_t>(2 * dacs.size()));
    for (uint16_t v : dacs) {
      packet.push_back(static_cast<uint8_t>(v));
      packet.push_back(static_cast<uint8_t>(v >> 8));
    }
    // The outputs this request drives become the image, so that the next bit or byte write
    // keeps them instead of sending older values.
    return ChangeImageAndSend(DeviceIndex, SetImage(outputs), [&] {
      return ControlWrite(DeviceIndex, request::kDACDIOWriteAll, 0, 0, static_cast<uint32_t>(packet.size()),
                          packet.data(), Memory::Library);
    });
  });
}
