// Analog-output streaming: what the immediate analog output uses besides the exports.
#pragma once

#include <cstdint>

#include "core/device_table.h"
#include "core/status.h"

namespace vortaq {

// A DAC stream is open or closing on the slot: the one-shot output and the immediate outputs
// must wait (4).
inline bool DACStreamBusy(const TDeviceData& dev) { return dev.bDACOpen || dev.bDACClosing; }

// The one-shot output of DACOutputProcess on a resolved, open slot whose DAC stream is neither
// open nor closing: `count` samples played at the clock in *pClockHz, which receives the clock
// obtained before anything is sent. `samples` may be an application's buffer; it goes to the
// bulk transfers as it is. DAC-over-digital boards: 4 while the digital stream is open.
Status OutputOnce(uint32_t slot, double* pClockHz, uint32_t count, const uint16_t* samples);

}  // namespace vortaq
