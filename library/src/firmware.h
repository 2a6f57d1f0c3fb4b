// The firmware download's list reader: which Intel HEX image goes to which product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "text.h"

namespace vortaq {

// An FX2 image fills at most 64 KiB of RAM, a few hundred KiB as Intel HEX text: a larger file
// is no firmware image.
inline constexpr std::size_t kMaxHexFileSize = std::size_t{1} << 20;

// One image of the firmware table: the product ID with bit 15 masked off, and its records.
struct TPIDFirmData {
  uint16_t PID = 0;
  THexChunks FirmContent;
};

// The images a firmware list names, in the order of its lines. A line is PID=path: 1 to 4 hex
// digits, "=", the path of an Intel HEX file. Empty lines, lines starting with ";", lines of
// another form and lines whose file cannot be read or holds no valid image are passed over.
std::vector<TPIDFirmData> BuildFirmwareTable(const std::string& listText);

// The records of an Intel HEX file: read whole, trimmed, upper-cased, split into lines and
// parsed; empty when the file is rejected. Throws when the file cannot be read.
THexChunks ReadHexImage(const std::string& path);

}  // namespace vortaq
