// Analog-input calibration as the other analog-input families call it.
#pragma once

#include <cstdint>

#include "core/status.h"

namespace vortaq {

// ADC_SetCal: loads both calibration tables of the board that DeviceIndex names (resolved in
// place) from the source that the application's text CalFileName names (":AUTO:", ":NORM:",
// ":1TO1:", ":NONE:" or a table file; null reads as empty), with the board's configuration
// block written back afterwards. 0; 50 from a board without the table RAM; else the first
// failure. A CalFileName that cannot be read throws CallerMemoryFault (1359 at the export).
Status SetCal(uint32_t& DeviceIndex, const char* CalFileName);

}  // namespace vortaq
