// zreth: the virtual Ethernet adapter's miniport driver (NDIS 6.0), shared
// declarations of its three parts:
//   miniport.cc  driver entry, adapter initialisation and MAC address, state
//                handlers, the send handler and the frame lookaside;
//   oid.cc       the OID query and set tables;
//   control.cc   the control device \Device\ZRETH (READ, WRITE, CONNECT,
//                DISCONNECT) and the driver-wide frame queue.
// Frames that the stack sends are copied into fixed-size frame records and
// queued (at most 1,024, the oldest dropped); the main program drains them in
// batches through READ and hands frames to the stack one WRITE at a time.
//
// Locks: the frame lock (an NDIS read-write lock, always taken for writing)
// guards the frame queue and its count, the pending-read slot and the adapter
// list. The channel lock (taken outside the frame lock, never inside it)
// serialises everything that indicates through an adapter from the control
// device: WRITE's receive indication through the one receive list and the
// link-state indications; halt takes it once after taking its adapter off the
// list, so no control-device request still uses the adapter when it is freed.
// Requests are completed, and sent lists completed, with no lock held.
//
// Kernel-style code: no exceptions, RTTI, standard library or static
// constructors; all driver-wide state is one zeroed structure.
#pragma once

#include "ndis.h"
#include "zr/adapter_ioctl.h"

namespace zr::zreth {

// Pool tags, as the pool tools show them (byte order in memory).
#define ZRETH_TAG(a, b, c, d) ((ULONG)(a) | ((ULONG)(b) << 8) | ((ULONG)(c) << 16) | ((ULONG)(d) << 24))
constexpr ULONG kFrameTag = ZRETH_TAG('T', 'E', 'N', 'Z');
constexpr ULONG kAdapterTag = ZRETH_TAG('A', 'E', 'N', 'Z');

constexpr ULONG kMaxFrameLength = 1514;
constexpr ULONG kMaxQueuedFrames = 1024;
constexpr ULONG kRecordHeader = 4;
constexpr ULONG kMulticastMax = 32;
constexpr ULONG64 kLinkSpeed = 1000000000ull;

constexpr ULONG kIoctlReadFrames = adapter_ioctl::kReadFrames;
constexpr ULONG kIoctlWriteFrame = adapter_ioctl::kWriteFrame;
constexpr ULONG kIoctlConnect = adapter_ioctl::kConnect;
constexpr ULONG kIoctlDisconnect = adapter_ioctl::kDisconnect;
static_assert(kIoctlReadFrames == CTL_CODE(FILE_DEVICE_UNKNOWN, 0, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(kIoctlWriteFrame == CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(kIoctlConnect == CTL_CODE(FILE_DEVICE_UNKNOWN, 2, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(kIoctlDisconnect == CTL_CODE(FILE_DEVICE_UNKNOWN, 3, METHOD_BUFFERED, FILE_ANY_ACCESS));

// Adapter state flags.
constexpr LONG kFlagResetInProgress = 0x1;
constexpr LONG kFlagMediaDisconnected = 0x2;
constexpr LONG kFlagHalting = 0x4;
constexpr LONG kFlagPausing = 0x10;
constexpr LONG kFlagPaused = 0x20;
constexpr LONG kFlagSurpriseRemoved = 0x100;
constexpr LONG kFlagLowPower = 0x200;

// Driver load flags.
constexpr ULONG kLoadLockReady = 0x1;
constexpr ULONG kLoadLookasideCreated = 0x2;
constexpr ULONG kLoadMiniportRegistered = 0x4;

// One frame that the stack sent, from the frame lookaside.
struct FRAME {
  LIST_ENTRY Link;
  volatile LONG RefCount;
  PMDL Mdl;
  ULONG Length;
  UCHAR Data[kMaxFrameLength];
};

// One adapter.
struct ADAPTER {
  LIST_ENTRY Link;  // on the adapter list while it runs
  NDIS_HANDLE MiniportHandle;
  volatile LONG Flags;
  UCHAR PermanentMac[6];
  UCHAR CurrentMac[6];
  ULONG PacketFilter;
  ULONG Lookahead;
  ULONG64 XmitSpeed;
  ULONG64 RcvSpeed;
  UCHAR Multicast[kMulticastMax * 6];
  ULONG MulticastCount;
  ULONG PowerState;
};

// Everything the driver keeps, zeroed at load.
struct GLOBALS {
  NDIS_HANDLE DriverHandle;
  ULONG LoadFlags;
  LIST_ENTRY AdapterList;
  NPAGED_LOOKASIDE_LIST FrameLookaside;
  NDIS_HANDLE ReceivePool;
  PNET_BUFFER_LIST ReceiveList;
  NDIS_RW_LOCK FrameLock;
  NDIS_RW_LOCK ChannelLock;
  LIST_ENTRY FrameQueue;
  ULONG FrameCount;
  PIRP PendingRead;
  volatile LONG LinkUp;
  NDIS_HANDLE ControlDeviceHandle;
  PDEVICE_OBJECT ControlDevice;
  volatile LONG RegistrationGuard;
  PDRIVER_DISPATCH MajorFunctions[IRP_MJ_MAXIMUM_FUNCTION + 1];
};
extern GLOBALS g_zreth;

// Frame lock helpers (always exclusive).
inline void LockFrames(LOCK_STATE* state) { NdisAcquireReadWriteLock(&g_zreth.FrameLock, TRUE, state); }
inline void UnlockFrames(LOCK_STATE* state) { NdisReleaseReadWriteLock(&g_zreth.FrameLock, state); }

// miniport.cc
void InsertAdapterInList(ADAPTER* adapter);    // frame lock held
void RemoveAdapterFromList(ADAPTER* adapter);  // frame lock held
BOOLEAN IsAdapterInList(ADAPTER* adapter);     // frame lock held
ADAPTER* FirstAdapter();                       // frame lock held
void ReleaseFrame(FRAME* frame);
NDIS_STATUS LoadOrCreateMacAddress(ADAPTER* adapter, NDIS_HANDLE config);

// oid.cc
NDIS_STATUS NTAPI MiniportOidRequest(NDIS_HANDLE context, PNDIS_OID_REQUEST request);
extern NDIS_OID g_supported_oids[41];

// control.cc
NDIS_STATUS RegisterControlDevice(NDIS_HANDLE miniport_handle);
NDIS_STATUS DeregisterControlDevice();
NTSTATUS NTAPI ControlDeviceDispatch(PDEVICE_OBJECT device, PIRP irp);
BOOLEAN QueueSentFrame(PNET_BUFFER nb);                       // frame lock held
void DropOldestFrame();                                       // frame lock held
void FlushFrames();                                           // frame lock held
void CompletePendingReadAfterSend();                          // no lock held
void IndicateLinkState(ADAPTER* adapter, BOOLEAN connected);  // channel lock held
void ResetControlChannel();
void CancelPendingRead();

}  // namespace zr::zreth

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);
