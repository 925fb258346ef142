// The control device \Device\ZRETH (\\.\ZRETH from user mode) and the frame
// queue behind it.
//
// The send handler queues frames under the frame lock (QueueSentFrame) and,
// once the lock is released, hands them to the pending READ, if any. A READ
// drains as many queued frames as fit into its output buffer as a FrameBatch
// (records of a 4-byte little-endian length and the frame, oldest first); when
// nothing is queued it becomes the one pending read, cancel-safe: the slot is
// changed only under the frame lock, a taker disarms the cancel routine before
// it owns the request, and a request whose cancellation has begun is left to
// (or completed as) cancelled. A WRITE is indicated to the stack through the
// one receive list under the channel lock. CONNECT and DISCONNECT switch the
// link; DISCONNECT, a close of any handle and deregistration reset the channel
// (link down, queue emptied, pending read cancelled). Every request leaves the
// dispatch routine either completed exactly once or pending.
#include "zreth.h"

namespace zr::zreth {

namespace {

constexpr ULONG kRecordSpace = kRecordHeader + kMaxFrameLength;  // 1,518

void CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS CompleteNow(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  CompleteIrp(irp, status, information);
  return status;
}

void NTAPI CancelRoutine(PDEVICE_OBJECT device, PIRP irp);

// Frame lock held. Packs queued frames into the request's buffer; returns the
// bytes written (0 when nothing was packed).
ULONG PackFrames(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG space = stack->Parameters.DeviceIoControl.OutputBufferLength;
  PUCHAR out = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
  ULONG used = 0;
  while (!IsListEmpty(&g_zreth.FrameQueue) && space - used >= kRecordSpace) {
    FRAME* frame = CONTAINING_RECORD(RemoveHeadList(&g_zreth.FrameQueue), FRAME, Link);
    g_zreth.FrameCount--;
    ULONG length = frame->Length;
    if (length != 0) {
      out[used] = (UCHAR)length;
      out[used + 1] = (UCHAR)(length >> 8);
      out[used + 2] = (UCHAR)(length >> 16);
      out[used + 3] = (UCHAR)(length >> 24);
      NdisMoveMemory(out + used + kRecordHeader, frame->Data, length);
      used += kRecordHeader + length;
    }
    ReleaseFrame(frame);
  }
  return used;
}

// Frame lock held. Makes the request the pending read. Returns STATUS_PENDING,
// or STATUS_CANCELLED when its cancellation had begun and the caller must
// complete it as cancelled.
NTSTATUS PendRead(PIRP irp) {
  IoSetCancelRoutine(irp, CancelRoutine);
  if (IoIrpCancelFlag(irp) && IoSetCancelRoutine(irp, NULL) != NULL) {
    return STATUS_CANCELLED;  // cancelled before the routine could run: ours to complete
  }
  // Not cancelled, or the cancel routine is about to run: it finds the
  // request in the slot once it gets the frame lock.
  IoMarkIrpPending(irp);
  g_zreth.PendingRead = irp;
  return STATUS_PENDING;
}

// Frame lock held. Takes the pending read out of its slot when the caller can
// own it (its cancel routine disarmed); null otherwise.
PIRP TakePendingRead() {
  PIRP irp = g_zreth.PendingRead;
  if (irp == NULL) return NULL;
  if (IoSetCancelRoutine(irp, NULL) == NULL) return NULL;  // the cancel routine owns it
  g_zreth.PendingRead = NULL;
  return irp;
}

void NTAPI CancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
  UNREFERENCED_PARAMETER(device);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  LOCK_STATE state;
  LockFrames(&state);
  BOOLEAN mine = g_zreth.PendingRead == irp;
  if (mine) g_zreth.PendingRead = NULL;
  UnlockFrames(&state);
  if (mine) CompleteIrp(irp, STATUS_CANCELLED, 0);
}

}  // namespace

// Frame lock held. Releases every queued frame.
void FlushFrames() {
  while (!IsListEmpty(&g_zreth.FrameQueue)) {
    FRAME* frame = CONTAINING_RECORD(RemoveHeadList(&g_zreth.FrameQueue), FRAME, Link);
    ReleaseFrame(frame);
  }
  g_zreth.FrameCount = 0;
}

namespace {

// Takes the registration guard (a try-lock on a counter).
void TakeGuard() {
  while (InterlockedIncrement(&g_zreth.RegistrationGuard) != 1) {
    InterlockedDecrement(&g_zreth.RegistrationGuard);
    NdisMSleep(10000);
  }
}

void ReleaseGuard() { InterlockedDecrement(&g_zreth.RegistrationGuard); }

NTSTATUS DispatchRead(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // A buffer that cannot hold one record of the largest frame could never be
  // served: refuse it now rather than leave it waiting.
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < kRecordSpace) {
    return CompleteNow(irp, STATUS_BUFFER_TOO_SMALL, 0);
  }
  LOCK_STATE state;
  LockFrames(&state);
  if (g_zreth.PendingRead != NULL) {  // one reader at a time
    UnlockFrames(&state);
    return CompleteNow(irp, STATUS_DEVICE_BUSY, 0);
  }
  ULONG bytes = PackFrames(irp);
  if (bytes != 0) {
    UnlockFrames(&state);
    return CompleteNow(irp, STATUS_SUCCESS, bytes);
  }
  NTSTATUS status = PendRead(irp);
  UnlockFrames(&state);
  if (status == STATUS_CANCELLED) CompleteIrp(irp, STATUS_CANCELLED, 0);
  return status;
}

// Indicates one written frame through the receive list. Returns the bytes
// indicated (0 when the adapter cannot receive now).
ULONG WriteFrameToStack(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
  if (length > kMaxFrameLength) length = kMaxFrameLength;
  LOCK_STATE channel;
  NdisAcquireReadWriteLock(&g_zreth.ChannelLock, TRUE, &channel);
  LOCK_STATE state;
  LockFrames(&state);
  ADAPTER* adapter = FirstAdapter();
  // A paused, pausing, halting or powered-down adapter never indicates.
  BOOLEAN can_receive = adapter != NULL && (ReadNoFence(&adapter->Flags) &
                                            (kFlagPausing | kFlagPaused | kFlagHalting | kFlagLowPower)) == 0;
  UnlockFrames(&state);
  ULONG indicated = 0;
  if (can_receive) {
    PNET_BUFFER_LIST nbl = g_zreth.ReceiveList;
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    nbl->SourceHandle = adapter->MiniportHandle;
    NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
    if (NdisRetreatNetBufferDataStart(nb, length, 0, NULL) == NDIS_STATUS_SUCCESS) {
      PMDL mdl = NET_BUFFER_CURRENT_MDL(nb);
      PUCHAR base = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
      if (base != NULL) {
        NdisMoveMemory(base + NET_BUFFER_CURRENT_MDL_OFFSET(nb), irp->AssociatedIrp.SystemBuffer, length);
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_RESOURCES;
        ULONG flags = NDIS_RECEIVE_FLAGS_RESOURCES;
        if (NDIS_CURRENT_IRQL() == DISPATCH_LEVEL) flags |= NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL;
        NdisMIndicateReceiveNetBufferLists(adapter->MiniportHandle, nbl, 0, 1, flags);
        indicated = length;
      }
      NdisAdvanceNetBufferDataStart(nb, length, FALSE, NULL);
    }
  }
  NdisReleaseReadWriteLock(&g_zreth.ChannelLock, &channel);
  return indicated;
}

}  // namespace

NDIS_STATUS RegisterControlDevice(NDIS_HANDLE miniport_handle) {
  UNREFERENCED_PARAMETER(miniport_handle);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  TakeGuard();
  if (g_zreth.ControlDeviceHandle == NULL) {
    static const WCHAR kDeviceName[] = u"\\Device\\ZRETH";
    static const WCHAR kLinkName[] = u"\\DosDevices\\ZRETH";
    static const WCHAR kSddl[] = SDDL_DEVOBJ_SYS_ALL_ADM_ALL;
    NDIS_STRING device_name = NDIS_STRING_CONST(kDeviceName);
    NDIS_STRING link_name = NDIS_STRING_CONST(kLinkName);
    UNICODE_STRING sddl = NDIS_STRING_CONST(kSddl);
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) g_zreth.MajorFunctions[i] = NULL;
    g_zreth.MajorFunctions[IRP_MJ_CREATE] = ControlDeviceDispatch;
    g_zreth.MajorFunctions[IRP_MJ_CLOSE] = ControlDeviceDispatch;
    g_zreth.MajorFunctions[IRP_MJ_CLEANUP] = ControlDeviceDispatch;
    g_zreth.MajorFunctions[IRP_MJ_DEVICE_CONTROL] = ControlDeviceDispatch;
    NDIS_DEVICE_OBJECT_ATTRIBUTES attributes;
    NdisZeroMemory(&attributes, sizeof attributes);
    attributes.Header.Type = NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES;
    attributes.Header.Revision = NDIS_DEVICE_OBJECT_ATTRIBUTES_REVISION_1;
    attributes.Header.Size = sizeof attributes;
    attributes.DeviceName = &device_name;
    attributes.SymbolicName = &link_name;
    attributes.MajorFunctions = g_zreth.MajorFunctions;
    attributes.ExtensionSize = 0;
    // Only the system and administrators may open the device.
    attributes.DefaultSDDLString = &sddl;
    attributes.DeviceClassGuid = NULL;
    status =
        NdisRegisterDeviceEx(g_zreth.DriverHandle, &attributes, &g_zreth.ControlDevice, &g_zreth.ControlDeviceHandle);
    if (status != NDIS_STATUS_SUCCESS) {
      g_zreth.ControlDevice = NULL;
      g_zreth.ControlDeviceHandle = NULL;
    }
  }
  ReleaseGuard();
  return status;
}

NDIS_STATUS DeregisterControlDevice() {
  TakeGuard();
  if (g_zreth.ControlDeviceHandle != NULL) {
    ResetControlChannel();
    NdisDeregisterDeviceEx(g_zreth.ControlDeviceHandle);
    g_zreth.ControlDeviceHandle = NULL;
    g_zreth.ControlDevice = NULL;
  }
  ReleaseGuard();
  return NDIS_STATUS_SUCCESS;
}

BOOLEAN QueueSentFrame(PNET_BUFFER nb) {
  FRAME* frame = (FRAME*)ExAllocateFromNPagedLookasideList(&g_zreth.FrameLookaside);
  if (frame == NULL) return FALSE;
  frame->RefCount = 1;
  ULONG length = NET_BUFFER_DATA_LENGTH(nb);
  if (length > kMaxFrameLength) length = kMaxFrameLength;
  ULONG copied = 0;
  ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
  for (PMDL mdl = NET_BUFFER_CURRENT_MDL(nb); mdl != NULL && copied < length; mdl = mdl->Next) {
    PUCHAR va = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    if (va == NULL) {
      ReleaseFrame(frame);
      return FALSE;
    }
    ULONG size = MmGetMdlByteCount(mdl);
    ULONG available = offset < size ? size - offset : 0;
    ULONG n = length - copied < available ? length - copied : available;
    NdisMoveMemory(frame->Data + copied, va + offset, n);
    copied += n;
    offset = 0;
  }
  frame->Length = copied;  // a chain shorter than its stated length gives what it holds
  InsertTailList(&g_zreth.FrameQueue, &frame->Link);
  g_zreth.FrameCount++;
  return TRUE;
}

void DropOldestFrame() {
  if (IsListEmpty(&g_zreth.FrameQueue)) return;
  FRAME* frame = CONTAINING_RECORD(RemoveHeadList(&g_zreth.FrameQueue), FRAME, Link);
  g_zreth.FrameCount--;
  ReleaseFrame(frame);
}

void CompletePendingReadAfterSend() {
  LOCK_STATE state;
  LockFrames(&state);
  PIRP irp = NULL;
  ULONG bytes = 0;
  NTSTATUS status = STATUS_SUCCESS;
  if (!IsListEmpty(&g_zreth.FrameQueue)) {
    irp = TakePendingRead();
    if (irp != NULL) {
      bytes = PackFrames(irp);
      if (bytes == 0) {
        // Nothing fitted (only empty frames were queued): wait again.
        status = PendRead(irp);
        if (status == STATUS_PENDING) irp = NULL;
      }
    }
  }
  UnlockFrames(&state);
  if (irp != NULL) CompleteIrp(irp, status, status == STATUS_SUCCESS ? bytes : 0);
}

void IndicateLinkState(ADAPTER* adapter, BOOLEAN connected) {
  InterlockedExchange(&g_zreth.LinkUp, connected ? 1 : 0);
  if (connected) {
    InterlockedAnd(&adapter->Flags, ~kFlagMediaDisconnected);
  } else {
    InterlockedOr(&adapter->Flags, kFlagMediaDisconnected);
  }
  NDIS_LINK_STATE link;
  NdisZeroMemory(&link, sizeof link);
  link.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  link.Header.Revision = NDIS_LINK_STATE_REVISION_1;
  link.Header.Size = sizeof link;
  link.MediaConnectState = connected ? MediaConnectStateConnected : MediaConnectStateDisconnected;
  link.MediaDuplexState = MediaDuplexStateFull;
  link.XmitLinkSpeed = kLinkSpeed;
  link.RcvLinkSpeed = kLinkSpeed;
  link.PauseFunctions = NdisPauseFunctionsUnsupported;
  link.AutoNegotiationFlags = 0;
  NDIS_STATUS_INDICATION indication;
  NdisZeroMemory(&indication, sizeof indication);
  indication.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
  indication.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
  indication.Header.Size = sizeof indication;
  indication.SourceHandle = adapter->MiniportHandle;
  indication.StatusCode = NDIS_STATUS_LINK_STATE;
  indication.StatusBuffer = &link;
  indication.StatusBufferSize = sizeof link;
  NdisMIndicateStatusEx(adapter->MiniportHandle, &indication);
}

void CancelPendingRead() {
  LOCK_STATE state;
  LockFrames(&state);
  PIRP irp = TakePendingRead();
  UnlockFrames(&state);
  if (irp != NULL) CompleteIrp(irp, STATUS_CANCELLED, 0);
}

void ResetControlChannel() {
  LOCK_STATE channel;
  NdisAcquireReadWriteLock(&g_zreth.ChannelLock, TRUE, &channel);
  LOCK_STATE state;
  LockFrames(&state);
  ADAPTER* adapter = FirstAdapter();
  UnlockFrames(&state);
  if (adapter != NULL && ReadNoFence(&g_zreth.LinkUp)) IndicateLinkState(adapter, FALSE);
  InterlockedExchange(&g_zreth.LinkUp, 0);
  NdisReleaseReadWriteLock(&g_zreth.ChannelLock, &channel);

  LockFrames(&state);
  FlushFrames();
  PIRP irp = TakePendingRead();
  UnlockFrames(&state);
  if (irp != NULL) CompleteIrp(irp, STATUS_CANCELLED, 0);
}

NTSTATUS NTAPI ControlDeviceDispatch(PDEVICE_OBJECT device, PIRP irp) {
  UNREFERENCED_PARAMETER(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_CLOSE:
      ResetControlChannel();
      return CompleteNow(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLEANUP: {
      // The handle is going away: its pending READ must end now, or the
      // close that resets the channel would never come.
      LOCK_STATE state;
      LockFrames(&state);
      PIRP pending = NULL;
      if (g_zreth.PendingRead != NULL &&
          IoGetCurrentIrpStackLocation(g_zreth.PendingRead)->FileObject == stack->FileObject) {
        pending = TakePendingRead();
      }
      UnlockFrames(&state);
      if (pending != NULL) CompleteIrp(pending, STATUS_CANCELLED, 0);
      return CompleteNow(irp, STATUS_SUCCESS, 0);
    }
    case IRP_MJ_DEVICE_CONTROL:
      break;
    default:
      return CompleteNow(irp, STATUS_SUCCESS, 0);
  }

  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  LOCK_STATE state;
  LockFrames(&state);
  ADAPTER* adapter = FirstAdapter();
  LONG flags = adapter != NULL ? ReadNoFence(&adapter->Flags) : 0;
  UnlockFrames(&state);
  if (adapter == NULL) return CompleteNow(irp, STATUS_UNSUCCESSFUL, 0);
  if ((code == kIoctlReadFrames || code == kIoctlWriteFrame) && (flags & kFlagPausing) != 0) {
    return CompleteNow(irp, STATUS_NO_SUCH_DEVICE, 0);
  }
  switch (code) {
    case kIoctlReadFrames:
      return DispatchRead(irp);
    case kIoctlWriteFrame:
      if (stack->Parameters.DeviceIoControl.InputBufferLength == 0) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
      }
      WriteFrameToStack(irp);
      // The request has no output: nothing is copied back to the caller.
      return CompleteNow(irp, STATUS_SUCCESS, 0);
    case kIoctlConnect: {
      LOCK_STATE channel;
      NdisAcquireReadWriteLock(&g_zreth.ChannelLock, TRUE, &channel);
      LockFrames(&state);
      adapter = FirstAdapter();  // looked up again: the channel lock keeps it alive
      UnlockFrames(&state);
      if (adapter != NULL) IndicateLinkState(adapter, TRUE);
      NdisReleaseReadWriteLock(&g_zreth.ChannelLock, &channel);
      return CompleteNow(irp, adapter != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, 0);
    }
    case kIoctlDisconnect:
      ResetControlChannel();
      return CompleteNow(irp, STATUS_SUCCESS, 0);
    default:
      return CompleteNow(irp, STATUS_UNSUCCESSFUL, 0);
  }
}

}  // namespace zr::zreth
