// Stand-in for the calibration family until it is merged: no board has table RAM here.
#include "adc_cal.h"

namespace vortaq {
Status SetCal(uint32_t&, const char*) { return ERROR_NOT_SUPPORTED; }
}  // namespace vortaq
