// Board memories: the user area of the configuration EEPROM, the on-board flash and the 16-bit
// board memory words. Thin layers over the vendor requests: argument checks, the address split
// into wValue and wIndex, and chunking.
#include <cstdint>

#include "core/device_table.h"
#include "core/entry.h"
#include "core/requests.h"
#include "core/transport.h"

namespace vortaq {

namespace {

// EEPROM: the user area is 256 bytes at 0x1E00; functions take offsets into it.
constexpr uint32_t kUserAreaBase = 0x1E00;
constexpr uint32_t kUserAreaSize = 256;
constexpr uint32_t kEepromWriteChunk = 32;

// Flash: read as 16-bit words; requests carry word addresses. Reads reach the first MiB, writes
// the whole 2 MiB.
constexpr uint32_t kFlashReadLimit = 0x100000;
constexpr uint32_t kFlashWriteLimit = 0x200000;
constexpr uint32_t kFlashChunk = 4096;

// The word address of a flash byte address, split over the setup packet: low 16 bits in wValue,
// the rest in wIndex. An odd address names the word that holds it.
uint16_t FlashValue(uint32_t byteAddress) { return static_cast<uint16_t>(byteAddress >> 1); }
uint16_t FlashIndex(uint32_t byteAddress) { return static_cast<uint16_t>(byteAddress >> 17); }

// Runs `transfer(offset, length)` over `size` bytes in chunks of `chunk` bytes, the last one
// holding what remains (1 to `chunk` bytes, or nothing when size is 0, so that a size of 0 still
// makes one request). The first chunk that answers non-zero ends it; chunks already transferred
// stay so.
template <class Transfer>
Status InChunks(uint32_t size, uint32_t chunk, Transfer&& transfer) {
  uint32_t done = 0;
  while (size - done > chunk) {
    const Status status = transfer(done, chunk);
    if (status != ERROR_SUCCESS) return status;
    done += chunk;
  }
  return transfer(done, size - done);
}

uint8_t* At(void* data, uint32_t offset) { return static_cast<uint8_t*>(data) + offset; }

// The board's flash test: resolve and open, then the flash capability.
Status RequireFlash(uint32_t& DeviceIndex) {
  return OpenWithFeature(DeviceIndex, [](const TDeviceData& dev) { return dev.FlashSectors != 0; });
}

}  // namespace

}  // namespace vortaq

using namespace vortaq;

extern "C" VORTAQ_API uint32_t VORTAQ_CALL CustomEEPROMRead(uint32_t DeviceIndex, uint32_t StartAddress,
                                                            uint32_t* pDataSize, void* pData) {
  return Entry([&] {
    if (StartAddress >= kUserAreaSize) return ERROR_SEEK;
    uint32_t size = 0;
    Status status = CopyIn(&size, pDataSize, sizeof size);
    if (status != ERROR_SUCCESS) return status;
    if (size > kUserAreaSize - StartAddress) return ERROR_BAD_LENGTH;
    status = VendorRead(DeviceIndex, request::kEEPROM, static_cast<uint16_t>(kUserAreaBase + StartAddress), 0,
                        size, pData, Memory::CallerResult);
    if (status != ERROR_SUCCESS) return status;
    return CopyOut(pDataSize, &size, sizeof size);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL CustomEEPROMWrite(uint32_t DeviceIndex, uint32_t StartAddress,
                                                             uint32_t DataSize, void* pData) {
  return Entry([&] {
    if (StartAddress >= kUserAreaSize) return ERROR_SEEK;
    if (DataSize > kUserAreaSize - StartAddress) return ERROR_BAD_LENGTH;
    // Chunks count from the start address, not from 32-byte boundaries.
    return InChunks(DataSize, kEepromWriteChunk, [&](uint32_t offset, uint32_t size) {
      return VendorWrite(DeviceIndex, request::kEEPROM,
                         static_cast<uint16_t>(kUserAreaBase + StartAddress + offset), 0, size,
                         At(pData, offset));
    });
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_FlashRead(uint32_t DeviceIndex, uint32_t StartAddress,
                                                            uint32_t* pDataSize, void* pData) {
  return Entry([&] {
    Status status = RequireFlash(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    if (StartAddress >= kFlashReadLimit) return ERROR_SEEK;
    uint32_t size = 0;
    if ((status = CopyIn(&size, pDataSize, sizeof size)) != ERROR_SUCCESS) return status;
    if (size > kFlashReadLimit - StartAddress) return ERROR_BAD_LENGTH;
    if (size % 2 != 0) {
      --size;
      if ((status = CopyOut(pDataSize, &size, sizeof size)) != ERROR_SUCCESS) return status;
    }
    // In chunks like the write, each addressed with the write's split, so that the whole first
    // MiB is reachable and no request exceeds the 16-bit length field. A chunk that comes back
    // short ends the read: what follows it would land in the wrong place.
    uint32_t received = 0;
    bool cutShort = false;
    status = InChunks(size, kFlashChunk, [&](uint32_t offset, uint32_t chunk) {
      const uint32_t address = StartAddress + offset;
      uint32_t got = chunk;
      const Status read = ControlRead(DeviceIndex, request::kFlash, FlashValue(address), FlashIndex(address),
                                      got, At(pData, offset), Memory::CallerResult);
      if (read != ERROR_SUCCESS) return read;
      received += got;
      cutShort = got < chunk;
      return cutShort ? ERROR_HANDLE_EOF : ERROR_SUCCESS;  // stops the chunks
    });
    if (status != ERROR_SUCCESS && !cutShort) return status;
    return CopyOut(pDataSize, &received, sizeof received);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_FlashWrite(uint32_t DeviceIndex, uint32_t StartAddress,
                                                             uint32_t DataSize, void* pData) {
  return Entry([&] {
    const Status status = RequireFlash(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    if (StartAddress >= kFlashWriteLimit) return ERROR_SEEK;
    if (DataSize > kFlashWriteLimit - StartAddress) return ERROR_BAD_LENGTH;
    // Whole words only: an odd last byte is not written.
    return InChunks(DataSize & ~1u, kFlashChunk, [&](uint32_t offset, uint32_t chunk) {
      const uint32_t address = StartAddress + offset;
      return ControlWrite(DeviceIndex, request::kFlash, FlashValue(address), FlashIndex(address), chunk,
                          At(pData, offset));
    });
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_FlashEraseSector(uint32_t DeviceIndex, int32_t Sector) {
  return Entry([&] {
    const Status status = RequireFlash(DeviceIndex);
    if (status != ERROR_SUCCESS) return status;
    if (Sector < 0 || Sector >= Slot(DeviceIndex).FlashSectors) return ERROR_SEEK;
    return ControlWrite(DeviceIndex, request::kFlashErase, 0, static_cast<uint16_t>(Sector), 0, nullptr);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_OfflineWrite1(uint32_t DeviceIndex, uint32_t Address,
                                                                uint16_t Value) {
  return Entry([&] {
    const uint8_t word[2] = {static_cast<uint8_t>(Value), static_cast<uint8_t>(Value >> 8)};
    return VendorWrite(DeviceIndex, request::kBoardMemory, static_cast<uint16_t>(Address),
                       static_cast<uint16_t>(Address >> 16), sizeof word, word, Memory::Library);
  });
}

extern "C" VORTAQ_API uint32_t VORTAQ_CALL VORTAQ_OfflineRead1(uint32_t DeviceIndex, uint32_t Address,
                                                               uint16_t* pValue) {
  return Entry([&] {
    uint8_t word[2] = {};
    const Status status = VendorReadExact(DeviceIndex, request::kBoardMemory, static_cast<uint16_t>(Address),
                                          static_cast<uint16_t>(Address >> 16), sizeof word, word, Memory::Library);
    if (status != ERROR_SUCCESS) return status;
    const uint16_t value = static_cast<uint16_t>(word[0] | word[1] << 8);
    return CopyOut(pValue, &value, sizeof value);
  });
}
