// The NDIS 6.0 / WDM declarations that the zreth miniport uses, and nothing
// more: types, constants, structures and routines with the names, values and
// layouts a Windows kernel-mode driver sees. The driver includes only this
// header (no platform header), so one source builds two ways:
//   - Windows (mingw-w64 x86_64): compiled as kernel-mode code against these
//     declarations; the routines are the system's (NDIS.SYS, NTOSKRNL).
//   - Linux: the routines are implemented in user mode by driver/ndis/*.cc
//     (the emulated kernel), which also checks the driver's use of them.
// Only freestanding compiler headers are used. Memory helpers are compiler
// builtins so that no C runtime is needed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
// On 32-bit Windows the system calls and callbacks use __stdcall, where the callee removes its
// arguments, so a mismatch would corrupt the stack. x86_64 has one convention, so NTAPI is empty
// there.
#define NTAPI __stdcall
#else
#define NTAPI
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- basic types
typedef void VOID;
typedef void* PVOID;
typedef uint8_t UCHAR, *PUCHAR;
typedef uint8_t BOOLEAN, *PBOOLEAN;
typedef uint16_t USHORT, *PUSHORT;
// Fixed 32-bit width on purpose: unsigned long is 8 bytes on 64-bit Linux but 4 on Windows, so
// using it here would change structure sizes between the two builds.
typedef uint32_t ULONG, *PULONG;
typedef int32_t LONG, *PLONG;
typedef uint32_t UINT, *PUINT;
typedef uint64_t ULONG64, ULONGLONG, *PULONG64;
typedef int64_t LONGLONG;
typedef uintptr_t ULONG_PTR, SIZE_T;
// char16_t keeps a character at two bytes on both platforms and matches u"..." literals; wchar_t
// is normally four bytes on Linux.
typedef char16_t WCHAR, *PWCHAR;
typedef const WCHAR* PCWSTR;
// The signed type matters: NT_SUCCESS tests for >= 0, so a code with its top bit set has to come
// out negative.
typedef LONG NTSTATUS;
typedef NTSTATUS NDIS_STATUS, *PNDIS_STATUS;
// Handles are plain void pointers, so the compiler accepts a handle of one kind, or a context
// pointer, where another kind is expected. Keeping them apart is up to the caller.
typedef PVOID NDIS_HANDLE, *PNDIS_HANDLE;
typedef UCHAR KIRQL, *PKIRQL;
typedef ULONG NDIS_OID, *PNDIS_OID;
typedef ULONG NDIS_PORT_NUMBER;
typedef ULONG POOL_TYPE;
// Two views of the same 64 bits. LowPart comes first, which fits little-endian processors:
// QuadPart 0x0000000100000002 reads as LowPart 2 and HighPart 1.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

#define TRUE 1
#define FALSE 0
#ifndef NULL
#define NULL 0
#endif
#define UNREFERENCED_PARAMETER(p) ((void)(p))

// The levels are ordered, so code may compare them with < and >. Code at DISPATCH_LEVEL must not
// block or touch pageable memory.
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2

typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID;
typedef const GUID* LPCGUID;

typedef struct _UNICODE_STRING {
  // Both lengths count bytes, not characters. NDIS_STRING_CONST(u"ab") gives Length 4 and
  // MaximumLength 6, the difference being the terminator. Users must go by Length, since a counted
  // string need not end in zero.
  USHORT Length;
  USHORT MaximumLength;
  PWCHAR Buffer;
} UNICODE_STRING, *PUNICODE_STRING, NDIS_STRING, *PNDIS_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;
// A counted string over a literal u"..." (lengths in bytes, without the zero).
#define NDIS_STRING_CONST(x) \
  { (USHORT)(sizeof(x) - sizeof(WCHAR)), (USHORT)sizeof(x), (PWCHAR)(x) }

// ---------------------------------------------------------------- status values
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
// Positive, so NT_SUCCESS(STATUS_PENDING) is true. Code that needs a finished result must compare
// with STATUS_PENDING before it tests for success.
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
// The leading 8 marks a warning rather than an error, yet the top bit is set, so NT_SUCCESS treats
// it as a failure.
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)

#define NDIS_STATUS_SUCCESS ((NDIS_STATUS)STATUS_SUCCESS)
#define NDIS_STATUS_PENDING ((NDIS_STATUS)STATUS_PENDING)
#define NDIS_STATUS_FAILURE ((NDIS_STATUS)STATUS_UNSUCCESSFUL)
#define NDIS_STATUS_RESOURCES ((NDIS_STATUS)STATUS_INSUFFICIENT_RESOURCES)
#define NDIS_STATUS_NOT_SUPPORTED ((NDIS_STATUS)0xC00000BBL)
#define NDIS_STATUS_MULTICAST_FULL ((NDIS_STATUS)0xC0010009L)
#define NDIS_STATUS_RESET_IN_PROGRESS ((NDIS_STATUS)0xC001000DL)
#define NDIS_STATUS_INVALID_LENGTH ((NDIS_STATUS)0xC0010014L)
#define NDIS_STATUS_INVALID_DATA ((NDIS_STATUS)0xC0010015L)
#define NDIS_STATUS_BUFFER_TOO_SHORT ((NDIS_STATUS)0xC0010016L)
// An informational code, positive as an NTSTATUS. It serves as the StatusCode of a status
// indication whose buffer holds an NDIS_LINK_STATE, not as the result of a call.
#define NDIS_STATUS_LINK_STATE ((NDIS_STATUS)0x40010017L)

// ---------------------------------------------------------------- lists
typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// An empty list is a head whose two links point at itself. The other list helpers follow these
// links without a null test, so a head must pass through here before any other use; zeroed memory
// is not an empty list.
static inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
static inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// The head's Blink is the tail, so appending needs no walk. On an empty list last is the head
// itself, and the same four stores leave both head links pointing at the entry. Nothing here
// locks; callers must serialize access to the list.
static inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}
// Joins the two neighbours without needing to know the head. The result is TRUE when the list is
// now empty: with a sole entry, both neighbours are the head. The entry keeps its old links, so
// removing it a second time would write through stale pointers.
static inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;
}
// On an empty list this returns the head itself, not null. Call IsListEmpty first; otherwise
// CONTAINING_RECORD would turn the head into a pointer to a record that does not exist.
static inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}
// Steps back from an embedded field to the structure holding it. If the field sits at offset 16
// and address is 0x1010, the result is 0x1000. Nothing checks that address really is that field of
// that type.
#define CONTAINING_RECORD(address, type, field) ((type*)(void*)((char*)(address)-offsetof(type, field)))

// ---------------------------------------------------------------- memory helpers
#define NdisZeroMemory(d, n) __builtin_memset((d), 0, (n))
// Despite the word Move this is memcpy, so source and destination must not overlap.
#define NdisMoveMemory(d, s, n) __builtin_memcpy((d), (s), (n))
// TRUE when the bytes are equal, the reverse of the zero-means-equal result of memcmp.
#define NdisEqualMemory(a, b, n) (__builtin_memcmp((a), (b), (n)) == 0)
#define RtlZeroMemory NdisZeroMemory
#define RtlCopyMemory NdisMoveMemory

// Returns the new value, so the caller that takes a counter from 0 to 1 sees 1.
static inline LONG InterlockedIncrement(volatile LONG* v) { return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }
// Returns the new value. With a reference count, exactly one caller sees 0, and that caller may do
// the final cleanup; reading the counter again afterwards would lose that guarantee.
static inline LONG InterlockedDecrement(volatile LONG* v) { return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST); }
// Returns the old value, unlike the increment and decrement above, so one step both sets a flag
// and tells who changed it.
static inline LONG InterlockedExchange(volatile LONG* v, LONG x) { return __atomic_exchange_n(v, x, __ATOMIC_SEQ_CST); }
// Returns the value from before the change: with *v at 1 and x at 2 it returns 1 and leaves 3. A
// caller can thus tell whether the bit was already set.
static inline LONG InterlockedOr(volatile LONG* v, LONG x) { return __atomic_fetch_or(v, x, __ATOMIC_SEQ_CST); }
// Also returns the old value. To clear bits pass their complement: *v at 3 with x at ~1 returns 3
// and leaves 2.
static inline LONG InterlockedAnd(volatile LONG* v, LONG x) { return __atomic_fetch_and(v, x, __ATOMIC_SEQ_CST); }
// A plain read of a shared value that other processors change.
static inline LONG ReadNoFence(const volatile LONG* v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }

// ---------------------------------------------------------------- IRQL and time
KIRQL NTAPI KeGetCurrentIrql(void);
#define NDIS_CURRENT_IRQL() KeGetCurrentIrql()
// Counts system clock ticks, not a fixed time unit, so a difference must be scaled by the tick
// length before it is compared with a duration.
VOID NTAPI KeQueryTickCount(PLARGE_INTEGER CurrentCount);
// Gives up the processor, so it is for PASSIVE_LEVEL and must not be called while a spin lock or
// read/write lock is held.
VOID NTAPI NdisMSleep(ULONG MicrosecondsToSleep);
// Spins instead of sleeping, which makes it usable at raised IRQL, but the processor does nothing
// else meanwhile, so keep the delays very short.
VOID NTAPI NdisStallExecution(ULONG MicrosecondsToStall);

// ---------------------------------------------------------------- pool memory
#define NonPagedPool 0
#define NormalPoolPriority 16
typedef ULONG EX_POOL_PRIORITY;
// Returns NULL when memory is short, so each result needs a test. The contents are not zeroed;
// clear the block before relying on any field being 0.
PVOID NTAPI NdisAllocateMemoryWithTagPriority(NDIS_HANDLE NdisHandle, UINT Length, ULONG Tag,
                                              EX_POOL_PRIORITY Priority);
VOID NTAPI NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);

// ---------------------------------------------------------------- MDLs
typedef struct _MDL {
  struct _MDL* Next;
  USHORT Size;
  USHORT MdlFlags;
  ULONG Reserved;
  PVOID MappedSystemVa;
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
} MDL, *PMDL;
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define NormalPagePriority 16
#define MmGetMdlByteCount(m) ((m)->ByteCount)
// Can return NULL when the system lacks resources to map the pages, so a data path has to be ready
// to drop or fail the packet.
PVOID NTAPI MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);
PMDL NTAPI NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, UINT Length);
// Frees the descriptor but not the memory it describes; that buffer has its own owner and must
// outlive the MDL.
VOID NTAPI NdisFreeMdl(PMDL Mdl);

// ---------------------------------------------------------------- locks
typedef struct _LOCK_STATE {
  USHORT LockState;
  KIRQL OldIrql;
} LOCK_STATE, *PLOCK_STATE;
// Room for the system's lock; its contents are the system's own.
typedef struct _NDIS_RW_LOCK {
  ULONG Ready;
  ULONG Reserved;
  ULONG64 Opaque[12];
} NDIS_RW_LOCK, *PNDIS_RW_LOCK;
VOID NTAPI NdisInitializeReadWriteLock(PNDIS_RW_LOCK Lock);
// fWrite TRUE takes the lock exclusively, FALSE shares it with other readers. The holder runs at
// DISPATCH_LEVEL until release, so no sleeping or other passive-level call fits in between.
VOID NTAPI NdisAcquireReadWriteLock(PNDIS_RW_LOCK Lock, BOOLEAN fWrite, PLOCK_STATE LockState);
VOID NTAPI NdisReleaseReadWriteLock(PNDIS_RW_LOCK Lock, PLOCK_STATE LockState);

// ---------------------------------------------------------------- lookaside lists
typedef PVOID(NTAPI* PALLOCATE_FUNCTION)(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef VOID(NTAPI* PFREE_FUNCTION)(PVOID Buffer);
typedef struct _NPAGED_LOOKASIDE_LIST {
  PALLOCATE_FUNCTION Allocate;
  PFREE_FUNCTION Free;
  SIZE_T Size;
  ULONG Tag;
  USHORT Depth;
  USHORT Reserved;
  PVOID Opaque[8];
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;
// Size is fixed for the whole list, so each block handed out has the same length. The list
// structure must stay in nonpaged memory until ExDeleteNPagedLookasideList.
VOID NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                           PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
// Releases the blocks cached in the list. Give back each block still in use before this call,
// because afterwards there is no list to return it to.
VOID NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
// Returns NULL when the list is empty and the fallback allocation fails. A reused block still
// holds its previous contents.
PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
VOID NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);

// ---------------------------------------------------------------- object header
#define NDIS_OBJECT_TYPE_DEFAULT 0x80
#define NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS 0x8A
#define NDIS_OBJECT_TYPE_STATUS_INDICATION 0x98
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES 0x9E
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES 0x9F
#define NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES 0x85
#define NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT 0xA0
// Type, Revision and Size tell the receiver which structure it has and how many bytes of it are
// valid. Fill in all three before passing a structure that starts with this header.
typedef struct _NDIS_OBJECT_HEADER {
  UCHAR Type;
  UCHAR Revision;
  USHORT Size;
} NDIS_OBJECT_HEADER, *PNDIS_OBJECT_HEADER;

// ---------------------------------------------------------------- net buffers
typedef struct _NET_BUFFER {
  struct _NET_BUFFER* Next;
  PMDL CurrentMdl;
  ULONG CurrentMdlOffset;
  // Bytes of packet data from the current position. The MDLs may hold more than this, so a copy
  // loop must stop at DataLength and not at the end of the chain.
  ULONG DataLength;
  PMDL MdlChain;
  ULONG DataOffset;
  PVOID ProtocolReserved[4];
} NET_BUFFER, *PNET_BUFFER;

// Lists link through Next, and each one holds its own chain of NET_BUFFERs, so visiting all
// packets takes two nested loops. When completing or queuing one list alone, save Next and set it
// to null first, or the rest of the chain goes along with it.
typedef struct _NET_BUFFER_LIST {
  struct _NET_BUFFER_LIST* Next;
  PNET_BUFFER FirstNetBuffer;
  NDIS_HANDLE SourceHandle;
  NDIS_HANDLE NdisPoolHandle;
  // The result the sender sees. Set it in each list of a chain before the chain is completed.
  NDIS_STATUS Status;
  ULONG Flags;
  PVOID MiniportReserved[2];
  PVOID ProtocolReserved[4];
} NET_BUFFER_LIST, *PNET_BUFFER_LIST;

#define NET_BUFFER_NEXT_NB(nb) ((nb)->Next)
#define NET_BUFFER_DATA_LENGTH(nb) ((nb)->DataLength)
#define NET_BUFFER_DATA_OFFSET(nb) ((nb)->DataOffset)
#define NET_BUFFER_CURRENT_MDL(nb) ((nb)->CurrentMdl)
#define NET_BUFFER_CURRENT_MDL_OFFSET(nb) ((nb)->CurrentMdlOffset)
#define NET_BUFFER_LIST_NEXT_NBL(nbl) ((nbl)->Next)
#define NET_BUFFER_LIST_FIRST_NB(nbl) ((nbl)->FirstNetBuffer)
#define NET_BUFFER_LIST_STATUS(nbl) ((nbl)->Status)

#define NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 1
typedef struct _NET_BUFFER_LIST_POOL_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  UCHAR ProtocolId;
  // When TRUE, each list allocated from the pool comes with a NET_BUFFER already attached;
  // DataSize applies in that case.
  BOOLEAN fAllocateNetBuffer;
  USHORT ContextSize;
  ULONG PoolTag;
  ULONG DataSize;
} NET_BUFFER_LIST_POOL_PARAMETERS, *PNET_BUFFER_LIST_POOL_PARAMETERS;
#define NDIS_PROTOCOL_ID_DEFAULT 0x00

NDIS_HANDLE NTAPI NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS Parameters);
// Free each list taken from the pool before freeing the pool itself, including lists that the
// stack still holds from a receive indication.
VOID NTAPI NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle);
PNET_BUFFER_LIST NTAPI NdisAllocateNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize, USHORT ContextBackFill);
VOID NTAPI NdisFreeNetBufferList(PNET_BUFFER_LIST NetBufferList);
typedef PMDL(NTAPI* NET_BUFFER_ALLOCATE_MDL_HANDLER)(PULONG BufferSize);
typedef VOID(NTAPI* NET_BUFFER_FREE_MDL_HANDLER)(PMDL Mdl);
// Moves the data start towards the front to make room for a header. With DataOffset 20 and
// DataLength 60, a retreat of 14 gives 6 and 74. If the unused space in front is too small a new
// MDL is needed, so the call can fail and its status must be checked.
NDIS_STATUS NTAPI NdisRetreatNetBufferDataStart(PNET_BUFFER NetBuffer, ULONG DataOffsetDelta, ULONG DataBackFill,
                                                NET_BUFFER_ALLOCATE_MDL_HANDLER AllocateMdlHandler);
// The reverse of the retreat: DataOffset 6 and DataLength 74 advanced by 14 return to 20 and 60.
// FreeMdl asks for MDLs that the retreat had added, and that are now wholly skipped, to be freed.
VOID NTAPI NdisAdvanceNetBufferDataStart(PNET_BUFFER NetBuffer, ULONG DataOffsetDelta, BOOLEAN FreeMdl,
                                         NET_BUFFER_FREE_MDL_HANDLER FreeMdlHandler);

// Send and receive flags.
#define NDIS_SEND_FLAGS_DISPATCH_LEVEL 0x00000001
#define NDIS_TEST_SEND_AT_DISPATCH_LEVEL(f) (((f)&NDIS_SEND_FLAGS_DISPATCH_LEVEL) != 0)
#define NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL 0x00000001
#define NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL 0x00000001
// With this flag NDIS hands the lists back as soon as the indication returns, and the return
// handler is not called for them. Without it the driver must leave them alone until they come back
// through that handler.
#define NDIS_RECEIVE_FLAGS_RESOURCES 0x00000002
#define NDIS_RETURN_FLAGS_DISPATCH_LEVEL 0x00000001

// ---------------------------------------------------------------- WDM: devices and IRPs
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;

typedef NTSTATUS(NTAPI* PDRIVER_DISPATCH)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Runs with the system-wide cancel spin lock held. It must release the lock with the IRQL saved in
// the IRP's CancelIrql before it completes the request.
typedef VOID(NTAPI* PDRIVER_CANCEL)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef VOID(NTAPI* PDRIVER_UNLOAD)(PDRIVER_OBJECT DriverObject);

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_DEVICE_CONTROL 0x0e
// Cleanup arrives when the last handle to a file object closes, and close later, when the last
// reference is gone. Pended requests of that file object are to be cancelled at cleanup, since
// they would otherwise hold off the close.
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

struct _DRIVER_OBJECT {
  PDEVICE_OBJECT DeviceObject;
  PDRIVER_UNLOAD DriverUnload;
  // IRP_MJ_MAXIMUM_FUNCTION is the highest index and not a count, hence the + 1: 0x1b + 1 gives 28
  // slots.
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
  PVOID Reserved[4];
};

struct _DEVICE_OBJECT {
  PDRIVER_OBJECT DriverObject;
  PVOID DeviceExtension;
  ULONG Flags;
  PVOID Reserved[4];
};

struct _FILE_OBJECT {
  PDEVICE_OBJECT DeviceObject;
  // Free for the driver's own state per open. The requests made through one handle carry the same
  // file object, so this finds that state again.
  PVOID FsContext;
  PVOID Reserved[4];
};

typedef struct _IO_STATUS_BLOCK {
  NTSTATUS Status;
  // For a buffered device control this is the number of bytes copied from SystemBuffer to the
  // caller. It must not exceed OutputBufferLength, and should be 0 when there is nothing to
  // return.
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    // These lengths come from the calling process. Check them against the structure expected
    // before reading or writing SystemBuffer.
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;
#define SL_PENDING_RETURNED 0x01

struct _IRP {
  IO_STATUS_BLOCK IoStatus;
  union {
    // With METHOD_BUFFERED one buffer carries both input and output. Writing the reply destroys
    // the input, so read or copy what is needed from it first.
    PVOID SystemBuffer;
  } AssociatedIrp;
  BOOLEAN PendingReturned;
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  UCHAR Reserved0;
  PDRIVER_CANCEL CancelRoutine;  // exchanged atomically (IoSetCancelRoutine)
  struct {
    struct {
      // Lets a driver queue a request it has pended without allocating anything.
      // CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry) leads back to the IRP.
      LIST_ENTRY ListEntry;
      PIO_STACK_LOCATION CurrentStackLocation;
    } Overlay;
  } Tail;
  PVOID Reserved[4];
};

#define IO_NO_INCREMENT 0
static inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
  return irp->Tail.Overlay.CurrentStackLocation;
}
// Sets a bit in the current stack location, so call it while the driver still owns the IRP: before
// queuing it where another processor could complete it. A dispatch routine that marks an IRP
// pending must return STATUS_PENDING.
static inline VOID IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }
// The atomic swap decides who completes a pended IRP. Swapping in NULL and getting a routine back
// means the caller owns the request; getting NULL back means cancellation has already claimed it.
// After installing a routine, check the cancel flag, since a cancel that came just before found no
// routine to call.
static inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}
// A read of the cancel flag that another processor sets.
static inline BOOLEAN IoIrpCancelFlag(PIRP irp) { return __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST); }
// Hands the IRP back to the system, which may free it at once. Set IoStatus first, and touch
// neither the IRP nor its stack location afterwards.
VOID NTAPI IofCompleteRequest(PIRP Irp, UCHAR PriorityBoost);
#define IoCompleteRequest(irp, boost) IofCompleteRequest((irp), (boost))
// Raises to DISPATCH_LEVEL and stores the former IRQL, which must go to IoReleaseCancelSpinLock.
// The lock is shared by the whole system, so hold it briefly.
VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql);
VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql);

#define FILE_DEVICE_UNKNOWN 0x00000022
#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
// Packs four fields into 32 bits. Type 0x22 with function 0x800, method 0 and access 0 gives
// 0x220000 | 0x2000 = 0x222000. A function must stay below 0x1000, because 0x1000 << 2 would spill
// into the access bits, which start at bit 14.
#define CTL_CODE(type, function, method, access) (((type) << 16) | ((access) << 14) | ((function) << 2) | (method))

// The security descriptor that lets only the system and administrators open a device.
#define SDDL_DEVOBJ_SYS_ALL_ADM_ALL u"D:P(A;;GA;;;SY)(A;;GA;;;BA)"

#define NDIS_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 1
typedef struct _NDIS_DEVICE_OBJECT_ATTRIBUTES {
  NDIS_OBJECT_HEADER Header;
  PNDIS_STRING DeviceName;
  PNDIS_STRING SymbolicName;
  // Points to a table of dispatch routines indexed by IRP_MJ_ code, so it needs
  // IRP_MJ_MAXIMUM_FUNCTION + 1 entries, with null where a code is not handled.
  PDRIVER_DISPATCH* MajorFunctions;
  ULONG ExtensionSize;
  PCUNICODE_STRING DefaultSDDLString;
  LPCGUID DeviceClassGuid;
} NDIS_DEVICE_OBJECT_ATTRIBUTES, *PNDIS_DEVICE_OBJECT_ATTRIBUTES;
NDIS_STATUS NTAPI NdisRegisterDeviceEx(NDIS_HANDLE NdisObjectHandle,
                                       PNDIS_DEVICE_OBJECT_ATTRIBUTES DeviceObjectAttributes,
                                       PDEVICE_OBJECT* pDeviceObject, NDIS_HANDLE* NdisDeviceHandle);
// Takes the device handle from registration, not the device object. Remove the device before
// tearing down state that its dispatch routines use.
VOID NTAPI NdisDeregisterDeviceEx(NDIS_HANDLE NdisDeviceHandle);

// ---------------------------------------------------------------- miniport driver
#define NDIS_MINIPORT_MAJOR_VERSION 6
#define NDIS_MINIPORT_MINOR_VERSION 0
#define NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 1

typedef enum _NDIS_HALT_ACTION {
  // The values follow from position, counting from 0, so NdisHaltDeviceStopped is 6. Inserting or
  // reordering members would make the driver misread what the system passes; the same goes for the
  // other unnumbered enumerations below.
  NdisHaltDeviceDisabled,
  NdisHaltDeviceInstanceDeInstalled,
  NdisHaltDevicePoweredDown,
  NdisHaltDeviceSurpriseRemoved,
  NdisHaltDeviceFailed,
  NdisHaltDeviceInitializationFailed,
  NdisHaltDeviceStopped
} NDIS_HALT_ACTION;
typedef enum _NDIS_SHUTDOWN_ACTION { NdisShutdownPowerOff, NdisShutdownBugCheck } NDIS_SHUTDOWN_ACTION;
typedef enum _NDIS_DEVICE_PNP_EVENT {
  NdisDevicePnPEventQueryRemoved,
  NdisDevicePnPEventRemoved,
  NdisDevicePnPEventSurpriseRemoved,
  NdisDevicePnPEventQueryStopped,
  NdisDevicePnPEventStopped,
  NdisDevicePnPEventPowerProfileChanged,
  NdisDevicePnPEventFilterListChanged
} NDIS_DEVICE_PNP_EVENT;

typedef struct _NDIS_MINIPORT_INIT_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  ULONG Flags;
  PVOID AllocatedResources;
  NDIS_HANDLE IMDeviceInstanceContext;
  NDIS_HANDLE MiniportAddDeviceContext;
  ULONG IfIndex;
  ULONG NetLuid[2];
} NDIS_MINIPORT_INIT_PARAMETERS, *PNDIS_MINIPORT_INIT_PARAMETERS;
typedef struct _NDIS_MINIPORT_PAUSE_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  ULONG Flags;
  ULONG PauseReason;
} NDIS_MINIPORT_PAUSE_PARAMETERS, *PNDIS_MINIPORT_PAUSE_PARAMETERS;
typedef struct _NDIS_MINIPORT_RESTART_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  PVOID FilterModuleNameList;
  ULONG Flags;
  PVOID RestartAttributes;
} NDIS_MINIPORT_RESTART_PARAMETERS, *PNDIS_MINIPORT_RESTART_PARAMETERS;
typedef struct _NET_DEVICE_PNP_EVENT {
  NDIS_OBJECT_HEADER Header;
  NDIS_PORT_NUMBER PortNumber;
  NDIS_DEVICE_PNP_EVENT DevicePnPEvent;
  PVOID InformationBuffer;
  ULONG InformationBufferLength;
} NET_DEVICE_PNP_EVENT, *PNET_DEVICE_PNP_EVENT;

// OID requests.
typedef enum _NDIS_REQUEST_TYPE {
  NdisRequestQueryInformation,
  NdisRequestSetInformation,
  NdisRequestQueryStatistics,
  NdisRequestOpen,
  NdisRequestClose,
  NdisRequestSend,
  NdisRequestTransferData,
  NdisRequestReset,
  NdisRequestGeneric1,
  NdisRequestGeneric2,
  NdisRequestGeneric3,
  NdisRequestGeneric4,
  // Equal to what counting from 0 yields here, as NdisRequestGeneric4 is 11. The explicit number
  // pins the value if the names above it change.
  NdisRequestMethod = 12
} NDIS_REQUEST_TYPE;
typedef struct _NDIS_OID_REQUEST {
  NDIS_OBJECT_HEADER Header;
  NDIS_REQUEST_TYPE RequestType;
  NDIS_PORT_NUMBER PortNumber;
  UINT Timeout;
  PVOID RequestId;
  NDIS_HANDLE RequestHandle;
  // RequestType selects the valid member: both query kinds use QUERY_INFORMATION, set uses
  // SET_INFORMATION and method uses METHOD_INFORMATION. Reading another member gives wrong
  // lengths, although Oid and InformationBuffer come first in all three.
  union _REQUEST_DATA {
    struct _QUERY {
      NDIS_OID Oid;
      PVOID InformationBuffer;
      UINT InformationBufferLength;
      UINT BytesWritten;
      // On a buffer that is too small, report the required size here along with the length error,
      // so the caller can retry with enough room.
      UINT BytesNeeded;
    } QUERY_INFORMATION;
    struct _SET {
      NDIS_OID Oid;
      PVOID InformationBuffer;
      UINT InformationBufferLength;
      UINT BytesRead;
      UINT BytesNeeded;
    } SET_INFORMATION;
    struct _METHOD {
      NDIS_OID Oid;
      // Input and output of a method request share this buffer, each with its own length, so
      // consume the input before writing the result.
      PVOID InformationBuffer;
      ULONG InputBufferLength;
      ULONG OutputBufferLength;
      ULONG MethodId;
      UINT BytesWritten;
      UINT BytesRead;
      UINT BytesNeeded;
    } METHOD_INFORMATION;
  } DATA;
} NDIS_OID_REQUEST, *PNDIS_OID_REQUEST;

typedef NDIS_STATUS(NTAPI* SET_OPTIONS_HANDLER)(NDIS_HANDLE NdisDriverHandle, NDIS_HANDLE DriverContext);
// MiniportDriverContext is the pointer given to NdisMRegisterMiniportDriver. On failure the
// handler must undo its own allocations, because the halt handler is not called for an adapter
// that failed to initialize.
typedef NDIS_STATUS(NTAPI* MINIPORT_INITIALIZE_HANDLER)(NDIS_HANDLE NdisMiniportHandle,
                                                        NDIS_HANDLE MiniportDriverContext,
                                                        PNDIS_MINIPORT_INIT_PARAMETERS InitParameters);
typedef VOID(NTAPI* MINIPORT_HALT_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_HALT_ACTION HaltAction);
typedef VOID(NTAPI* MINIPORT_UNLOAD_HANDLER)(PDRIVER_OBJECT DriverObject);
// Pausing is finished once outstanding sends are completed and indicated receive lists have been
// returned. Until a restart the driver must indicate no more receives.
typedef NDIS_STATUS(NTAPI* MINIPORT_PAUSE_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                                   PNDIS_MINIPORT_PAUSE_PARAMETERS PauseParameters);
typedef NDIS_STATUS(NTAPI* MINIPORT_RESTART_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                                     PNDIS_MINIPORT_RESTART_PARAMETERS RestartParameters);
typedef NDIS_STATUS(NTAPI* MINIPORT_OID_REQUEST_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                                         PNDIS_OID_REQUEST OidRequest);
// NetBufferList may be a whole chain. The driver owns it until it gives each list back through
// NdisMSendNetBufferListsComplete, also when it rejects the send, as the handler has no return
// value to report that.
typedef VOID(NTAPI* MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                                            PNET_BUFFER_LIST NetBufferList, NDIS_PORT_NUMBER PortNumber,
                                                            ULONG SendFlags);
// Gives back lists the driver indicated without NDIS_RECEIVE_FLAGS_RESOURCES. They come as a chain
// that need not match the grouping or order in which they were indicated.
typedef VOID(NTAPI* MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                                              PNET_BUFFER_LIST NetBufferLists, ULONG ReturnFlags);
typedef VOID(NTAPI* MINIPORT_CANCEL_SEND_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PVOID CancelId);
// Called periodically; returning TRUE makes NDIS reset the adapter, so report only a real stall.
typedef BOOLEAN(NTAPI* MINIPORT_CHECK_FOR_HANG_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef NDIS_STATUS(NTAPI* MINIPORT_RESET_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PBOOLEAN AddressingReset);
typedef VOID(NTAPI* MINIPORT_DEVICE_PNP_EVENT_NOTIFY_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                                              PNET_DEVICE_PNP_EVENT NetDevicePnPEvent);
// May run during a system crash at a high IRQL, so on NdisShutdownBugCheck it must not wait, take
// locks or allocate.
typedef VOID(NTAPI* MINIPORT_SHUTDOWN_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_SHUTDOWN_ACTION ShutdownAction);
typedef VOID(NTAPI* MINIPORT_CANCEL_OID_REQUEST_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId);

typedef struct _NDIS_MINIPORT_DRIVER_CHARACTERISTICS {
  NDIS_OBJECT_HEADER Header;
  UCHAR MajorNdisVersion;
  UCHAR MinorNdisVersion;
  UCHAR MajorDriverVersion;
  UCHAR MinorDriverVersion;
  ULONG Flags;
  SET_OPTIONS_HANDLER SetOptionsHandler;
  MINIPORT_INITIALIZE_HANDLER InitializeHandlerEx;
  MINIPORT_HALT_HANDLER HaltHandlerEx;
  MINIPORT_UNLOAD_HANDLER UnloadHandler;
  MINIPORT_PAUSE_HANDLER PauseHandler;
  MINIPORT_RESTART_HANDLER RestartHandler;
  MINIPORT_OID_REQUEST_HANDLER OidRequestHandler;
  MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER SendNetBufferListsHandler;
  MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER ReturnNetBufferListsHandler;
  MINIPORT_CANCEL_SEND_HANDLER CancelSendHandler;
  MINIPORT_CHECK_FOR_HANG_HANDLER CheckForHangHandlerEx;
  MINIPORT_RESET_HANDLER ResetHandlerEx;
  MINIPORT_DEVICE_PNP_EVENT_NOTIFY_HANDLER DevicePnPEventNotifyHandler;
  MINIPORT_SHUTDOWN_HANDLER ShutdownHandlerEx;
  MINIPORT_CANCEL_OID_REQUEST_HANDLER CancelOidRequestHandler;
} NDIS_MINIPORT_DRIVER_CHARACTERISTICS, *PNDIS_MINIPORT_DRIVER_CHARACTERISTICS;

NDIS_STATUS NTAPI NdisMRegisterMiniportDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                              NDIS_HANDLE MiniportDriverContext,
                                              PNDIS_MINIPORT_DRIVER_CHARACTERISTICS MiniportDriverCharacteristics,
                                              PNDIS_HANDLE NdisMiniportDriverHandle);
VOID NTAPI NdisMDeregisterMiniportDriver(NDIS_HANDLE NdisMiniportDriverHandle);

// ---------------------------------------------------------------- adapter attributes
#define NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1 1
#define NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1 1
#define NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM 0x00000002
#define NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK 0x00000004
typedef enum _NDIS_INTERFACE_TYPE { NdisInterfaceInternal = 0 } NDIS_INTERFACE_TYPE;
typedef enum _NDIS_MEDIUM { NdisMedium802_3 = 0 } NDIS_MEDIUM;
// Just one member of the system's enumeration is listed, so its number is spelled out; without the
// = 14 the compiler would assign 0.
typedef enum _NDIS_PHYSICAL_MEDIUM { NdisPhysicalMedium802_3 = 14 } NDIS_PHYSICAL_MEDIUM;
typedef enum _NDIS_MEDIA_CONNECT_STATE {
  MediaConnectStateUnknown,
  MediaConnectStateConnected,
  MediaConnectStateDisconnected
} NDIS_MEDIA_CONNECT_STATE;
typedef enum _NDIS_MEDIA_DUPLEX_STATE {
  MediaDuplexStateUnknown,
  MediaDuplexStateHalf,
  MediaDuplexStateFull
} NDIS_MEDIA_DUPLEX_STATE;
typedef enum _NDIS_SUPPORTED_PAUSE_FUNCTIONS { NdisPauseFunctionsUnsupported } NDIS_SUPPORTED_PAUSE_FUNCTIONS;
typedef enum _NET_IF_ACCESS_TYPE { NET_IF_ACCESS_BROADCAST = 2 } NET_IF_ACCESS_TYPE;
typedef enum _NET_IF_DIRECTION_TYPE { NET_IF_DIRECTION_SENDRECEIVE = 0 } NET_IF_DIRECTION_TYPE;
typedef enum _NET_IF_CONNECTION_TYPE { NET_IF_CONNECTION_DEDICATED = 1 } NET_IF_CONNECTION_TYPE;
#define IF_TYPE_ETHERNET_CSMACD 6
#define NDIS_LINK_STATE_DUPLEX_AUTO_NEGOTIATED 0x00000004

#define NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA 0x00000001
#define NDIS_MAC_OPTION_TRANSFERS_NOT_PEND 0x00000004
#define NDIS_MAC_OPTION_NO_LOOPBACK 0x00000008
#define NDIS_MAC_OPTION_8021P_PRIORITY 0x00000040
#define NDIS_MAC_OPTION_8021Q_VLAN 0x00000200

// Single bits, combined into a filter mask: directed, multicast and broadcast together are 0x0B. A
// filter of 0 means no frames are to be indicated.
#define NDIS_PACKET_TYPE_DIRECTED 0x00000001
#define NDIS_PACKET_TYPE_MULTICAST 0x00000002
#define NDIS_PACKET_TYPE_ALL_MULTICAST 0x00000004
#define NDIS_PACKET_TYPE_BROADCAST 0x00000008
#define NDIS_PACKET_TYPE_PROMISCUOUS 0x00000020

#define NDIS_MAX_PHYS_ADDRESS_LENGTH 32

typedef struct _NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES {
  NDIS_OBJECT_HEADER Header;
  // NDIS passes this pointer back as MiniportAdapterContext in the adapter's handlers, so the
  // memory must last until the adapter has been halted.
  NDIS_HANDLE MiniportAdapterContext;
  ULONG AttributeFlags;
  UINT CheckForHangTimeInSeconds;
  NDIS_INTERFACE_TYPE InterfaceType;
} NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;

typedef struct _NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES {
  NDIS_OBJECT_HEADER Header;
  ULONG Flags;
  NDIS_MEDIUM MediaType;
  NDIS_PHYSICAL_MEDIUM PhysicalMediumType;
  // Largest payload without the link header: 1500 for standard Ethernet, whose full frame is 1514
  // bytes.
  ULONG MtuSize;
  // Link speeds are in bits per second, so 1 Gbit/s is 1000000000, which is near the limit of a
  // 32-bit value and explains the 64-bit fields.
  ULONG64 MaxXmitLinkSpeed;
  ULONG64 XmitLinkSpeed;
  ULONG64 MaxRcvLinkSpeed;
  ULONG64 RcvLinkSpeed;
  NDIS_MEDIA_CONNECT_STATE MediaConnectState;
  NDIS_MEDIA_DUPLEX_STATE MediaDuplexState;
  ULONG LookaheadSize;
  PVOID PowerManagementCapabilities;
  ULONG MacOptions;
  ULONG SupportedPacketFilters;
  ULONG MaxMulticastListSize;
  // Number of valid bytes at the front of both address arrays. It is 6 for Ethernet, and the rest
  // of the 32 bytes is padding.
  USHORT MacAddressLength;
  UCHAR PermanentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
  UCHAR CurrentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
  PVOID RecvScaleCapabilities;
  NET_IF_ACCESS_TYPE AccessType;
  NET_IF_DIRECTION_TYPE DirectionType;
  NET_IF_CONNECTION_TYPE ConnectionType;
  USHORT IfType;
  BOOLEAN IfConnectorPresent;
  ULONG SupportedStatistics;
  ULONG SupportedPauseFunctions;
  ULONG DataBackFillSize;
  ULONG ContextBackFillSize;
  PNDIS_OID SupportedOidList;
  // Counts bytes, not entries: a list of 10 OIDs has length 40.
  ULONG SupportedOidListLength;
  ULONG AutoNegotiationFlags;
} NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;

// Both members start with the object header, so Header.Type tells NDIS which one is filled in.
// During initialization the registration attributes go first, then the general ones in a separate
// call.
typedef union _NDIS_MINIPORT_ADAPTER_ATTRIBUTES {
  NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES RegistrationAttributes;
  NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES GeneralAttributes;
} NDIS_MINIPORT_ADAPTER_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_ATTRIBUTES;

NDIS_STATUS NTAPI NdisMSetMiniportAttributes(NDIS_HANDLE NdisMiniportHandle,
                                             PNDIS_MINIPORT_ADAPTER_ATTRIBUTES MiniportAttributes);

// ---------------------------------------------------------------- configuration
typedef enum _NDIS_PARAMETER_TYPE {
  NdisParameterInteger,
  NdisParameterHexInteger,
  NdisParameterString,
  NdisParameterMultiString,
  NdisParameterBinary
} NDIS_PARAMETER_TYPE;
typedef struct {
  USHORT Length;
  PVOID Buffer;
} BINARY_DATA;
typedef struct _NDIS_CONFIGURATION_PARAMETER {
  NDIS_PARAMETER_TYPE ParameterType;
  // ParameterType selects the member. Both integer kinds use IntegerData, and a string arrives as
  // a counted string whose length is in bytes.
  union {
    ULONG IntegerData;
    NDIS_STRING StringData;
    BINARY_DATA BinaryData;
  } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;
#define NDIS_CONFIGURATION_OBJECT_REVISION_1 1
typedef struct _NDIS_CONFIGURATION_OBJECT {
  NDIS_OBJECT_HEADER Header;
  NDIS_HANDLE NdisHandle;
  ULONG Flags;
} NDIS_CONFIGURATION_OBJECT, *PNDIS_CONFIGURATION_OBJECT;
NDIS_STATUS NTAPI NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT ConfigObject, PNDIS_HANDLE ConfigurationHandle);
// Reports through Status, so test that before following ParameterValue. The value belongs to the
// open configuration; copy strings and binary data before NdisCloseConfiguration.
VOID NTAPI NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                                 NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                                 NDIS_PARAMETER_TYPE ParameterType);
VOID NTAPI NdisWriteConfiguration(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                                  PNDIS_CONFIGURATION_PARAMETER ParameterValue);
// Yields a pointer into the configuration's memory, not a copy. Check the status and that the
// length is 6 before taking it as an Ethernet address, and copy it before closing.
VOID NTAPI NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress, PUINT NetworkAddressLength,
                                  NDIS_HANDLE ConfigurationHandle);
// Ends the life of the values read through this handle. Each successful open needs one close, on
// error paths too.
VOID NTAPI NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle);

// ---------------------------------------------------------------- indications
VOID NTAPI NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                           ULONG SendCompleteFlags);
// NumberOfNetBufferLists must equal the number of lists linked through Next. The stack may send,
// or return these lists, before this call comes back, so do not hold a lock that those handlers
// take.
VOID NTAPI NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                              NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists,
                                              ULONG ReceiveFlags);

#define NDIS_STATUS_INDICATION_REVISION_1 1
typedef struct _NDIS_STATUS_INDICATION {
  NDIS_OBJECT_HEADER Header;
  NDIS_HANDLE SourceHandle;
  NDIS_PORT_NUMBER PortNumber;
  NDIS_STATUS StatusCode;
  ULONG Flags;
  NDIS_HANDLE DestinationHandle;
  PVOID RequestId;
  // Payload whose type depends on StatusCode, with its size in StatusBufferSize. For
  // NDIS_STATUS_LINK_STATE it points to an NDIS_LINK_STATE.
  PVOID StatusBuffer;
  ULONG StatusBufferSize;
  GUID Guid;
  PVOID NdisReserved[4];
} NDIS_STATUS_INDICATION, *PNDIS_STATUS_INDICATION;
VOID NTAPI NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle, PNDIS_STATUS_INDICATION StatusIndication);

#define NDIS_LINK_STATE_REVISION_1 1
typedef struct _NDIS_LINK_STATE {
  NDIS_OBJECT_HEADER Header;
  NDIS_MEDIA_CONNECT_STATE MediaConnectState;
  NDIS_MEDIA_DUPLEX_STATE MediaDuplexState;
  ULONG64 XmitLinkSpeed;
  ULONG64 RcvLinkSpeed;
  NDIS_SUPPORTED_PAUSE_FUNCTIONS PauseFunctions;
  ULONG AutoNegotiationFlags;
} NDIS_LINK_STATE, *PNDIS_LINK_STATE;

// ---------------------------------------------------------------- OIDs answered or set
#define OID_GEN_SUPPORTED_LIST 0x00010101
#define OID_GEN_HARDWARE_STATUS 0x00010102
#define OID_GEN_MEDIA_SUPPORTED 0x00010103
#define OID_GEN_MEDIA_IN_USE 0x00010104
#define OID_GEN_TRANSMIT_BUFFER_SPACE 0x00010108
#define OID_GEN_RECEIVE_BUFFER_SPACE 0x00010109
#define OID_GEN_TRANSMIT_BLOCK_SIZE 0x0001010A
#define OID_GEN_RECEIVE_BLOCK_SIZE 0x0001010B
#define OID_GEN_VENDOR_ID 0x0001010C
#define OID_GEN_VENDOR_DESCRIPTION 0x0001010D
#define OID_GEN_CURRENT_PACKET_FILTER 0x0001010E
#define OID_GEN_CURRENT_LOOKAHEAD 0x0001010F
// The answer has the major version in the high byte and the minor in the low byte, so NDIS 6.0 is
// 0x0600.
#define OID_GEN_DRIVER_VERSION 0x00010110
// Unlike an MTU this counts the link header as well: 1500 + 14 = 1514 for standard Ethernet.
#define OID_GEN_MAXIMUM_TOTAL_SIZE 0x00010111
#define OID_GEN_MEDIA_CONNECT_STATUS 0x00010114
#define OID_GEN_MAXIMUM_SEND_PACKETS 0x00010115
#define OID_GEN_VENDOR_DRIVER_VERSION 0x00010116
#define OID_GEN_LINK_PARAMETERS 0x00010208
#define OID_GEN_INTERRUPT_MODERATION 0x00010209
#define OID_GEN_VLAN_ID 0x0001021C
#define OID_GEN_XMIT_OK 0x00020101
#define OID_GEN_RCV_OK 0x00020102
#define OID_GEN_XMIT_ERROR 0x00020103
#define OID_GEN_RCV_ERROR 0x00020104
#define OID_GEN_RCV_NO_BUFFER 0x00020105
#define OID_GEN_STATISTICS 0x00020106
#define OID_GEN_FRIENDLY_NAME 0x00020116
#define OID_GEN_TRANSMIT_QUEUE_LENGTH 0x0002020F
#define OID_802_3_PERMANENT_ADDRESS 0x01010101
#define OID_802_3_CURRENT_ADDRESS 0x01010102
// The buffer is an array of 6-byte addresses, so its length must be a multiple of 6: 18 bytes are
// three addresses. A set replaces the former list, and length 0 empties it.
#define OID_802_3_MULTICAST_LIST 0x01010103
#define OID_802_3_MAXIMUM_LIST_SIZE 0x01010104
#define OID_802_3_RCV_ERROR_ALIGNMENT 0x01020101
#define OID_802_3_XMIT_ONE_COLLISION 0x01020102
#define OID_802_3_XMIT_MORE_COLLISIONS 0x01020103
#define OID_802_3_XMIT_DEFERRED 0x01020201
#define OID_802_3_XMIT_MAX_COLLISIONS 0x01020202
#define OID_802_3_RCV_OVERRUN 0x01020203
#define OID_802_3_XMIT_UNDERRUN 0x01020204
#define OID_802_3_XMIT_HEARTBEAT_FAILURE 0x01020205
#define OID_802_3_XMIT_TIMES_CRS_LOST 0x01020206
#define OID_802_3_XMIT_LATE_COLLISIONS 0x01020207
#define OID_PNP_CAPABILITIES 0xFD010100
#define OID_PNP_SET_POWER 0xFD010101
#define OID_PNP_QUERY_POWER 0xFD010102

typedef enum _NDIS_HARDWARE_STATUS { NdisHardwareStatusReady } NDIS_HARDWARE_STATUS;
typedef enum _NDIS_DEVICE_POWER_STATE {
  // Takes the value 0, so D0 is 1 and D3 is 4. Using the digit in the name as the number would be
  // off by one.
  NdisDeviceStateUnspecified,
  NdisDeviceStateD0,
  NdisDeviceStateD1,
  NdisDeviceStateD2,
  NdisDeviceStateD3
} NDIS_DEVICE_POWER_STATE;

#define NDIS_INTERRUPT_MODERATION_PARAMETERS_REVISION_1 1
typedef enum _NDIS_INTERRUPT_MODERATION {
  NdisInterruptModerationUnknown,
  NdisInterruptModerationNotSupported,
  NdisInterruptModerationEnabled,
  NdisInterruptModerationDisabled
} NDIS_INTERRUPT_MODERATION;
typedef struct _NDIS_INTERRUPT_MODERATION_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  ULONG Flags;
  NDIS_INTERRUPT_MODERATION InterruptModeration;
} NDIS_INTERRUPT_MODERATION_PARAMETERS;

#define NDIS_STATISTICS_INFO_REVISION_1 1
typedef struct _NDIS_STATISTICS_INFO {
  NDIS_OBJECT_HEADER Header;
  // Bit mask of the counters that hold real values; a counter whose bit is clear is to be ignored.
  // With the 4-byte header this fills 8 bytes, so the 64-bit counters start aligned without
  // padding.
  ULONG SupportedStatistics;
  ULONG64 ifInDiscards;
  ULONG64 ifInErrors;
  ULONG64 ifHCInOctets;
  ULONG64 ifHCInUcastPkts;
  ULONG64 ifHCInMulticastPkts;
  ULONG64 ifHCInBroadcastPkts;
  ULONG64 ifHCOutOctets;
  ULONG64 ifHCOutUcastPkts;
  ULONG64 ifHCOutMulticastPkts;
  ULONG64 ifHCOutBroadcastPkts;
  ULONG64 ifOutErrors;
  ULONG64 ifOutDiscards;
  ULONG64 ifHCInUcastOctets;
  ULONG64 ifHCInMulticastOctets;
  ULONG64 ifHCInBroadcastOctets;
  ULONG64 ifHCOutUcastOctets;
  ULONG64 ifHCOutMulticastOctets;
  ULONG64 ifHCOutBroadcastOctets;
} NDIS_STATISTICS_INFO;

#ifdef __cplusplus
}  // extern "C"
#endif
