/* A program as a C or stdcall caller writes it against the import libraries: each kind of name
 * (X, _X, a VB forwarder with 32-bit, 8-bit, 64-bit and double arguments or none, an alias and
 * its forwarder). check-import-libraries.sh links it with each import library and reads which
 * names of VORTAQ.dll it imports. */
#include <stdint.h>

#define VB_CALL __stdcall /* ignored in the x86_64 build */

uint32_t __cdecl GetDevices(void);
uint32_t __cdecl _GetDevices(void);
uint32_t __cdecl DACOutputOpenNoClear(uint32_t DeviceIndex, double* pClockHz);
uint32_t VB_CALL VBGetDevices(void);
uint32_t VB_CALL VBGetDeviceByEEPROMByte(uint8_t EEPROMByte);
uint32_t VB_CALL VBGetDeviceBySerialNumber(uint64_t SerialNumber);
uint32_t VB_CALL VBADC_ReadData(uint32_t DeviceIndex, uint8_t* pConfigBlock, uint32_t* pScansToRead, double* pData,
                                double Timeout);
uint32_t VB_CALL VBDACOutputOpenNoClear(uint32_t DeviceIndex, double* pClockHz);

int main(void) {
  double clock = 0;
  uint32_t sum = GetDevices() + _GetDevices() + DACOutputOpenNoClear(0, &clock);
  sum += VBGetDevices() + VBGetDeviceByEEPROMByte(1) + VBGetDeviceBySerialNumber(2);
  sum += VBADC_ReadData(0, 0, 0, 0, 1.0) + VBDACOutputOpenNoClear(0, &clock);
  return (int)(sum & 1);
}
