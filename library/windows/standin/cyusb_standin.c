/* A stand-in for the boards' kernel drivers, for the Windows tests under wine (winedevice loads
 * it): the CyUSB driver's I/O controls, and those the stand-in WinUSB.dll sends for its transfers
 * as WinUSB sends them to its own driver.
 *
 * It owns one device per board path listed in its service key's Parameters (value names are the
 * paths without "\\?\"), each linked under \?? by its path, so that CreateFileA opens it as the
 * board's device. It does no USB: every open, close and I/O-control request on a board device is
 * passed to the server of the requesting process, the stand-in WinUSB.dll's simulated bus, which
 * has opened the control device \\.\VortaqSimCyUsb, told the paths of its boards with
 * IOCTL_SIM_BOARDS, and fetches requests with IOCTL_SIM_NEXT and answers them with IOCTL_SIM_DONE.
 * A process opens only the boards its server told. The driver also lists the device interfaces of
 * the boards a server asks for as present (their "Linked" value, which SetupAPI reads) while some
 * process serves them, and as absent once none does: also when a process ends without stopping
 * its server, whose control file the system then closes.
 *
 * Requests stay pending until the server answers. A cancelled request (CancelIoEx naming it or
 * its file, or the file's last handle closed) tells the server to abort its work, and completes
 * when the server has answered: with STATUS_CANCELLED, unless the work had finished first.
 *
 * Wine's I/O manager passes a cancellation to the driver's host as a request of its own, queued
 * behind the others, and runs IoCancelIrp for it even when the driver has completed the request
 * meanwhile: on a freed request, whose memory another request or one of this driver's records
 * may hold by then (so a fetch or another's transfer was cancelled, or the queues corrupted).
 * A request completed after its dispatch is therefore kept (see Reported) until the host has
 * passed every request queued before its completion. */
#include <ntddk.h>

#include "cyusb_standin.h"


#define POOL_TAG 0x51545256u /* "VRTQ" */

typedef struct {
  WCHAR path[VQ_SIM_MAX_PATH];
  USHORT pathLength; /* bytes */
} BOARD_DEVICE;

typedef struct {
  LIST_ENTRY link;
  ULONG size;
  VQ_SIM_MESSAGE message; /* followed by its data, from &message + 1 */
} QUEUED_MESSAGE;

typedef struct {
  LIST_ENTRY link;
  HANDLE pid;
  PFILE_OBJECT control;
  LIST_ENTRY queue; /* QUEUED_MESSAGE */
  PIRP next;        /* a pending IOCTL_SIM_NEXT */
  ULONG64 fetched;  /* the number (see `deliveries`) of the last fetch completed; 0 before it */
  QUEUED_MESSAGE nothing; /* a VQ_SIM_NOTHING, while it is in `queue` */
  WCHAR* boards;    /* the paths told, each ended by a zero; `listed` is in the same block */
  ULONG boardsSize; /* bytes */
  WCHAR* listed;    /* those whose interfaces are listed while served, each ended by a zero */
  ULONG listedSize; /* bytes */
} SERVER;

typedef struct {
  LIST_ENTRY link;
  ULONG id;
  HANDLE pid;
  PIRP irp;
  PFILE_OBJECT file;
  BOOLEAN cancelled; /* the server was told to abort it */
} PENDING;

/* A board file's context: the server it belongs to and its number there. */
typedef struct {
  HANDLE pid;
  ULONG id;
} BOARD_FILE;

static PDEVICE_OBJECT controlDevice;
/* Held while the servers' listed boards change and the interfaces' "Linked" values follow, so
 * that the values match the last change; taken before `lock`. */
static KMUTEX listing;
static KSPIN_LOCK lock; /* guards everything below */
static LIST_ENTRY servers;
static LIST_ENTRY pendings;
static ULONG nextId = 1;
/* Completed requests not yet given back (see Reported), by Tail.Overlay.ListEntry; the number of
 * fetches completed before each was kept is in Tail.Overlay.DriverContext[2]. A fetch's own
 * number is in DriverContext[3] once it is completed with a message. */
static LIST_ENTRY kept;
static ULONG64 deliveries; /* fetches (IOCTL_SIM_NEXT) completed */

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static HANDLE RequestorOf(PIRP irp) {
  return irp->Tail.Overlay.Thread ? PsGetThreadProcessId(irp->Tail.Overlay.Thread) : NULL;
}

static SERVER* ServerOf(HANDLE pid) {
  LIST_ENTRY* e;
  for (e = servers.Flink; e != &servers; e = e->Flink) {
    SERVER* s = CONTAINING_RECORD(e, SERVER, link);
    if (s->pid == pid) return s;
  }
  return NULL;
}

static PENDING* TakePending(ULONG id, HANDLE pid) {
  LIST_ENTRY* e;
  for (e = pendings.Flink; e != &pendings; e = e->Flink) {
    PENDING* p = CONTAINING_RECORD(e, PENDING, link);
    if (p->id == id && p->pid == pid) {
      RemoveEntryList(&p->link);
      return p;
    }
  }
  return NULL;
}

/* Hands the first queued message to the server's pending IOCTL_SIM_NEXT, if both are there.
 * Called with the lock held; returns the IRP to complete once it is released. */
static PIRP Deliver(SERVER* s, NTSTATUS* status, ULONG_PTR* information) {
  PIRP irp = s->next;
  QUEUED_MESSAGE* q;
  ULONG room;
  if (irp == NULL || IsListEmpty(&s->queue)) return NULL;
  if (IoSetCancelRoutine(irp, NULL) == NULL) return NULL; /* being cancelled */
  s->next = NULL;
  s->fetched = ++deliveries;
  irp->Tail.Overlay.DriverContext[3] = (PVOID)(ULONG_PTR)s->fetched;
  q = CONTAINING_RECORD(s->queue.Flink, QUEUED_MESSAGE, link);
  room = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  if (room < sizeof(VQ_SIM_MESSAGE)) {
    *status = STATUS_BUFFER_TOO_SMALL;
    *information = 0;
  } else if (room < q->size) {
    /* The server grows its buffer and asks again; the message stays first in the queue. */
    VQ_SIM_MESSAGE grow = {VQ_SIM_GROW, 0, 0, 0, q->size, 0};
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &grow, sizeof grow);
    *status = STATUS_SUCCESS;
    *information = sizeof grow;
  } else {
    RemoveEntryList(&q->link);
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &q->message, q->size);
    *status = STATUS_SUCCESS;
    *information = q->size;
    if (q != &s->nothing) ExFreePoolWithTag(q, POOL_TAG);
  }
  return irp;
}

/* Queues a message for the server of `pid` and delivers what can be. False when there is no
 * such server (or no memory). */
static BOOLEAN Send(HANDLE pid, ULONG kind, ULONG id, ULONG file, ULONG code, const void* data, ULONG size,
                    const void* more, ULONG moreSize, ULONG outSize) {
  KIRQL irql;
  SERVER* s;
  PIRP irp = NULL;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  QUEUED_MESSAGE* q;
  if (size > MAXULONG - sizeof(QUEUED_MESSAGE) - moreSize) return FALSE;
  q = ExAllocatePoolWithTag(NonPagedPool, sizeof(QUEUED_MESSAGE) + size + moreSize, POOL_TAG);
  /* The data follow the message itself, which may end before the record does. */
  if (q == NULL) return FALSE;
  q->size = sizeof(VQ_SIM_MESSAGE) + size + moreSize;
  q->message.kind = kind;
  q->message.id = id;
  q->message.file = file;
  q->message.code = code;
  q->message.inSize = size;
  q->message.outSize = outSize;
  if (size) RtlCopyMemory(&q->message + 1, data, size);
  if (moreSize) RtlCopyMemory((UCHAR*)(&q->message + 1) + size, more, moreSize);
  KeAcquireSpinLock(&lock, &irql);
  s = ServerOf(pid);
  if (s != NULL) {
    InsertTailList(&s->queue, &q->link);
    irp = Deliver(s, &status, &information);
  }
  KeReleaseSpinLock(&lock, irql);
  if (s == NULL) {
    ExFreePoolWithTag(q, POOL_TAG);
    return FALSE;
  }
  if (irp != NULL) Complete(irp, status, information);
  return TRUE;
}

/* ---- completed requests kept ------------------------------------------------------------- */

/* With the lock held, while requests are kept: makes sure that some fetch completes after the
 * last of them was kept, so that the fetch its server sends next gives them back. A server whose
 * fetch has completed sends another, one with messages queued gets them; otherwise a server that
 * waits is sent VQ_SIM_NOTHING. Without a server they stay until the next one fetches. Returns
 * the fetch to complete once the lock is released, as Deliver does. */
static PIRP ExpectFetch(NTSTATUS* status, ULONG_PTR* information) {
  LIST_ENTRY* e;
  SERVER* waiting = NULL;
  if (IsListEmpty(&kept)) return NULL;
  for (e = servers.Flink; e != &servers; e = e->Flink) {
    SERVER* s = CONTAINING_RECORD(e, SERVER, link);
    if (s->next == NULL || !IsListEmpty(&s->queue)) return NULL;
    if (waiting == NULL) waiting = s;
  }
  if (waiting == NULL) return NULL;
  InsertTailList(&waiting->queue, &waiting->nothing.link);
  return Deliver(waiting, status, information);
}

/* ExpectFetch from outside the lock. */
static VOID ExpectFetchNow(void) {
  KIRQL irql;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  PIRP fetch;
  KeAcquireSpinLock(&lock, &irql);
  fetch = ExpectFetch(&status, &information);
  KeReleaseSpinLock(&lock, irql);
  if (fetch != NULL) Complete(fetch, status, information);
}

/* Runs wine's completion routine of a pending request, which reports the completion, and keeps
 * the request from being freed while a cancellation queued before that report may still come:
 * IoCancelIrp then finds it with no cancel routine, and does nothing. A request completed within
 * its own dispatch is left to wine: no cancellation can be queued for it. */
static NTSTATUS NTAPI Reported(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  PIO_COMPLETION_ROUTINE report;
  NTSTATUS status;
  ULONG64 delivered;
  KIRQL irql;
  (void)context;
  RtlCopyMemory(&report, &irp->Tail.Overlay.DriverContext[0], sizeof report);
  status = report(device, irp, irp->Tail.Overlay.DriverContext[1]);
  if (status == STATUS_MORE_PROCESSING_REQUIRED) return status;
  KeAcquireSpinLock(&lock, &irql);
  /* A fetch is reported before its server can send the next one: that one gives it back. */
  delivered = (ULONG64)(ULONG_PTR)irp->Tail.Overlay.DriverContext[3];
  irp->Tail.Overlay.DriverContext[2] = (PVOID)(ULONG_PTR)(delivered != 0 ? delivered - 1 : deliveries);
  InsertTailList(&kept, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&lock, irql);
  ExpectFetchNow();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

/* A request about to pend: its completion goes through Reported. */
static VOID KeepOnceCompleted(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->CompletionRoutine == NULL) return; /* no report of wine's to run */
  RtlCopyMemory(&irp->Tail.Overlay.DriverContext[0], &stack->CompletionRoutine, sizeof stack->CompletionRoutine);
  irp->Tail.Overlay.DriverContext[1] = stack->Context;
  irp->Tail.Overlay.DriverContext[3] = NULL;
  stack->CompletionRoutine = Reported;
  stack->Context = NULL;
}

/* With the lock held: moves to `released` the requests kept before fetch number `fetched`
 * completed. */
static VOID TakeKept(ULONG64 fetched, LIST_ENTRY* released) {
  LIST_ENTRY* e;
  LIST_ENTRY* next;
  for (e = kept.Flink; e != &kept; e = next) {
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    next = e->Flink;
    if ((ULONG64)(ULONG_PTR)irp->Tail.Overlay.DriverContext[2] >= fetched) continue;
    RemoveEntryList(e);
    InsertTailList(released, e);
  }
}

/* Ends the completion of kept requests: past their last stack location, wine frees them. */
static VOID GiveBack(LIST_ENTRY* released) {
  while (!IsListEmpty(released))
    IoCompleteRequest(CONTAINING_RECORD(RemoveHeadList(released), IRP, Tail.Overlay.ListEntry), IO_NO_INCREMENT);
}

/* ---- board devices ----------------------------------------------------------------------- */

/* Tells the servers to abort the pending requests that `irp` or `file` names (one of them NULL).
 * The requests stay pending until their answers come. */
static VOID AbortPending(PIRP irp, PFILE_OBJECT file) {
  KIRQL irql;
  LIST_ENTRY* e;
  LIST_ENTRY* next;
  for (;;) {
    HANDLE pid = NULL;
    ULONG id = 0;
    KeAcquireSpinLock(&lock, &irql);
    for (e = pendings.Flink; e != &pendings; e = next) {
      PENDING* p = CONTAINING_RECORD(e, PENDING, link);
      next = e->Flink;
      if (p->cancelled || (irp != NULL ? p->irp != irp : p->file != file)) continue;
      p->cancelled = TRUE;
      pid = p->pid;
      id = p->id;
      break;
    }
    KeReleaseSpinLock(&lock, irql);
    if (id == 0) return;
    Send(pid, VQ_SIM_CANCEL, id, 0, 0, NULL, 0, NULL, 0, 0);
  }
}

static VOID NTAPI CancelPending(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  AbortPending(irp, NULL);
}

/* Passes a request to the requester's server and leaves its IRP pending until the answer. */
static NTSTATUS Forward(PIRP irp, ULONG kind, ULONG file, ULONG code, const void* data, ULONG size,
                        const void* more, ULONG moreSize, ULONG outSize) {
  KIRQL irql;
  HANDLE pid = RequestorOf(irp);
  PENDING* p = ExAllocatePoolWithTag(NonPagedPool, sizeof(PENDING), POOL_TAG);
  if (p == NULL) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  p->pid = pid;
  p->irp = irp;
  p->file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  p->cancelled = FALSE;
  IoMarkIrpPending(irp);
  KeepOnceCompleted(irp);
  KeAcquireSpinLock(&lock, &irql);
  p->id = nextId++;
  InsertTailList(&pendings, &p->link);
  IoSetCancelRoutine(irp, CancelPending);
  KeReleaseSpinLock(&lock, irql);
  if (!Send(pid, kind, p->id, file, code, data, size, more, moreSize, outSize)) {
    KeAcquireSpinLock(&lock, &irql);
    p = TakePending(p->id, pid);
    KeReleaseSpinLock(&lock, irql);
    /* Whoever takes a request from the list completes it. */
    if (p != NULL) {
      IoSetCancelRoutine(irp, NULL);
      ExFreePoolWithTag(p, POOL_TAG);
      Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
    }
  }
  return STATUS_PENDING;
}

/* Whether `list` (paths each ended by a zero, `size` bytes) holds `path` (`bytes` long, compared
 * without regard to case). */
static BOOLEAN InList(const WCHAR* list, ULONG size, const WCHAR* path, USHORT bytes) {
  UNICODE_STRING wanted, told;
  ULONG at = 0;
  wanted.Buffer = (WCHAR*)path;
  wanted.Length = wanted.MaximumLength = bytes;
  while (at < size / sizeof(WCHAR)) {
    ULONG end = at;
    while (end < size / sizeof(WCHAR) && list[end] != 0) ++end;
    told.Buffer = (WCHAR*)list + at;
    told.Length = told.MaximumLength = (USHORT)((end - at) * sizeof(WCHAR));
    if (RtlEqualUnicodeString(&wanted, &told, TRUE)) return TRUE;
    at = end + 1;
  }
  return FALSE;
}

/* Whether the server has told the board's path. */
static BOOLEAN ServesBoard(const SERVER* s, const BOARD_DEVICE* board) {
  return InList(s->boards, s->boardsSize, board->path, board->pathLength);
}

static NTSTATUS BoardCreate(PDEVICE_OBJECT device, PIRP irp) {
  BOARD_DEVICE* board = device->DeviceExtension;
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  HANDLE pid = RequestorOf(irp);
  BOARD_FILE* context;
  SERVER* s;
  BOOLEAN served;
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  s = ServerOf(pid);
  served = s != NULL && ServesBoard(s, board);
  KeReleaseSpinLock(&lock, irql);
  if (!served) return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
  context = ExAllocatePoolWithTag(NonPagedPool, sizeof(BOARD_FILE), POOL_TAG);
  if (context == NULL) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  context->pid = pid;
  KeAcquireSpinLock(&lock, &irql);
  context->id = nextId++;
  KeReleaseSpinLock(&lock, irql);
  file->FsContext = context;
  Send(pid, VQ_SIM_OPEN, 0, context->id, 0, board->path, board->pathLength, NULL, 0, 0);
  return Complete(irp, STATUS_SUCCESS, 0);
}

/* The file's last handle is closed: what is pending on it is aborted. Wine sends the close at
 * once, also while requests of the file are pending, where Windows sends the cleanup. */
static NTSTATUS BoardCleanup(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  AbortPending(NULL, IoGetCurrentIrpStackLocation(irp)->FileObject);
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS BoardClose(PDEVICE_OBJECT device, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  BOARD_FILE* context = file->FsContext;
  (void)device;
  AbortPending(NULL, file);
  if (context != NULL) {
    Send(context->pid, VQ_SIM_CLOSE, 0, context->id, 0, NULL, 0, NULL, 0, 0);
    ExFreePoolWithTag(context, POOL_TAG);
    file->FsContext = NULL;
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS BoardControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  BOARD_FILE* context = stack->FileObject->FsContext;
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  BOOLEAN neither = METHOD_FROM_CTL_CODE(code) == METHOD_NEITHER;
  const void* data = neither ? stack->Parameters.DeviceIoControl.Type3InputBuffer : irp->AssociatedIrp.SystemBuffer;
  (void)device;
  if (context == NULL || (in != 0 && data == NULL) || (neither && out != 0 && irp->UserBuffer == NULL))
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  /* The output buffer of a METHOD_NEITHER request may carry data too (a bulk write's). */
  return Forward(irp, VQ_SIM_TRANSFER, context->id, code, data, in, neither ? irp->UserBuffer : NULL,
                 neither ? out : 0, out);
}

/* ---- listing the boards' interfaces ----------------------------------------------------- */

/* Sets the "Linked" value of the device interface at `path` (`chars` long, without "\\?\"):
 * its key is named after the path, under the interface class that ends the path. */
static NTSTATUS SetLinked(const WCHAR* path, ULONG chars, ULONG linked) {
  static const WCHAR kClasses[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\";
  static const WCHAR kInterface[] = L"\\##?#";
  static const WCHAR kControl[] = L"\\#\\Control";
  static const WCHAR kLinked[] = L"Linked";
  WCHAR name[sizeof kClasses / sizeof(WCHAR) + 2 * VQ_SIM_MAX_PATH + sizeof kInterface / sizeof(WCHAR) +
             sizeof kControl / sizeof(WCHAR)];
  WCHAR* at = name;
  ULONG cls = chars;
  UNICODE_STRING keyString, valueString;
  OBJECT_ATTRIBUTES attributes;
  HANDLE key;
  NTSTATUS status;
  if (chars >= VQ_SIM_MAX_PATH) return STATUS_OBJECT_NAME_INVALID;
  while (cls > 0 && path[cls - 1] != L'#') --cls;
  if (cls == 0) return STATUS_OBJECT_NAME_INVALID;
  RtlCopyMemory(at, kClasses, sizeof kClasses - sizeof(WCHAR));
  at += sizeof kClasses / sizeof(WCHAR) - 1;
  RtlCopyMemory(at, path + cls, (chars - cls) * sizeof(WCHAR));
  at += chars - cls;
  RtlCopyMemory(at, kInterface, sizeof kInterface - sizeof(WCHAR));
  at += sizeof kInterface / sizeof(WCHAR) - 1;
  RtlCopyMemory(at, path, chars * sizeof(WCHAR));
  at += chars;
  RtlCopyMemory(at, kControl, sizeof kControl);
  RtlInitUnicodeString(&keyString, name);
  InitializeObjectAttributes(&attributes, &keyString, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  status = ZwOpenKey(&key, KEY_SET_VALUE, &attributes);
  if (!NT_SUCCESS(status)) return status;
  RtlInitUnicodeString(&valueString, kLinked);
  status = ZwSetValueKey(key, &valueString, 0, REG_DWORD, &linked, sizeof linked);
  ZwClose(key);
  return status;
}

/* Lists the interface of each path of `paths` (each ended by a zero, `size` bytes) as present
 * while some server lists it, else as absent. With `listing` held. */
static NTSTATUS Relist(const WCHAR* paths, ULONG size) {
  NTSTATUS result = STATUS_SUCCESS;
  ULONG at = 0;
  while (at < size / sizeof(WCHAR)) {
    ULONG end = at;
    BOOLEAN listed = FALSE;
    LIST_ENTRY* e;
    KIRQL irql;
    NTSTATUS status;
    while (end < size / sizeof(WCHAR) && paths[end] != 0) ++end;
    KeAcquireSpinLock(&lock, &irql);
    for (e = servers.Flink; e != &servers && !listed; e = e->Flink) {
      SERVER* s = CONTAINING_RECORD(e, SERVER, link);
      listed = InList(s->listed, s->listedSize, paths + at, (USHORT)((end - at) * sizeof(WCHAR)));
    }
    KeReleaseSpinLock(&lock, irql);
    status = SetLinked(paths + at, end - at, listed ? 1 : 0);
    if (NT_SUCCESS(result)) result = status;
    at = end + 1;
  }
  return result;
}

/* ---- the control device ------------------------------------------------------------------ */

static VOID NTAPI CancelNext(PDEVICE_OBJECT device, PIRP irp) {
  KIRQL irql;
  LIST_ENTRY* e;
  (void)device;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KeAcquireSpinLock(&lock, &irql);
  for (e = servers.Flink; e != &servers; e = e->Flink) {
    SERVER* s = CONTAINING_RECORD(e, SERVER, link);
    if (s->next == irp) s->next = NULL;
  }
  KeReleaseSpinLock(&lock, irql);
  Complete(irp, STATUS_CANCELLED, 0);
}

static NTSTATUS ControlCreate(PIRP irp) {
  KIRQL irql;
  SERVER* s = ExAllocatePoolWithTag(NonPagedPool, sizeof(SERVER), POOL_TAG);
  if (s == NULL) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  s->pid = RequestorOf(irp);
  s->control = IoGetCurrentIrpStackLocation(irp)->FileObject;
  s->next = NULL;
  s->fetched = 0;
  s->nothing.size = sizeof(VQ_SIM_MESSAGE);
  RtlZeroMemory(&s->nothing.message, sizeof s->nothing.message);
  s->nothing.message.kind = VQ_SIM_NOTHING;
  s->boards = s->listed = NULL;
  s->boardsSize = s->listedSize = 0;
  InitializeListHead(&s->queue);
  KeAcquireSpinLock(&lock, &irql);
  if (ServerOf(s->pid) != NULL) {
    KeReleaseSpinLock(&lock, irql);
    ExFreePoolWithTag(s, POOL_TAG);
    return Complete(irp, STATUS_SHARING_VIOLATION, 0);
  }
  InsertTailList(&servers, &s->link);
  KeReleaseSpinLock(&lock, irql);
  return Complete(irp, STATUS_SUCCESS, 0);
}

/* The server is gone: its queue is dropped, the requests it would have answered fail, and the
 * boards it listed are listed as absent unless another server lists them. */
static NTSTATUS ControlClose(PIRP irp) {
  KIRQL irql;
  LIST_ENTRY failed;
  LIST_ENTRY* e;
  SERVER* s = NULL;
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  InitializeListHead(&failed);
  KeWaitForSingleObject(&listing, Executive, KernelMode, FALSE, NULL);
  KeAcquireSpinLock(&lock, &irql);
  for (e = servers.Flink; e != &servers; e = e->Flink) {
    SERVER* candidate = CONTAINING_RECORD(e, SERVER, link);
    if (candidate->control == file) s = candidate;
  }
  if (s != NULL) {
    RemoveEntryList(&s->link);
    for (e = pendings.Flink; e != &pendings;) {
      PENDING* p = CONTAINING_RECORD(e, PENDING, link);
      e = e->Flink;
      if (p->pid != s->pid) continue;
      RemoveEntryList(&p->link);
      InsertTailList(&failed, &p->link);
    }
  }
  KeReleaseSpinLock(&lock, irql);
  if (s != NULL) Relist(s->listed, s->listedSize);
  KeReleaseMutex(&listing, FALSE);
  if (s != NULL) {
    while (!IsListEmpty(&s->queue)) {
      QUEUED_MESSAGE* q = CONTAINING_RECORD(RemoveHeadList(&s->queue), QUEUED_MESSAGE, link);
      if (q != &s->nothing) ExFreePoolWithTag(q, POOL_TAG);
    }
    if (s->boards != NULL) ExFreePoolWithTag(s->boards, POOL_TAG);
    ExFreePoolWithTag(s, POOL_TAG);
  }
  while (!IsListEmpty(&failed)) {
    PENDING* p = CONTAINING_RECORD(RemoveHeadList(&failed), PENDING, link);
    IoSetCancelRoutine(p->irp, NULL);
    Complete(p->irp, p->cancelled ? STATUS_CANCELLED : STATUS_DEVICE_NOT_CONNECTED, 0);
    ExFreePoolWithTag(p, POOL_TAG);
  }
  /* The requests kept may have waited for this server's fetch. */
  ExpectFetchNow();
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS ControlNext(PIRP irp) {
  KIRQL irql;
  PIRP deliver = NULL;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  LIST_ENTRY released;
  SERVER* s;
  InitializeListHead(&released);
  KeAcquireSpinLock(&lock, &irql);
  s = ServerOf(RequestorOf(irp));
  if (s == NULL || s->next != NULL) {
    KeReleaseSpinLock(&lock, irql);
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  IoMarkIrpPending(irp);
  KeepOnceCompleted(irp);
  IoSetCancelRoutine(irp, CancelNext);
  s->next = irp;
  /* The server sends a fetch once its last one has completed: whatever wine had queued before
   * that completion has been passed to the driver by now. */
  TakeKept(s->fetched, &released);
  deliver = Deliver(s, &status, &information);
  if (deliver == NULL) deliver = ExpectFetch(&status, &information);
  KeReleaseSpinLock(&lock, irql);
  if (deliver != NULL) Complete(deliver, status, information);
  GiveBack(&released);
  return STATUS_PENDING;
}

static NTSTATUS ControlDone(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const VQ_SIM_REPLY* reply = irp->AssociatedIrp.SystemBuffer;
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  PENDING* p;
  KIRQL irql;
  if (reply == NULL || in < sizeof(VQ_SIM_REPLY) || in - sizeof(VQ_SIM_REPLY) < reply->outSize)
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  KeAcquireSpinLock(&lock, &irql);
  p = TakePending(reply->id, RequestorOf(irp));
  KeReleaseSpinLock(&lock, irql);
  /* Gone already: the server went away meanwhile, or the answer came twice. */
  if (p == NULL) return Complete(irp, STATUS_SUCCESS, 0);
  IoSetCancelRoutine(p->irp, NULL);
  if (p->cancelled && !NT_SUCCESS(reply->status)) {
    /* Aborted by its cancellation: a request that had finished first keeps its result. */
    Complete(p->irp, STATUS_CANCELLED, 0);
  } else {
    PIO_STACK_LOCATION target = IoGetCurrentIrpStackLocation(p->irp);
    ULONG room = target->MajorFunction == IRP_MJ_DEVICE_CONTROL ? target->Parameters.DeviceIoControl.OutputBufferLength : 0;
    ULONG code = target->MajorFunction == IRP_MJ_DEVICE_CONTROL ? target->Parameters.DeviceIoControl.IoControlCode : 0;
    void* out = METHOD_FROM_CTL_CODE(code) == METHOD_NEITHER ? p->irp->UserBuffer : p->irp->AssociatedIrp.SystemBuffer;
    ULONG copy = reply->outSize < room ? reply->outSize : room;
    if (copy != 0 && out != NULL) RtlCopyMemory(out, reply + 1, copy);
    Complete(p->irp, (NTSTATUS)reply->status, reply->information < room ? reply->information : room);
  }
  ExFreePoolWithTag(p, POOL_TAG);
  return Complete(irp, STATUS_SUCCESS, 0);
}

/* The server's boards and those of them it lists, replacing what it told before; the interfaces
 * of both lists are listed as they now stand. Fails when one it lists cannot be. */
static NTSTATUS ControlBoards(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG size = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG chars = size / sizeof(WCHAR);
  ULONG boardsEnd = 0;
  WCHAR* boards;
  WCHAR* old = NULL;
  const WCHAR* oldListed = NULL;
  ULONG oldListedSize = 0;
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  SERVER* s;
  KIRQL irql;
  if (size == 0 || size % sizeof(WCHAR) != 0) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  boards = ExAllocatePoolWithTag(NonPagedPool, size, POOL_TAG);
  if (boards == NULL) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  RtlCopyMemory(boards, irp->AssociatedIrp.SystemBuffer, size);
  /* The boards end at the first empty path. */
  while (boardsEnd < chars && boards[boardsEnd] != 0) {
    while (boardsEnd < chars && boards[boardsEnd] != 0) ++boardsEnd;
    ++boardsEnd;
  }
  if (boardsEnd >= chars) {
    ExFreePoolWithTag(boards, POOL_TAG);
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
  KeWaitForSingleObject(&listing, Executive, KernelMode, FALSE, NULL);
  KeAcquireSpinLock(&lock, &irql);
  s = ServerOf(RequestorOf(irp));
  if (s != NULL) {
    old = s->boards;
    oldListed = s->listed;
    oldListedSize = s->listedSize;
    s->boards = boards;
    s->boardsSize = boardsEnd * sizeof(WCHAR);
    s->listed = boards + boardsEnd + 1;
    s->listedSize = (chars - boardsEnd - 1) * sizeof(WCHAR);
  } else {
    old = boards;
  }
  KeReleaseSpinLock(&lock, irql);
  if (s != NULL) {
    /* `old` is this thread's alone now: the server holds the new block. */
    if (oldListed != NULL) Relist(oldListed, oldListedSize);
    status = Relist(s->listed, s->listedSize);
  }
  KeReleaseMutex(&listing, FALSE);
  if (old != NULL) ExFreePoolWithTag(old, POOL_TAG);
  return Complete(irp, status, 0);
}

/* ---- dispatch ------------------------------------------------------------------------------ */

static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  return device == controlDevice ? ControlCreate(irp) : BoardCreate(device, irp);
}

static NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
  return device == controlDevice ? ControlClose(irp) : BoardClose(device, irp);
}

static NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
  return device == controlDevice ? Complete(irp, STATUS_SUCCESS, 0) : BoardCleanup(device, irp);
}

static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  if (device != controlDevice) return BoardControl(device, irp);
  if (code == IOCTL_SIM_NEXT) return ControlNext(irp);
  if (code == IOCTL_SIM_DONE) return ControlDone(irp);
  if (code == IOCTL_SIM_BOARDS) return ControlBoards(irp);
  return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

/* \Device\VortaqSimCyUsb<index> */
static VOID DeviceName(WCHAR* name, ULONG index) {
  static const WCHAR kBase[] = L"\\Device\\VortaqSimCyUsb";
  WCHAR digits[12];
  int n = 0;
  RtlCopyMemory(name, kBase, sizeof kBase);
  name += sizeof kBase / sizeof(WCHAR) - 1;
  do {
    digits[n++] = (WCHAR)(L'0' + index % 10);
    index /= 10;
  } while (index != 0);
  while (n > 0) *name++ = digits[--n];
  *name = 0;
}

/* One board device per value name of the service's Parameters key. */
static VOID CreateBoardDevices(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  static const WCHAR kParameters[] = L"\\Parameters";
  static const WCHAR kLinkPrefix[] = L"\\??\\";
  WCHAR keyName[512];
  UNICODE_STRING keyString;
  OBJECT_ATTRIBUTES attributes;
  HANDLE key;
  ULONG index;
  union {
    KEY_VALUE_BASIC_INFORMATION info;
    UCHAR bytes[sizeof(KEY_VALUE_BASIC_INFORMATION) + VQ_SIM_MAX_PATH * sizeof(WCHAR)];
  } value;
  if (registryPath->Length + sizeof kParameters > sizeof keyName) return;
  RtlCopyMemory(keyName, registryPath->Buffer, registryPath->Length);
  RtlCopyMemory((UCHAR*)keyName + registryPath->Length, kParameters, sizeof kParameters);
  RtlInitUnicodeString(&keyString, keyName);
  InitializeObjectAttributes(&attributes, &keyString, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return;
  for (index = 0;; ++index) {
    ULONG size;
    WCHAR deviceName[64], linkName[VQ_SIM_MAX_PATH + 8];
    UNICODE_STRING deviceString, linkString;
    PDEVICE_OBJECT device;
    BOARD_DEVICE* board;
    if (!NT_SUCCESS(ZwEnumerateValueKey(key, index, KeyValueBasicInformation, &value, sizeof value, &size))) break;
    if (value.info.NameLength >= (VQ_SIM_MAX_PATH - 1) * sizeof(WCHAR)) continue;
    DeviceName(deviceName, index);
    RtlInitUnicodeString(&deviceString, deviceName);
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(BOARD_DEVICE), &deviceString, FILE_DEVICE_UNKNOWN, 0, FALSE, &device)))
      continue;
    board = device->DeviceExtension;
    RtlCopyMemory(board->path, value.info.Name, value.info.NameLength);
    board->pathLength = (USHORT)value.info.NameLength;
    RtlCopyMemory(linkName, kLinkPrefix, sizeof kLinkPrefix - sizeof(WCHAR));
    RtlCopyMemory(linkName + 4, value.info.Name, value.info.NameLength);
    linkName[4 + value.info.NameLength / sizeof(WCHAR)] = 0;
    RtlInitUnicodeString(&linkString, linkName);
    IoCreateSymbolicLink(&linkString, &deviceString);
  }
  ZwClose(key);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  UNICODE_STRING name, link;
  NTSTATUS status;
  KeInitializeMutex(&listing, 0);
  KeInitializeSpinLock(&lock);
  InitializeListHead(&servers);
  InitializeListHead(&pendings);
  InitializeListHead(&kept);
  RtlInitUnicodeString(&name, L"\\Device\\VortaqSimCyUsb");
  status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &controlDevice);
  if (!NT_SUCCESS(status)) return status;
  RtlInitUnicodeString(&link, L"\\??\\VortaqSimCyUsb");
  IoCreateSymbolicLink(&link, &name);
  CreateBoardDevices(driver, registryPath);
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  return STATUS_SUCCESS;
}
