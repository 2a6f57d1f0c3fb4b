/* The stand-in board driver's private interface with its servers (cyusb_standin.c, cyusb_server.cpp).
 * A server opens \\.\VortaqSimCyUsb, tells the paths of the boards it has with IOCTL_SIM_BOARDS
 * (UTF-16 paths without "\\?\", each ended by a zero, then an empty one, then those of them whose
 * device interfaces are listed as present only while a process serves them, each ended by a
 * zero), fetches requests with IOCTL_SIM_NEXT (a VQ_SIM_MESSAGE and its data) and answers each
 * transfer with IOCTL_SIM_DONE (a VQ_SIM_REPLY and its outSize bytes). Opens are decided by the
 * driver from the paths told, since wine lets an open succeed that a driver fails later. */
#ifndef VORTAQ_CYUSB_STANDIN_H
#define VORTAQ_CYUSB_STANDIN_H

#define VQ_SIM_MAX_PATH 256 /* characters of a board path without "\\?\" */

#define IOCTL_SIM_NEXT CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SIM_DONE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SIM_BOARDS CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)

enum {
  VQ_SIM_GROW = 0,     /* the next message needs inSize bytes of room: ask again with them */
  VQ_SIM_OPEN = 1,     /* file `file` was opened on the board whose path (UTF-16) follows; no answer */
  VQ_SIM_CLOSE = 2,    /* file `file` was closed; no answer */
  VQ_SIM_TRANSFER = 3, /* request `id` on file `file`: I/O control `code`, its input follows (for a
                          METHOD_NEITHER code, then the outSize bytes of its output buffer) and
                          outSize bytes of output are wanted; answer it */
  VQ_SIM_CANCEL = 4,   /* request `id` was cancelled: abort it; its answer completes it */
  VQ_SIM_NOTHING = 5   /* nothing to do: fetch again (the driver waits for a fetch) */
};

typedef struct {
  unsigned int kind, id, file, code, inSize, outSize;
} VQ_SIM_MESSAGE;

typedef struct {
  unsigned int id;
  int status; /* NTSTATUS */
  unsigned int information;
  unsigned int outSize;
} VQ_SIM_REPLY;

#endif
