// The Windows error numbers the simulated platform reports, by their Windows names.
// Tests of the simulator use them too.
#pragma once

#include <cstdint>

namespace vortaq::sim {

inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;        // an I/O-control code the driver does not know
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;          // no such device path (or unplugged)
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;          // not an open handle of the right kind
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;            // a stalled pipe
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;      // the share modes of the opens conflict
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;      // a malformed request
inline constexpr uint32_t ERROR_SEM_TIMEOUT = 121;           // a bulk read (or a stall) ran out of time
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;         // the WinUSB API is switched off
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;         // no such interface setting or pipe
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;     // cancelled, handle closed or interface freed
inline constexpr uint32_t ERROR_NOACCESS = 998;              // a caller's buffer cannot be read or written
inline constexpr uint32_t ERROR_DEVICE_NOT_CONNECTED = 1167; // the default error of an unplugged board
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;            // CancelIo found nothing pending

}  // namespace vortaq::sim
