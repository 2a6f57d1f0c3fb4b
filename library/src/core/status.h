// Status numbers: 0 for success, otherwise the Windows error number with the meaning this
// library gives it. Named by their Windows names, defined once (from the public header).
#pragma once

#include <cstdint>

#include "vortaq.h"

namespace vortaq {

using Status = uint32_t;

// These names are macros in the Windows headers, so including those ahead of this header would
// replace the names in the declarations and break the build.
inline constexpr Status ERROR_SUCCESS = VORTAQ_SUCCESS;
inline constexpr Status ERROR_FILE_NOT_FOUND = VORTAQ_ERROR_FILE_NOT_FOUND;
inline constexpr Status ERROR_TOO_MANY_OPEN_FILES = VORTAQ_ERROR_TOO_MANY_OPEN_FILES;
// Also stored as the last-error value when a CyUSB-only request meets a WinUSB slot or an invalid
// handle.
inline constexpr Status ERROR_INVALID_HANDLE = VORTAQ_ERROR_INVALID_HANDLE;
inline constexpr Status ERROR_INVALID_DATA = VORTAQ_ERROR_INVALID_DATA;
inline constexpr Status ERROR_OUTOFMEMORY = VORTAQ_ERROR_OUTOFMEMORY;
inline constexpr Status ERROR_NOT_READY = VORTAQ_ERROR_NOT_READY;
inline constexpr Status ERROR_BAD_LENGTH = VORTAQ_ERROR_BAD_LENGTH;
inline constexpr Status ERROR_SEEK = VORTAQ_ERROR_SEEK;
inline constexpr Status ERROR_READ_FAULT = VORTAQ_ERROR_READ_FAULT;
// Stands in when a transfer fails with a last-error value of 0, so a failure never reads as
// success.
inline constexpr Status ERROR_GEN_FAILURE = VORTAQ_ERROR_GEN_FAILURE;
// An exact-length vendor read answers this when fewer bytes arrive than asked for.
inline constexpr Status ERROR_HANDLE_EOF = VORTAQ_ERROR_HANDLE_EOF;
inline constexpr Status ERROR_NOT_SUPPORTED = VORTAQ_ERROR_NOT_SUPPORTED;
inline constexpr Status ERROR_DUP_NAME = VORTAQ_ERROR_DUP_NAME;
// Covers control sizes above the driver's limit and a null bulk count pointer, both refused before
// any transfer.
inline constexpr Status ERROR_INVALID_PARAMETER = VORTAQ_ERROR_INVALID_PARAMETER;
inline constexpr Status ERROR_INSUFFICIENT_BUFFER = VORTAQ_ERROR_INSUFFICIENT_BUFFER;
inline constexpr Status ERROR_MOD_NOT_FOUND = VORTAQ_ERROR_MOD_NOT_FOUND;
inline constexpr Status ERROR_ALREADY_EXISTS = VORTAQ_ERROR_ALREADY_EXISTS;
inline constexpr Status ERROR_INVALID_ADDRESS = VORTAQ_ERROR_INVALID_ADDRESS;
// A bulk transfer whose canceller is already cancelled answers this without reaching the driver.
inline constexpr Status ERROR_OPERATION_ABORTED = VORTAQ_ERROR_OPERATION_ABORTED;
// After a control read this can mean that the copy back failed, so the board may already have
// carried out the request.
inline constexpr Status ERROR_NOACCESS = VORTAQ_ERROR_NOACCESS;
inline constexpr Status ERROR_NO_DATA_DETECTED = VORTAQ_ERROR_NO_DATA_DETECTED;
inline constexpr Status ERROR_BAD_TOKEN_TYPE = VORTAQ_ERROR_BAD_TOKEN_TYPE;
// The fault barrier turns any exception into this, so the number alone does not tell a failed
// allocation from a bad pointer.
inline constexpr Status ERROR_INTERNAL_ERROR = VORTAQ_ERROR_INTERNAL_ERROR;
inline constexpr Status ERROR_INVALID_INDEX = VORTAQ_ERROR_INVALID_INDEX;
inline constexpr Status ERROR_TIMEOUT = VORTAQ_ERROR_TIMEOUT;
inline constexpr Status ERROR_DEVICE_REMOVED = VORTAQ_ERROR_DEVICE_REMOVED;
inline constexpr Status ERROR_INVALID_USER_BUFFER = VORTAQ_ERROR_INVALID_USER_BUFFER;

// Last-error values the library reads but never returns itself.
inline constexpr Status ERROR_DEVICE_NOT_CONNECTED = 1167;

}  // namespace vortaq
