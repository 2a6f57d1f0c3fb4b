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

// The UTF-16 units of a UTF-8 text (the product names of BoardConfig).
std::u16string Utf16FromUtf8(const std::string& text) {
  std::u16string units;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    uint32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
      code = code << 6 | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    i += length;
    if (code >= 0x10000) {
      code -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 | code >> 10));
      units.push_back(static_cast<char16_t>(0xDC00 | (code & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(code));
    }
  }
  return units;
}

// A USB string descriptor: total length, STRING, then UTF-16LE; it holds at most 126 units.
std::vector<uint8_t> StringDescriptor(const std::string& text) {
  const std::u16string units = Utf16FromUtf8(text);
  const std::size_t count = std::min<std::size_t>(units.size(), 126);
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * count), 3};
  for (std::size_t i = 0; i < count; ++i) {
    d.push_back(static_cast<uint8_t>(units[i]));
    d.push_back(static_cast<uint8_t>(units[i] >> 8));
  }
  return d;
}

// The standard GET_DESCRIPTOR request, IN only: the device descriptor, the language list and the
// product name. The language ID in wIndex is 0 or US English (WinUSB sends the one it is given).
Reply GetDescriptor(Board& board, const Setup& setup, std::span<const uint8_t>) {
  if (!setup.In() || (setup.index != 0 && setup.index != kUsEnglish)) return Reply::Stall();
  switch (setup.value) {
    case 0x0100: return Reply::Data(DeviceDescriptor(board.Config()));
    case 0x0300: return Reply::Data({4, 3, kUsEnglish & 0xFF, kUsEnglish >> 8});
    case 0x0300 | kProductStringIndex: return Reply::Data(StringDescriptor(board.Config().name));
    default: return Reply::Stall();
  }
}

// The boards' own vendor request 0x06: the product name (string descriptor 2), nothing else.
Reply ProductName(Board& board, const Setup& setup, std::span<const uint8_t>) {
  if (!setup.In() || setup.value != (0x0300 | kProductStringIndex) || setup.index != 0) return Reply::Stall();
  return Reply::Data(StringDescriptor(board.Config().name));
}

// wValue 0x8000, wIndex 1; the reply is cut to the length asked.
Reply FirmwareQuery(Board& board, const Setup& setup, std::span<const uint8_t>) {
  if (!setup.In() || setup.value != 0x8000 || setup.index != 1) return Reply::Stall();
  return Reply::Data(board.Config().firmwareQuery);
}

// wValue is the EEPROM address, wIndex 0. Reads past the end return what there is; a write
// that does not fit is refused whole.
Reply EepromAccess(Board& board, const Setup& setup, std::span<const uint8_t> out) {
  if (setup.index != 0) return Reply::Stall();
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
  board.OnStandardRequest(kGetDescriptor, GetDescriptor);
  board.OnRequest(kGetDescriptor, ProductName);
  board.OnRequest(kFirmwareQuery, FirmwareQuery);
  board.OnRequest(kEepromAccess, EepromAccess);
}

}  // namespace vortaq::sim
