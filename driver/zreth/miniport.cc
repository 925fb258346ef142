// The miniport: driver entry and unload, adapter initialisation (attributes,
// the MacAddress value, the NetworkAddress override), the state handlers,
// the adapter list that the control device serves, the send handler and the
// frame lookaside.
//
// Sends arrive at up to DISPATCH_LEVEL on any processor: every frame is copied
// into a frame record under the frame lock, the lists are completed once the
// lock is released (with the completion flag of the level the completion runs
// at), and then the pending READ, if any, gets the queued frames. NDIS
// serialises initialise, pause, restart, halt and OID requests per adapter.
#include "zreth.h"

// State for the whole driver, shared by the adapters, the send path and the control device.
// DriverEntry zeroes it and fills it step by step; LoadFlags bits and non-NULL pointers record
// which steps succeeded, and FreeDriverResources undoes just those. A new resource therefore needs
// a flag or a NULL test of its own. FrameLock guards AdapterList and the frame queue.
zr::zreth::GLOBALS zr::zreth::g_zreth;

namespace zr::zreth {

namespace {

// First half of a generated address. 0x02 has bit 0 clear (unicast) and bit 1 set (locally
// administered), so a generated address also meets the rule that IsUsableOverride applies.
const UCHAR kMacPrefix[3] = {0x02, 0x50, 0xF2};

// Runs when the lookaside has no spare entry, so a recycled frame skips the zeroing below and
// keeps its MDL and old contents; whoever takes a frame has to set its other fields again. It
// needs g_zreth.DriverHandle, so no frame can be taken before registration has stored the handle.
PVOID NTAPI AllocateFrame(POOL_TYPE pool_type, SIZE_T size, ULONG tag) {
  UNREFERENCED_PARAMETER(pool_type);
  UNREFERENCED_PARAMETER(size);
  FRAME* frame =
      (FRAME*)NdisAllocateMemoryWithTagPriority(g_zreth.DriverHandle, sizeof(FRAME), tag, NormalPoolPriority);
  if (frame == NULL) return NULL;
  NdisZeroMemory(frame, sizeof(FRAME));
  // The MDL describes the Data array inside the frame itself and stays valid for as long as the
  // frame memory does, so it is built once here and not for each send.
  frame->Mdl = NdisAllocateMdl(g_zreth.DriverHandle, frame->Data, kMaxFrameLength);
  if (frame->Mdl == NULL) {
    NdisFreeMemory(frame, sizeof(FRAME), 0);
    return NULL;
  }
  return frame;
}

// Called when the lookaside discards an entry or is deleted. The MDL goes first because it
// describes memory inside the frame.
VOID NTAPI FreeFrame(PVOID buffer) {
  FRAME* frame = (FRAME*)buffer;
  if (frame->Mdl != NULL) NdisFreeMdl(frame->Mdl);
  NdisFreeMemory(frame, sizeof(FRAME), 0);
}

// Shared by unload and by both failure paths of DriverEntry, so it copes with a partly built state
// and clears each flag or pointer as it goes, which makes a second call harmless. Deregistering
// comes first: after it no handler can run and touch the lookaside, the queue or the receive list.
void FreeDriverResources() {
  if (g_zreth.LoadFlags & kLoadMiniportRegistered) {
    NdisMDeregisterMiniportDriver(g_zreth.DriverHandle);
    g_zreth.LoadFlags &= ~kLoadMiniportRegistered;
  }
  if (g_zreth.LoadFlags & kLoadLookasideCreated) {
    // Frames still queued (no control device ever reset the channel) go
    // back before the lookaside does.
    LOCK_STATE state;
    // FrameLock is ready whenever this branch runs, since DriverEntry sets up the locks before it
    // creates the lookaside.
    LockFrames(&state);
    FlushFrames();
    UnlockFrames(&state);
    ExDeleteNPagedLookasideList(&g_zreth.FrameLookaside);
    g_zreth.LoadFlags &= ~kLoadLookasideCreated;
  }
  // The list was allocated from the pool, so it has to go back before the pool is freed.
  if (g_zreth.ReceiveList != NULL) {
    NdisFreeNetBufferList(g_zreth.ReceiveList);
    g_zreth.ReceiveList = NULL;
  }
  if (g_zreth.ReceivePool != NULL) {
    NdisFreeNetBufferListPool(g_zreth.ReceivePool);
    g_zreth.ReceivePool = NULL;
  }
}

// The adapter must be off the adapter list by now, because its Link entry is part of this memory
// and its neighbours would point into freed pool.
void FreeAdapter(ADAPTER* adapter) { NdisFreeMemory(adapter, sizeof(ADAPTER), 0); }

// A NetworkAddress override is used only when it is a unicast, locally
// administered address other than all ones.
BOOLEAN IsUsableOverride(const UCHAR* mac) {
  // Bit 0 of the first byte marks a group address and bit 1 a locally administered one. A first
  // byte of 0x02 or 0x06 passes, 0x03 fails as multicast and 0x00 fails as universally
  // administered.
  if ((mac[0] & 0x01) != 0 || (mac[0] & 0x02) == 0) return FALSE;
  for (int i = 0; i < 6; i++) {
    if (mac[i] != 0xFF) return TRUE;
  }
  return FALSE;
}

NDIS_STATUS NTAPI MiniportSetOptions(NDIS_HANDLE driver_handle, NDIS_HANDLE context) {
  UNREFERENCED_PARAMETER(driver_handle);
  UNREFERENCED_PARAMETER(context);
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI MiniportShutdownEx(NDIS_HANDLE context, NDIS_SHUTDOWN_ACTION action) {
  UNREFERENCED_PARAMETER(context);
  UNREFERENCED_PARAMETER(action);
}

// Builds the adapter in the order NDIS asks for: registration attributes, which hand over the
// context pointer, then the addresses from the configuration, then the general attributes that
// report them. NDIS does not call the halt handler after a failed initialise, so each error return
// frees the adapter itself.
NDIS_STATUS NTAPI MiniportInitializeEx(NDIS_HANDLE miniport_handle, NDIS_HANDLE driver_context,
                                       PNDIS_MINIPORT_INIT_PARAMETERS init) {
  UNREFERENCED_PARAMETER(driver_context);
  UNREFERENCED_PARAMETER(init);
  ADAPTER* adapter =
      (ADAPTER*)NdisAllocateMemoryWithTagPriority(miniport_handle, sizeof(ADAPTER), kAdapterTag, NormalPoolPriority);
  if (adapter == NULL) return NDIS_STATUS_RESOURCES;
  NdisZeroMemory(adapter, sizeof(ADAPTER));
  adapter->MiniportHandle = miniport_handle;
  adapter->Lookahead = 1500;
  adapter->PowerState = NdisDeviceStateD0;
  // NDIS leaves a newly initialised adapter paused, and the flags start out the same way. The
  // adapter is not put on the list here; MiniportRestart does that, so the control device cannot
  // find it earlier.
  adapter->Flags = kFlagPaused | kFlagMediaDisconnected;
  // Link points to itself until the adapter is inserted.
  InitializeListHead(&adapter->Link);

  NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes;
  NdisZeroMemory(&attributes, sizeof attributes);
  NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES* reg = &attributes.RegistrationAttributes;
  reg->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
  reg->Header.Revision = NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1;
  reg->Header.Size = sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES);
  reg->MiniportAdapterContext = adapter;
  reg->AttributeFlags = NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM | NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK;
  // NDIS calls MiniportCheckForHangEx at about this interval; that handler always answers FALSE,
  // so it never asks for a reset.
  reg->CheckForHangTimeInSeconds = 4;
  reg->InterfaceType = NdisInterfaceInternal;
  NDIS_STATUS status = NdisMSetMiniportAttributes(miniport_handle, &attributes);
  if (status != NDIS_STATUS_SUCCESS) {
    FreeAdapter(adapter);
    return status;
  }

  NDIS_CONFIGURATION_OBJECT config_object;
  NdisZeroMemory(&config_object, sizeof config_object);
  config_object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
  config_object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
  config_object.Header.Size = sizeof config_object;
  config_object.NdisHandle = miniport_handle;
  NDIS_HANDLE config = NULL;
  if (NdisOpenConfigurationEx(&config_object, &config) != NDIS_STATUS_SUCCESS) {
    FreeAdapter(adapter);
    return NDIS_STATUS_FAILURE;
  }
  LoadOrCreateMacAddress(adapter, config);
  // The permanent address is the default for the current one. An override below replaces only
  // CurrentMac, so the two OID queries can then give different answers.
  NdisMoveMemory(adapter->CurrentMac, adapter->PermanentMac, 6);
  PVOID override_address = NULL;
  UINT override_length = 0;
  // The returned pointer refers to memory tied to the open configuration handle, so the address
  // has to be copied before NdisCloseConfiguration. A missing, wrongly sized or unusable override
  // is ignored without failing the initialise.
  NdisReadNetworkAddress(&status, &override_address, &override_length, config);
  if (status == NDIS_STATUS_SUCCESS && override_length == 6 && override_address != NULL &&
      IsUsableOverride((const UCHAR*)override_address)) {
    NdisMoveMemory(adapter->CurrentMac, override_address, 6);
  }
  adapter->XmitSpeed = kLinkSpeed;
  adapter->RcvSpeed = kLinkSpeed;
  NdisCloseConfiguration(config);

  // The attributes structure is a union, so the registration data is wiped before the same storage
  // is filled as general attributes.
  NdisZeroMemory(&attributes, sizeof attributes);
  NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES* gen = &attributes.GeneralAttributes;
  gen->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
  gen->Header.Revision = NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1;
  gen->Header.Size = sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES);
  gen->MediaType = NdisMedium802_3;
  gen->PhysicalMediumType = NdisPhysicalMedium802_3;
  gen->MtuSize = 1500;
  gen->MaxXmitLinkSpeed = kLinkSpeed;
  gen->XmitLinkSpeed = kLinkSpeed;
  gen->MaxRcvLinkSpeed = kLinkSpeed;
  gen->RcvLinkSpeed = kLinkSpeed;
  // Must agree with kFlagMediaDisconnected set above, because OID_GEN_MEDIA_CONNECT_STATUS is
  // answered from that flag.
  gen->MediaConnectState = MediaConnectStateDisconnected;
  gen->MediaDuplexState = MediaDuplexStateFull;
  gen->LookaheadSize = 1500;
  gen->PowerManagementCapabilities = NULL;
  gen->MacOptions = NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA | NDIS_MAC_OPTION_TRANSFERS_NOT_PEND |
                    NDIS_MAC_OPTION_NO_LOOPBACK | NDIS_MAC_OPTION_8021P_PRIORITY | NDIS_MAC_OPTION_8021Q_VLAN;
  // These five bits add up to 0x2F, the mask that SetInformation checks a new filter against.
  // Changing one without the other would advertise a filter that is then refused, or accept one
  // that was not advertised.
  gen->SupportedPacketFilters = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST |
                                NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_BROADCAST |
                                NDIS_PACKET_TYPE_PROMISCUOUS;
  gen->MaxMulticastListSize = kMulticastMax;
  gen->MacAddressLength = 6;
  NdisMoveMemory(gen->PermanentMacAddress, adapter->PermanentMac, 6);
  NdisMoveMemory(gen->CurrentMacAddress, adapter->CurrentMac, 6);
  gen->RecvScaleCapabilities = NULL;
  gen->AccessType = NET_IF_ACCESS_BROADCAST;
  gen->DirectionType = NET_IF_DIRECTION_SENDRECEIVE;
  gen->ConnectionType = NET_IF_CONNECTION_DEDICATED;
  gen->IfType = IF_TYPE_ETHERNET_CSMACD;
  gen->IfConnectorPresent = TRUE;
  gen->SupportedStatistics = 0x003F87FF;
  gen->SupportedPauseFunctions = NdisPauseFunctionsUnsupported;
  gen->DataBackFillSize = 0;
  gen->ContextBackFillSize = 0;
  gen->SupportedOidList = g_supported_oids;
  // The length is in bytes, not entries: 41 OIDs of 4 bytes give 164.
  gen->SupportedOidListLength = sizeof g_supported_oids;
  gen->AutoNegotiationFlags = NDIS_LINK_STATE_DUPLEX_AUTO_NEGOTIATED;
  status = NdisMSetMiniportAttributes(miniport_handle, &attributes);
  if (status != NDIS_STATUS_SUCCESS) {
    FreeAdapter(adapter);
    return status;
  }
  // Done last, so none of the error returns above has to undo it; MiniportHaltEx makes the
  // matching call.
  RegisterControlDevice(miniport_handle);  // a failure leaves the adapter working
  return NDIS_STATUS_SUCCESS;
}

// Takes the adapter out of reach before freeing it: mark it halting, unlink it, wait out current
// users, then release the control device and the memory. Freeing any earlier would leave a control
// request holding a dead pointer. The frame lock is released before the channel lock is taken, so
// the two are not nested here.
VOID NTAPI MiniportHaltEx(NDIS_HANDLE context, NDIS_HALT_ACTION action) {
  UNREFERENCED_PARAMETER(action);
  ADAPTER* adapter = (ADAPTER*)context;
  InterlockedOr(&adapter->Flags, kFlagHalting);
  if ((ReadNoFence(&adapter->Flags) & kFlagSurpriseRemoved) == 0) MiniportShutdownEx(context, NdisShutdownPowerOff);
  LOCK_STATE state;
  LockFrames(&state);
  RemoveAdapterFromList(adapter);
  UnlockFrames(&state);
  // Wait for a control-device request that found the adapter before it left
  // the list (a WRITE or a link indication) to finish with it.
  LOCK_STATE channel;
  // TRUE asks for write access, which is granted only once the current holders have left. Nothing
  // needs doing inside, so the lock is released at once.
  NdisAcquireReadWriteLock(&g_zreth.ChannelLock, TRUE, &channel);
  NdisReleaseReadWriteLock(&g_zreth.ChannelLock, &channel);
  if (ReadNoFence(&g_zreth.LinkUp)) {
    CancelPendingRead();
    // A bounded busy wait for LinkUp to clear: at most 10 stalls of 500 microseconds, about 5 ms.
    // The halt goes on even if the link is still up after that.
    for (int i = 0; i < 10 && ReadNoFence(&g_zreth.LinkUp); i++) NdisStallExecution(500);
  }
  DeregisterControlDevice();
  FreeAdapter(adapter);
}

VOID NTAPI MiniportUnload(PDRIVER_OBJECT driver_object) {
  UNREFERENCED_PARAMETER(driver_object);
  FreeDriverResources();
}

// Can finish at once instead of returning pending: the send handler completes its lists before it
// returns, so there are no outstanding sends to wait for. Only control requests already using the
// adapter have to drain.
NDIS_STATUS NTAPI MiniportPause(NDIS_HANDLE context, PNDIS_MINIPORT_PAUSE_PARAMETERS parameters) {
  UNREFERENCED_PARAMETER(parameters);
  ADAPTER* adapter = (ADAPTER*)context;
  InterlockedOr(&adapter->Flags, kFlagPausing);
  LOCK_STATE state;
  LockFrames(&state);
  RemoveAdapterFromList(adapter);
  UnlockFrames(&state);
  // A WRITE that found the adapter running finishes its indication first.
  LOCK_STATE channel;
  NdisAcquireReadWriteLock(&g_zreth.ChannelLock, TRUE, &channel);
  NdisReleaseReadWriteLock(&g_zreth.ChannelLock, &channel);
  InterlockedAnd(&adapter->Flags, ~kFlagPausing);
  InterlockedOr(&adapter->Flags, kFlagPaused);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI MiniportRestart(NDIS_HANDLE context, PNDIS_MINIPORT_RESTART_PARAMETERS parameters) {
  UNREFERENCED_PARAMETER(parameters);
  ADAPTER* adapter = (ADAPTER*)context;
  // The paused bits are cleared before the adapter goes on the list, so code that finds it there
  // under the frame lock sees it running.
  InterlockedAnd(&adapter->Flags, ~(kFlagPausing | kFlagPaused));
  LOCK_STATE state;
  LockFrames(&state);
  InsertAdapterInList(adapter);
  UnlockFrames(&state);
  return NDIS_STATUS_SUCCESS;
}

// Works in three steps: copy the frames under the lock, hand the lists back to NDIS, then satisfy
// a waiting READ. Since the data is copied, the caller's buffers are free again before any reader
// has seen the frames, and the lists report success even when their frames are later dropped.
VOID NTAPI MiniportSendNetBufferLists(NDIS_HANDLE context, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER port,
                                      ULONG send_flags) {
  UNREFERENCED_PARAMETER(port);
  UNREFERENCED_PARAMETER(send_flags);
  ADAPTER* adapter = (ADAPTER*)context;
  LOCK_STATE state;
  LockFrames(&state);
  for (PNET_BUFFER_LIST nbl = lists; nbl != NULL; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
    for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != NULL; nb = NET_BUFFER_NEXT_NB(nb)) {
      // The limit is applied after each frame, so a long chain of lists cannot push the queue more
      // than one frame past kMaxQueuedFrames. The oldest frames give way and the newest stay.
      QueueSentFrame(nb);
      while (g_zreth.FrameCount > kMaxQueuedFrames) DropOldestFrame();
    }
  }
  UnlockFrames(&state);
  // Completed with no lock held, flagged for the level this runs at.
  ULONG complete_flags = NDIS_CURRENT_IRQL() == DISPATCH_LEVEL ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0;
  while (lists != NULL) {
    PNET_BUFFER_LIST nbl = lists;
    // The next pointer is read first because the list belongs to NDIS again after the completion
    // call. Clearing the link makes that call complete this one list and not the rest of the
    // chain.
    lists = NET_BUFFER_LIST_NEXT_NBL(nbl);
    NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
    NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
    NdisMSendNetBufferListsComplete(adapter->MiniportHandle, nbl, complete_flags);
  }
  CompletePendingReadAfterSend();
}

// Nothing to free: the one preallocated receive list belongs to g_zreth and lives until
// FreeDriverResources.
VOID NTAPI MiniportReturnNetBufferLists(NDIS_HANDLE context, PNET_BUFFER_LIST lists, ULONG flags) {
  UNREFERENCED_PARAMETER(context);
  UNREFERENCED_PARAMETER(lists);
  UNREFERENCED_PARAMETER(flags);
}

// Nothing to cancel, since the send handler holds no list once it has returned.
VOID NTAPI MiniportCancelSend(NDIS_HANDLE context, PVOID cancel_id) {
  UNREFERENCED_PARAMETER(context);
  UNREFERENCED_PARAMETER(cancel_id);
}

BOOLEAN NTAPI MiniportCheckForHangEx(NDIS_HANDLE context) {
  UNREFERENCED_PARAMETER(context);
  return FALSE;
}

NDIS_STATUS NTAPI MiniportResetEx(NDIS_HANDLE context, PBOOLEAN addressing_reset) {
  ADAPTER* adapter = (ADAPTER*)context;
  // FALSE tells NDIS that it need not set the packet filter, lookahead and multicast list again;
  // this handler leaves them untouched.
  if (addressing_reset != NULL) *addressing_reset = FALSE;
  if (ReadNoFence(&adapter->Flags) & kFlagResetInProgress) return NDIS_STATUS_RESET_IN_PROGRESS;
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI MiniportDevicePnPEventNotify(NDIS_HANDLE context, PNET_DEVICE_PNP_EVENT event) {
  ADAPTER* adapter = (ADAPTER*)context;
  if (event != NULL && event->DevicePnPEvent == NdisDevicePnPEventSurpriseRemoved) {
    // MiniportHaltEx reads this bit to skip the shutdown call for hardware that is already gone.
    // Flags is changed with interlocked operations so that updates from different handlers do not
    // lose each other's bits.
    InterlockedOr(&adapter->Flags, kFlagSurpriseRemoved);
  }
}

VOID NTAPI MiniportCancelOidRequest(NDIS_HANDLE context, PVOID request_id) {
  UNREFERENCED_PARAMETER(context);
  UNREFERENCED_PARAMETER(request_id);
}

}  // namespace

// Call with the frame lock held. Inserting an adapter that is already listed does nothing, so
// restart and a return to D0 may both call it in either order.
void InsertAdapterInList(ADAPTER* adapter) {
  if (!IsAdapterInList(adapter)) InsertTailList(&g_zreth.AdapterList, &adapter->Link);
}

void RemoveAdapterFromList(ADAPTER* adapter) {
  if (IsAdapterInList(adapter)) {
    RemoveEntryList(&adapter->Link);
    // RemoveEntryList leaves the old neighbours in the entry, so Link is pointed back at itself.
    InitializeListHead(&adapter->Link);
  }
}

// Compares entry addresses along the whole list instead of looking at adapter->Link, so the answer
// does not depend on the state of that entry. The frame lock has to be held during the walk.
BOOLEAN IsAdapterInList(ADAPTER* adapter) {
  for (PLIST_ENTRY e = g_zreth.AdapterList.Flink; e != &g_zreth.AdapterList; e = e->Flink) {
    if (e == &adapter->Link) return TRUE;
  }
  return FALSE;
}

// Gives the adapter that has been listed longest, as insertion is at the tail, or NULL when the
// list is empty. The frame lock must be held for the call.
ADAPTER* FirstAdapter() {
  if (IsListEmpty(&g_zreth.AdapterList)) return NULL;
  return CONTAINING_RECORD(g_zreth.AdapterList.Flink, ADAPTER, Link);
}

void ReleaseFrame(FRAME* frame) {
  // Only the holder that brings the count to 0 returns the frame; after its own decrement, another
  // holder must not touch it.
  if (InterlockedDecrement(&frame->RefCount) == 0) ExFreeToNPagedLookasideList(&g_zreth.FrameLookaside, frame);
}

// Fills PermanentMac in every case. The status only tells whether the address was read from or
// written to the configuration, and MiniportInitializeEx goes on whatever it is.
NDIS_STATUS LoadOrCreateMacAddress(ADAPTER* adapter, NDIS_HANDLE config) {
  static const WCHAR kKeyword[] = u"MacAddress";
  NDIS_STRING keyword = NDIS_STRING_CONST(kKeyword);
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  PNDIS_CONFIGURATION_PARAMETER value = NULL;
  NdisReadConfiguration(&status, &value, config, &keyword, NdisParameterBinary);
  if (status == NDIS_STATUS_SUCCESS && value != NULL && value->ParameterType == NdisParameterBinary &&
      value->ParameterData.BinaryData.Length == 6 && value->ParameterData.BinaryData.Buffer != NULL) {
    NdisMoveMemory(adapter->PermanentMac, value->ParameterData.BinaryData.Buffer, 6);
    return NDIS_STATUS_SUCCESS;
  }
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  NdisMoveMemory(adapter->PermanentMac, kMacPrefix, 3);
  // The low 24 bits of the tick count fill the last three bytes, lowest first. A count of
  // 0x00123456 gives 02-50-F2-56-34-12.
  adapter->PermanentMac[3] = (UCHAR)ticks.u.LowPart;
  adapter->PermanentMac[4] = (UCHAR)(ticks.u.LowPart >> 8);
  adapter->PermanentMac[5] = (UCHAR)(ticks.u.LowPart >> 16);
  NDIS_CONFIGURATION_PARAMETER written;
  NdisZeroMemory(&written, sizeof written);
  written.ParameterType = NdisParameterBinary;
  written.ParameterData.BinaryData.Length = 6;
  written.ParameterData.BinaryData.Buffer = adapter->PermanentMac;
  // Stored so that the next initialise reads the same address back. If the write fails, the
  // address still serves this run, but a later one generates another.
  NdisWriteConfiguration(&status, config, &keyword, &written);
  return status;
}

}  // namespace zr::zreth

using namespace zr::zreth;

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
  NdisZeroMemory(&g_zreth, sizeof g_zreth);
  InitializeListHead(&g_zreth.AdapterList);
  InitializeListHead(&g_zreth.FrameQueue);
  // The locks exist before NDIS can call any handler (an adapter may be
  // initialised and restarted before registration returns).
  NdisInitializeReadWriteLock(&g_zreth.FrameLock);
  NdisInitializeReadWriteLock(&g_zreth.ChannelLock);
  g_zreth.LoadFlags |= kLoadLockReady;

  NET_BUFFER_LIST_POOL_PARAMETERS pool;
  NdisZeroMemory(&pool, sizeof pool);
  pool.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  pool.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
  pool.Header.Size = sizeof pool;
  pool.ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
  pool.fAllocateNetBuffer = TRUE;
  pool.ContextSize = 0;
  pool.PoolTag = kFrameTag;
  pool.DataSize = kMaxFrameLength;
  // With fAllocateNetBuffer and DataSize set, a list from this pool comes with one NET_BUFFER and
  // kMaxFrameLength bytes of data. If the pool fails, ReceiveList stays NULL from the zeroing
  // above, so the single test below covers both failures.
  g_zreth.ReceivePool = NdisAllocateNetBufferListPool(NULL, &pool);
  if (g_zreth.ReceivePool != NULL) g_zreth.ReceiveList = NdisAllocateNetBufferList(g_zreth.ReceivePool, 0, 0);
  if (g_zreth.ReceiveList == NULL) {
    FreeDriverResources();
    return STATUS_UNSUCCESSFUL;
  }
  // Sets up the lookaside without allocating a frame, which matters because AllocateFrame needs
  // the driver handle that registration stores later.
  ExInitializeNPagedLookasideList(&g_zreth.FrameLookaside, AllocateFrame, FreeFrame, 0, sizeof(FRAME), kFrameTag, 0);
  g_zreth.LoadFlags |= kLoadLookasideCreated;

  NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars;
  NdisZeroMemory(&chars, sizeof chars);
  chars.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
  chars.Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
  chars.Header.Size = sizeof chars;
  chars.MajorNdisVersion = NDIS_MINIPORT_MAJOR_VERSION;
  chars.MinorNdisVersion = NDIS_MINIPORT_MINOR_VERSION;
  chars.MajorDriverVersion = 1;
  chars.MinorDriverVersion = 7;
  chars.Flags = 0;
  chars.SetOptionsHandler = MiniportSetOptions;
  chars.InitializeHandlerEx = MiniportInitializeEx;
  chars.HaltHandlerEx = MiniportHaltEx;
  chars.UnloadHandler = MiniportUnload;
  chars.PauseHandler = MiniportPause;
  chars.RestartHandler = MiniportRestart;
  chars.OidRequestHandler = MiniportOidRequest;
  chars.SendNetBufferListsHandler = MiniportSendNetBufferLists;
  chars.ReturnNetBufferListsHandler = MiniportReturnNetBufferLists;
  chars.CancelSendHandler = MiniportCancelSend;
  chars.CheckForHangHandlerEx = MiniportCheckForHangEx;
  chars.ResetHandlerEx = MiniportResetEx;
  chars.DevicePnPEventNotifyHandler = MiniportDevicePnPEventNotify;
  chars.ShutdownHandlerEx = MiniportShutdownEx;
  chars.CancelOidRequestHandler = MiniportCancelOidRequest;
  // The handle is stored by the call itself before any handler can run.
  NDIS_STATUS status = NdisMRegisterMiniportDriver(driver_object, registry_path, NULL, &chars, &g_zreth.DriverHandle);
  if (status != NDIS_STATUS_SUCCESS) {
    // kLoadMiniportRegistered is not set yet, so the cleanup skips deregistration and frees only
    // the lookaside, the receive list and the pool.
    g_zreth.DriverHandle = NULL;
    FreeDriverResources();
    return STATUS_UNSUCCESSFUL;
  }
  g_zreth.LoadFlags |= kLoadMiniportRegistered;
  return STATUS_SUCCESS;
}
