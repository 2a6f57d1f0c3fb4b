// The firmware every simulated board runs before its families add theirs: the descriptors,
// the firmware feature query and the EEPROM.
#include <algorithm>

#include "platform/sim/internal.h"

namespace vortaq::sim {

namespace {

constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kEepromAccess = 0xA2;
constexpr uint8_t kFirmwareQuery = 0xA3;

constexpr uint8_t kProductStringIndex = 2;
constexpr uint16_t kUsEnglish = 0x0409;

std::vector<uint8_t> DeviceDescriptor(const BoardConfig& config) {
  return {18,   1,                                                     // bLength, DEVICE
          0x00, 0x02,                                                  // bcdUSB 2.00
          0xFF, 0x00, 0x00,                                            // vendor-specific class
          64,                                                          // bMaxPacketSize0
          static_cast<uint8_t>(config.vid), static_cast<uint8_t>(config.vid >> 8),
          static_cast<uint8_t>(config.pid), static_cast<uint8_t>(config.pid >> 8),
          0x00, 0x01,                                                  // bcdDevice 1.00
          0, kProductStringIndex, 0,                                   // no maker or serial string
          1};                                                          // one configuration
}

// A USB string descriptor: total length, STRING, then UTF-16LE. The product names are plain
// ASCII; a descriptor holds at most 126 characters.
std::vector<uint8_t> StringDescriptor(const std::string& text) {
  const std::size_t chars = std::min<std::size_t>(text.size(), 126);
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * chars), 3};
  for (std::size_t i = 0; i < chars; ++i) {
    d.push_back(static_cast<uint8_t>(text[i]));
    d.push_back(0);
  }
  return d;
}

// Answered as a standard request and, because the library reads the product name that way,
// also as a vendor request; recipient device, IN only.
Reply GetDescriptor(Board& board, const Setup& setup, std::span<const uint8_t>) {
  if (setup.requestType != 0x80 && setup.requestType != 0xC0) return Reply::Stall();
  switch (setup.value) {
    case 0x0100: return Reply::Data(DeviceDescriptor(board.Config()));
    case 0x0300: return Reply::Data({4, 3, kUsEnglish & 0xFF, kUsEnglish >> 8});
    case 0x0300 | kProductStringIndex: return Reply::Data(StringDescriptor(board.Config().name));
    default: return Reply::Stall();
  }
}

Reply FirmwareQuery(Board& board, const Setup& setup, std::span<const uint8_t>) {
  if (!setup.In()) return Reply::Stall();
  return Reply::Data(board.Config().firmwareQuery);
}

// wValue is the EEPROM address. Reads past the end return what there is; a write that does
// not fit is refused whole.
Reply EepromAccess(Board& board, const Setup& setup, std::span<const uint8_t> out) {
  std::vector<uint8_t>& eeprom = board.Eeprom();
  const std::size_t at = std::min<std::size_t>(setup.value, eeprom.size());
  if (setup.In()) {
    const std::size_t n = std::min<std::size_t>(setup.length, eeprom.size() - at);
    return Reply::Data({eeprom.begin() + at, eeprom.begin() + at + n});
  }
  if (setup.value + out.size() > eeprom.size()) return Reply::Stall();
  std::copy(out.begin(), out.end(), eeprom.begin() + at);
  return Reply::Ok();
}

}  // namespace

void InstallBaseFirmware(Board& board) {
  board.OnRequest(kGetDescriptor, GetDescriptor);
  board.OnRequest(kFirmwareQuery, FirmwareQuery);
  board.OnRequest(kEepromAccess, EepromAccess);
}

}  // namespace vortaq::sim
