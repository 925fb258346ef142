// OID requests: the supported OID list, the query table and the set table.
// Every request completes at once. A query answer that does not fit gets
// NDIS_STATUS_BUFFER_TOO_SHORT with the bytes needed; the adapter counts
// nothing, so every counter is 0. NDIS serialises OID requests per adapter;
// the only shared state touched is the adapter list (under the frame lock).
#include "zreth.h"

namespace zr::zreth {

// Passed to NDIS in the general attributes. The list only advertises: the switches in
// QueryInformation and SetInformation decide what is answered, so a new OID needs an entry here
// and a case there. The size is fixed at 41, and a removed entry without a smaller size would
// leave a zero OID at the end.
NDIS_OID g_supported_oids[41] = {
    OID_GEN_MEDIA_CONNECT_STATUS,
    OID_GEN_HARDWARE_STATUS,
    OID_GEN_TRANSMIT_BUFFER_SPACE,
    OID_GEN_RECEIVE_BUFFER_SPACE,
    OID_GEN_TRANSMIT_BLOCK_SIZE,
    OID_GEN_RECEIVE_BLOCK_SIZE,
    OID_GEN_FRIENDLY_NAME,
    OID_GEN_VENDOR_ID,
    OID_GEN_VENDOR_DESCRIPTION,
    OID_GEN_VENDOR_DRIVER_VERSION,
    OID_GEN_CURRENT_PACKET_FILTER,
    OID_GEN_CURRENT_LOOKAHEAD,
    OID_GEN_DRIVER_VERSION,
    OID_GEN_MAXIMUM_TOTAL_SIZE,
    OID_GEN_XMIT_OK,
    OID_GEN_RCV_OK,
    OID_GEN_STATISTICS,
    OID_GEN_TRANSMIT_QUEUE_LENGTH,
    OID_GEN_LINK_PARAMETERS,
    OID_GEN_INTERRUPT_MODERATION,
    OID_GEN_MEDIA_SUPPORTED,
    OID_GEN_MEDIA_IN_USE,
    OID_GEN_MAXIMUM_SEND_PACKETS,
    OID_GEN_XMIT_ERROR,
    OID_GEN_RCV_ERROR,
    OID_GEN_RCV_NO_BUFFER,
    OID_802_3_PERMANENT_ADDRESS,
    OID_802_3_CURRENT_ADDRESS,
    OID_802_3_MULTICAST_LIST,
    OID_802_3_MAXIMUM_LIST_SIZE,
    OID_802_3_RCV_ERROR_ALIGNMENT,
    OID_802_3_XMIT_ONE_COLLISION,
    OID_802_3_XMIT_MORE_COLLISIONS,
    OID_802_3_XMIT_DEFERRED,
    OID_802_3_XMIT_MAX_COLLISIONS,
    OID_802_3_RCV_OVERRUN,
    OID_802_3_XMIT_UNDERRUN,
    OID_802_3_XMIT_HEARTBEAT_FAILURE,
    OID_802_3_XMIT_TIMES_CRS_LOST,
    OID_802_3_XMIT_LATE_COLLISIONS,
    OID_PNP_CAPABILITIES,
};

namespace {

const char kVendorDescription[] = "Quorveltana";
const char kFriendlyName[] = "Zorvane Network Adapter";
// Directed 0x01, multicast 0x02, all-multicast 0x04, broadcast 0x08 and promiscuous 0x20, the same
// set that MiniportInitializeEx reports.
constexpr ULONG kSupportedFilters = 0x2F;
// Must stay equal to the SupportedStatistics value in the general attributes.
constexpr ULONG kSupportedStatistics = 0x003F87FF;

// Each case picks an answer by pointing data at it and setting length; the shared tail then checks
// the buffer and copies. The locals outlive the switch, so data may point at them.
NDIS_STATUS QueryInformation(ADAPTER* adapter, NDIS_OID_REQUEST* request) {
  auto& q = request->DATA.QUERY_INFORMATION;
  ULONG value32 = 0;
  ULONG64 value64 = 0;
  USHORT value16 = 0;
  NDIS_INTERRUPT_MODERATION_PARAMETERS moderation;
  NDIS_STATISTICS_INFO statistics;
  // The default answer is the 4-byte value32, so a case with a ULONG result only has to assign it.
  const void* data = &value32;
  ULONG length = 4;
  q.BytesWritten = 0;
  q.BytesNeeded = 0;

  switch (q.Oid) {
    case OID_GEN_HARDWARE_STATUS:
      value32 = NdisHardwareStatusReady;
      break;
    case OID_GEN_MEDIA_SUPPORTED:
    case OID_GEN_MEDIA_IN_USE:
      value32 = NdisMedium802_3;
      break;
    case OID_GEN_TRANSMIT_BUFFER_SPACE:
    case OID_GEN_RECEIVE_BUFFER_SPACE:
    case OID_GEN_XMIT_ERROR:
    case OID_GEN_RCV_ERROR:
    case OID_GEN_RCV_NO_BUFFER:
    case OID_GEN_TRANSMIT_QUEUE_LENGTH:
    case OID_GEN_VLAN_ID:
    case OID_802_3_RCV_ERROR_ALIGNMENT:
    case OID_802_3_XMIT_ONE_COLLISION:
    case OID_802_3_XMIT_MORE_COLLISIONS:
    case OID_802_3_XMIT_DEFERRED:
    case OID_802_3_XMIT_MAX_COLLISIONS:
    case OID_802_3_RCV_OVERRUN:
    case OID_802_3_XMIT_UNDERRUN:
    case OID_802_3_XMIT_HEARTBEAT_FAILURE:
    case OID_802_3_XMIT_TIMES_CRS_LOST:
    case OID_802_3_XMIT_LATE_COLLISIONS:
      value32 = 0;
      break;
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
    case OID_GEN_RECEIVE_BLOCK_SIZE:
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
      value32 = kMaxFrameLength;
      break;
    case OID_GEN_VENDOR_ID:
      value32 = 0x00FFFFFF;
      break;
    case OID_GEN_VENDOR_DESCRIPTION:
      data = kVendorDescription;
      // sizeof counts the terminating zero, so the 11 letters are returned as 12 bytes.
      length = sizeof kVendorDescription;
      break;
    case OID_GEN_DRIVER_VERSION:
      // Major version in the high byte and minor in the low one, so this reads as 6.0. The answer
      // is 2 bytes long, hence the separate USHORT.
      value16 = 0x0600;
      data = &value16;
      length = 2;
      break;
    case OID_GEN_MEDIA_CONNECT_STATUS:
      value32 = (ReadNoFence(&adapter->Flags) & kFlagMediaDisconnected) ? MediaConnectStateDisconnected
                                                                        : MediaConnectStateConnected;
      break;
    case OID_GEN_MAXIMUM_SEND_PACKETS:
      value32 = 256;
      break;
    case OID_GEN_VENDOR_DRIVER_VERSION:
      // Major version in the upper 16 bits and minor in the lower, so 1.7. It has to follow
      // MajorDriverVersion and MinorDriverVersion in DriverEntry.
      value32 = 0x00010007;
      break;
    case OID_GEN_INTERRUPT_MODERATION:
      NdisZeroMemory(&moderation, sizeof moderation);
      moderation.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
      moderation.Header.Revision = NDIS_INTERRUPT_MODERATION_PARAMETERS_REVISION_1;
      moderation.Header.Size = sizeof moderation;
      moderation.InterruptModeration = NdisInterruptModerationNotSupported;
      data = &moderation;
      length = sizeof moderation;
      break;
    case OID_GEN_XMIT_OK:
    case OID_GEN_RCV_OK:
      // 64-bit counters, or 32-bit ones for a caller that offers less than 8 bytes.
      data = &value64;
      // A buffer of 8 bytes or more gets 8 and one of 4 to 7 gets 4. An empty buffer selects 8, so
      // a caller probing for the size is told 8, while one of 1 to 3 bytes fails below with 4
      // needed.
      length = (q.InformationBufferLength >= 1 && q.InformationBufferLength < 8) ? 4 : 8;
      break;
    case OID_GEN_STATISTICS:
      // Checked here and not in the shared tail, so a short buffer gets NDIS_STATUS_INVALID_LENGTH
      // with the full size needed. The counters themselves stay 0 from the zeroing below.
      if (q.InformationBufferLength < sizeof statistics) {
        q.BytesNeeded = sizeof statistics;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      NdisZeroMemory(&statistics, sizeof statistics);
      statistics.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
      statistics.Header.Revision = NDIS_STATISTICS_INFO_REVISION_1;
      statistics.Header.Size = sizeof statistics;
      statistics.SupportedStatistics = kSupportedStatistics;
      data = &statistics;
      length = sizeof statistics;
      break;
    case OID_GEN_FRIENDLY_NAME:
      data = kFriendlyName;
      length = sizeof kFriendlyName;
      break;
    case OID_802_3_PERMANENT_ADDRESS:
      data = adapter->PermanentMac;
      length = 6;
      break;
    case OID_802_3_CURRENT_ADDRESS:
      data = adapter->CurrentMac;
      length = 6;
      break;
    case OID_802_3_MAXIMUM_LIST_SIZE:
      value32 = kMulticastMax;
      break;
    case OID_PNP_QUERY_POWER:
      q.BytesWritten = 4;  // nothing to write: any power state is fine
      return NDIS_STATUS_SUCCESS;
    default:
      return NDIS_STATUS_NOT_SUPPORTED;
  }
  // Nothing is copied unless the whole answer fits, and BytesWritten is still 0 on this return.
  if (length > q.InformationBufferLength) {
    q.BytesNeeded = length;
    return NDIS_STATUS_BUFFER_TOO_SHORT;
  }
  NdisMoveMemory(q.InformationBuffer, data, length);
  q.BytesWritten = length;
  return NDIS_STATUS_SUCCESS;
}

// Puts the value together from single bytes, lowest first, so the request buffer needs no
// alignment: 0B 00 00 00 gives 0x0B. It reads 4 bytes without a check, so callers test the length
// beforehand.
ULONG ReadUlong(const void* buffer) {
  const UCHAR* p = (const UCHAR*)buffer;
  return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

// Each case checks length and value before it changes the adapter, so a refused request leaves the
// old setting in place. BytesRead is set only on success.
NDIS_STATUS SetInformation(ADAPTER* adapter, NDIS_OID_REQUEST* request) {
  auto& s = request->DATA.SET_INFORMATION;
  s.BytesRead = 0;
  s.BytesNeeded = 0;
  switch (s.Oid) {
    case OID_GEN_CURRENT_PACKET_FILTER: {
      if (s.InformationBufferLength != 4) {
        s.BytesNeeded = 4;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      ULONG filter = ReadUlong(s.InformationBuffer);
      // One unsupported bit refuses the whole filter: 0x0B is accepted, while 0x1B fails because
      // of 0x10. A filter of 0 is accepted.
      if (filter & ~kSupportedFilters) return NDIS_STATUS_NOT_SUPPORTED;
      adapter->PacketFilter = filter;
      s.BytesRead = 4;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_GEN_CURRENT_LOOKAHEAD:
      if (s.InformationBufferLength != 4) {
        s.BytesNeeded = 4;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      adapter->Lookahead = ReadUlong(s.InformationBuffer);
      s.BytesRead = 4;
      return NDIS_STATUS_SUCCESS;
    case OID_802_3_MULTICAST_LIST:
      // Addresses are 6 bytes each: 18 bytes make 3 entries, while 20 leave a remainder of 2 and
      // are refused. The size check that follows keeps the copy inside the Multicast array.
      if (s.InformationBufferLength % 6 != 0) {
        s.BytesNeeded = 6;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      if (s.InformationBufferLength > sizeof adapter->Multicast) {
        s.BytesNeeded = sizeof adapter->Multicast;
        return NDIS_STATUS_MULTICAST_FULL;
      }
      // An empty list is a valid request that clears the set. The copy is skipped because there
      // may be no buffer, and the count of 0 below makes the old entries meaningless.
      if (s.InformationBufferLength != 0) {
        NdisMoveMemory(adapter->Multicast, s.InformationBuffer, s.InformationBufferLength);
      }
      adapter->MulticastCount = s.InformationBufferLength / 6;
      s.BytesRead = s.InformationBufferLength;
      return NDIS_STATUS_SUCCESS;
    case OID_PNP_SET_POWER: {
      // Unlike the filter and lookahead cases, a longer buffer is accepted here; only its first 4
      // bytes are used.
      if (s.InformationBufferLength < 4) {
        s.BytesNeeded = 4;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      ULONG state = ReadUlong(s.InformationBuffer);
      // The valid states run from D0 to D3 without gaps, so two comparisons are enough. The
      // unspecified state lies below D0 and is refused.
      if (state < NdisDeviceStateD0 || state > NdisDeviceStateD3) return NDIS_STATUS_INVALID_DATA;
      adapter->PowerState = state;
      s.BytesRead = 4;
      if (state == NdisDeviceStateD0) {
        // The low-power bit is cleared before the insertion, so code that finds the newly listed
        // adapter under the frame lock sees it powered up.
        InterlockedAnd(&adapter->Flags, ~kFlagLowPower);
        // Back on the list for the control device, unless NDIS has it paused
        // (its restart puts it back then).
        LOCK_STATE lock;
        LockFrames(&lock);
        // Tested under the frame lock, in the same hold as the insertion. A paused, pausing or
        // halting adapter must stay off the list, or the control device could find one that is
        // being stopped or freed.
        if ((ReadNoFence(&adapter->Flags) & (kFlagPaused | kFlagPausing | kFlagHalting)) == 0) {
          InsertAdapterInList(adapter);
        }
        UnlockFrames(&lock);
      } else {
        // Only the flag changes; the adapter is not taken off the list here.
        InterlockedOr(&adapter->Flags, kFlagLowPower);
      }
      return NDIS_STATUS_SUCCESS;
    }
    default:
      return NDIS_STATUS_NOT_SUPPORTED;
  }
}

}  // namespace

// Both query types share one table and the QUERY_INFORMATION part of the request. The result is
// returned directly and is never pending, which is why MiniportCancelOidRequest has nothing to do.
// Other request types, such as methods, are refused.
NDIS_STATUS NTAPI MiniportOidRequest(NDIS_HANDLE context, PNDIS_OID_REQUEST request) {
  ADAPTER* adapter = (ADAPTER*)context;
  switch (request->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
      return QueryInformation(adapter, request);
    case NdisRequestSetInformation:
      return SetInformation(adapter, request);
    default:
      return NDIS_STATUS_NOT_SUPPORTED;
  }
}

}  // namespace zr::zreth
