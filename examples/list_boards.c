/* Lists the boards attached to this computer: slot, product name, product ID and serial
 * number, then reads the digital inputs of each board that has digital I/O, or says what the
 * board has instead.
 *
 * Uses only the public header vortaq.h and the VORTAQ library. */
#include <inttypes.h>
#include <stdio.h>

#include "vortaq.h"

static void print_serial_number(uint32_t slot) {
  uint64_t serial = 0;
  uint32_t status = GetDeviceSerialNumber(slot, &serial);
  if (status == VORTAQ_SUCCESS)
    printf("serial number %016" PRIX64, serial);
  else if (status == VORTAQ_ERROR_NOT_SUPPORTED)
    printf("no serial number");
  else
    printf("serial number unreadable (status %" PRIu32 ")", status);
}

static void print_digital_inputs(uint32_t slot, uint32_t dioBytes, uint32_t counters) {
  uint8_t inputs[256];
  uint32_t status;
  if (dioBytes == 0) {
    if (counters != 0)
      printf("  no digital I/O; %" PRIu32 " counter chips (%" PRIu32 " counters)\n", counters, 3 * counters);
    else
      printf("  no digital I/O and no counters\n");
    return;
  }
  if (dioBytes > sizeof inputs) {
    printf("  %" PRIu32 " digital I/O bytes\n", dioBytes);
    return;
  }
  status = DIO_ReadAll(slot, inputs);
  if (status != VORTAQ_SUCCESS) {
    printf("  %" PRIu32 " digital I/O bytes; reading them failed (status %" PRIu32 ")\n", dioBytes, status);
    return;
  }
  printf("  digital inputs (%" PRIu32 " bytes):", dioBytes);
  for (uint32_t i = 0; i < dioBytes; ++i) printf(" %02X", inputs[i]);
  printf("\n");
}

int main(void) {
  uint32_t mask = GetDevices();
  if (mask == 0) {
    printf("No boards found.\n");
    return 0;
  }
  for (uint32_t slot = 0; slot < VORTAQ_MAX_DEVICES; ++slot) {
    uint32_t pid = 0, dioBytes = 0, counters = 0;
    char name[128];
    uint32_t nameSize = sizeof name;
    uint32_t status;
    if ((mask & (UINT32_C(1) << slot)) == 0) continue;
    status = QueryDeviceInfo(slot, &pid, &nameSize, name, &dioBytes, &counters);
    if (status != VORTAQ_SUCCESS) {
      printf("slot %" PRIu32 ": cannot query the board (status %" PRIu32 ")\n", slot, status);
      continue;
    }
    /* The name ends with a zero when it fits the room; a longer one is cut. */
    if (nameSize >= sizeof name) name[sizeof name - 1] = '\0';
    printf("slot %" PRIu32 ": \"%s\", product ID %04" PRIX32 ", ", slot, nameSize > 0 ? name : "", pid);
    print_serial_number(slot);
    printf("\n");
    print_digital_inputs(slot, dioBytes, counters);
  }
  return 0;
}
