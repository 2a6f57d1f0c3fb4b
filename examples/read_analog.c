/* Reads the analog inputs of the first board with the bulk converter: sets channels 0-3 to
 * the -5 to +5 V range, scans them with eight conversions each and prints their volts.
 *
 * Uses only the public header vortaq.h and the VORTAQ library. */
#include <inttypes.h>
#include <stdio.h>

#include "vortaq.h"

enum { kChannels = 4, kPlusMinus5V = 3, kOversample = 7 };

/* The first bound slot whose board has an analog-input configuration block, or
 * VORTAQ_MAX_DEVICES when there is none. Asking with no room answers 122 and the block size. */
static uint32_t find_analog_board(uint32_t mask) {
  for (uint32_t slot = 0; slot < VORTAQ_MAX_DEVICES; ++slot) {
    uint32_t room = 0;
    if ((mask & (UINT32_C(1) << slot)) == 0) continue;
    if (ADC_GetConfig(slot, NULL, &room) == VORTAQ_ERROR_INSUFFICIENT_BUFFER) return slot;
  }
  return VORTAQ_MAX_DEVICES;
}

/* Reports a failed call and says whether it failed. */
static int failed(const char* what, uint32_t status) {
  if (status == VORTAQ_SUCCESS) return 0;
  printf("%s failed (status %" PRIu32 ")\n", what, status);
  return 1;
}

int main(void) {
  uint32_t slot = find_analog_board(GetDevices());
  uint8_t codes[16];
  double volts[kChannels];
  if (slot == VORTAQ_MAX_DEVICES) {
    printf("No board with analog inputs found.\n");
    return 0;
  }
  /* The range is set per range group; on the 16-channel boards a group is one channel. */
  for (int group = 0; group < 16; ++group) codes[group] = kPlusMinus5V;
  if (failed("ADC_RangeAll", ADC_RangeAll(slot, codes, 0)) ||
      failed("ADC_ADMode", ADC_ADMode(slot, 0, 0)) ||
      failed("ADC_SetScanLimits", ADC_SetScanLimits(slot, 0, kChannels - 1)) ||
      failed("ADC_SetOversample", ADC_SetOversample(slot, kOversample)) ||
      failed("ADC_GetScanV", ADC_GetScanV(slot, volts)))
    return 1;
  printf("slot %" PRIu32 ", range -5 to +5 V:\n", slot);
  for (int channel = 0; channel < kChannels; ++channel) printf("  channel %d: %+.4f V\n", channel, volts[channel]);
  return 0;
}
