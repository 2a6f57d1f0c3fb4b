// The Windows error numbers the simulated platform reports, by their Windows names.
// Tests of the simulator use them too.
#pragma once

#include <cstdint>

namespace vortaq::sim {

inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;        // an I/O-control code the driver does not know
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;          // no such device path (or unplugged), no such file
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;          // a folder of a file's path is missing
inline constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;           // no access to a file, or no regular file
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;          // not an open handle of the right kind
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_WRITE_FAULT = 29;            // a file write that failed otherwise
inline constexpr uint32_t ERROR_READ_FAULT = 30;             // a file read that failed otherwise
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;            // a stalled pipe
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;      // the share modes of the opens conflict
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;      // a malformed request
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_SEM_TIMEOUT = 121;           // a bulk read (or a stall) ran out of time
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;         // the WinUSB API is switched off
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;  // a file name too long
inline constexpr uint32_t ERROR_FILE_TOO_LARGE = 223;        // a file larger than its reader takes
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;         // no such interface setting or pipe
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;     // cancelled, handle closed or interface freed
inline constexpr uint32_t ERROR_NOACCESS = 998;              // a caller's buffer cannot be read or written
inline constexpr uint32_t ERROR_DEVICE_NOT_CONNECTED = 1167; // the default error of an unplugged board
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;            // CancelIo found nothing pending

}  // namespace vortaq::sim
