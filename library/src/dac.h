// Immediate analog output: the channel calibration file reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace vortaq {

// A channel calibration table: one 16-bit word per output count.
inline constexpr std::size_t kChannelCalWords = 65536;

// The table in the text of a channel calibration file: one integer per line, lines ended by CR,
// LF or CR LF, empty lines skipped, the last line without an end allowed. A line is trimmed of
// blanks and control characters and must be a decimal number with an optional sign that fits
// 32 bits signed, or a hexadecimal one of at most 32 bits after "$", "x", "X", "0x" or "0X";
// entry i is the low 16 bits of the i-th value. The first 65536 values are used and the rest of
// the text is not read. 0; 38 for fewer values; 13 for a line that holds anything else, blanks
// only included. `table` is set only on success.
Status ParseChannelCalibration(std::string_view text, std::vector<uint16_t>& table);

}  // namespace vortaq
