// The layer's verifier catches the faults it is there to catch: a small
// misbehaving miniport, one fault per case, must leave exactly the expected
// finding (so "no violation" in the zreth tests means something).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kernel.h"

namespace zr::ndis {
namespace {

// Each value selects one misbehaving branch in Dispatch, Initialize or Send. The places a fault
// does not concern take their default path and behave properly, so a case breaks one rule at a
// time.
enum class Fault {
  kNone,
  kCompleteTwice,
  kInformationPastOutput,
  kNeitherCompletedNorPending,
  kIndicateWhilePaused,
  kCompleteSendUnderLock,
  kCompleteSendWrongFlag,
  kSendNeverCompleted,
  kLeakPool,
};

// Read by the callbacks when they run, so the test sets it before LoadDriver: kLeakPool already
// acts in Initialize.
Fault g_fault = Fault::kNone;
NDIS_HANDLE g_driver = nullptr;
NDIS_HANDLE g_device = nullptr;
NDIS_HANDLE g_miniport = nullptr;
NDIS_RW_LOCK g_lock;
// The block allocated for kLeakPool. It outlives the unload on purpose, and the test frees it once
// the finding has been read.
PVOID g_leak = nullptr;
PNET_BUFFER_LIST g_held = nullptr;
PDRIVER_DISPATCH g_major[IRP_MJ_MAXIMUM_FUNCTION + 1];
// Only its address matters: it serves as the adapter context, and every callback ignores the
// context it is given.
int g_adapter_context;

// Serves create, close and cleanup as well as device control. Only device control reaches the
// fault switch, so opening and closing the device succeed in every case.
NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
    IoCompleteRequest(irp, 0);
    return STATUS_SUCCESS;
  }
  switch (g_fault) {
    case Fault::kCompleteTwice:
      IoCompleteRequest(irp, 0);
      IoCompleteRequest(irp, 0);
      return STATUS_SUCCESS;
    case Fault::kInformationPastOutput:
      // One byte more than the caller offered: the test passes an output length of 16, so this
      // reports 17.
      irp->IoStatus.Information = stack->Parameters.DeviceIoControl.OutputBufferLength + 1;
      IoCompleteRequest(irp, 0);
      return STATUS_SUCCESS;
    case Fault::kNeitherCompletedNorPending:
      // The IRP is neither completed nor marked pending, so the returned status claims an end that
      // never happened.
      return STATUS_SUCCESS;
    case Fault::kIndicateWhilePaused: {
      // Indicates a bare list (the layer refuses it before looking inside).
      NET_BUFFER_LIST nbl{};
      nbl.SourceHandle = g_miniport;
      // With NDIS_RECEIVE_FLAGS_RESOURCES the miniport keeps ownership of the list, so a stack
      // object will do and Return has nothing to give back. The IRP is still completed below,
      // leaving the indication as the only fault.
      NdisMIndicateReceiveNetBufferLists(g_miniport, &nbl, 0, 1, NDIS_RECEIVE_FLAGS_RESOURCES);
      IoCompleteRequest(irp, 0);
      return STATUS_SUCCESS;
    }
    default:
      IoCompleteRequest(irp, 0);
      return STATUS_SUCCESS;
  }
}

// Saves the miniport handle that Send and Dispatch use later, then sets registration attributes
// before general ones and registers the control device that the test opens as VTEST.
NDIS_STATUS NTAPI Initialize(NDIS_HANDLE miniport, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS) {
  g_miniport = miniport;
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES a{};
  a.RegistrationAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, 1,
                                     sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)};
  a.RegistrationAttributes.MiniportAdapterContext = &g_adapter_context;
  NdisMSetMiniportAttributes(miniport, &a);
  // The attribute structure is a union, so it is cleared before reuse; otherwise registration
  // fields would be read as general attributes.
  a = {};
  a.GeneralAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, 1,
                                sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES)};
  NdisMSetMiniportAttributes(miniport, &a);
  static WCHAR name[] = u"\\Device\\VTEST";
  static WCHAR link[] = u"\\DosDevices\\VTEST";
  NDIS_STRING n = NDIS_STRING_CONST(name), l = NDIS_STRING_CONST(link);
  for (auto& f : g_major) f = nullptr;
  g_major[IRP_MJ_CREATE] = g_major[IRP_MJ_CLOSE] = g_major[IRP_MJ_CLEANUP] = g_major[IRP_MJ_DEVICE_CONTROL] = Dispatch;
  NDIS_DEVICE_OBJECT_ATTRIBUTES d{};
  d.Header = {NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES, 1, sizeof d};
  d.DeviceName = &n;
  d.SymbolicName = &l;
  d.MajorFunctions = g_major;
  PDEVICE_OBJECT object = nullptr;
  NdisRegisterDeviceEx(g_driver, &d, &object, &g_device);
  // Neither Halt nor Unload frees this block, so exactly one allocation is outstanding at unload,
  // the 1 in the expected finding.
  if (g_fault == Fault::kLeakPool) g_leak = NdisAllocateMemoryWithTagPriority(g_driver, 16, 0x4B41454C, 16);
  return NDIS_STATUS_SUCCESS;
}

// Undoes the device registration made in Initialize, while Unload undoes the driver registration
// made in Entry.
VOID NTAPI Halt(NDIS_HANDLE, NDIS_HALT_ACTION) { NdisDeregisterDeviceEx(g_device); }
VOID NTAPI Unload(PDRIVER_OBJECT) { NdisMDeregisterMiniportDriver(g_driver); }
NDIS_STATUS NTAPI Pause(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS NTAPI Restart(NDIS_HANDLE, PNDIS_MINIPORT_RESTART_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS NTAPI Oid(NDIS_HANDLE, PNDIS_OID_REQUEST) { return NDIS_STATUS_NOT_SUPPORTED; }
VOID NTAPI Send(NDIS_HANDLE, PNET_BUFFER_LIST nbl, NDIS_PORT_NUMBER, ULONG) {
  nbl->Status = NDIS_STATUS_SUCCESS;
  LOCK_STATE state;
  switch (g_fault) {
    case Fault::kCompleteSendUnderLock:
      // Taking the lock raises the IRQL to DISPATCH_LEVEL, so the completion flag below is correct
      // and the held lock is the only thing wrong.
      NdisAcquireReadWriteLock(&g_lock, TRUE, &state);
      NdisMSendNetBufferListsComplete(g_miniport, nbl, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
      NdisReleaseReadWriteLock(&g_lock, &state);
      break;
    case Fault::kCompleteSendWrongFlag:
      // The same flag without the lock: nothing here has raised the IRQL, so the flag is false.
      NdisMSendNetBufferListsComplete(g_miniport, nbl, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
      break;
    case Fault::kSendNeverCompleted:
      // The list is kept and never handed back, which shows only when the driver unloads.
      g_held = nbl;
      break;
    default:
      NdisMSendNetBufferListsComplete(g_miniport, nbl, 0);
  }
}
VOID NTAPI Return(NDIS_HANDLE, PNET_BUFFER_LIST, ULONG) {}
VOID NTAPI CancelSend(NDIS_HANDLE, PVOID) {}
VOID NTAPI PnP(NDIS_HANDLE, PNET_DEVICE_PNP_EVENT) {}
VOID NTAPI Shutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}
VOID NTAPI CancelOid(NDIS_HANDLE, PVOID) {}

// The lock is initialised before registration makes Send reachable. Registration fills g_driver,
// which Initialize and Unload depend on.
NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  NdisInitializeReadWriteLock(&g_lock);
  NDIS_MINIPORT_DRIVER_CHARACTERISTICS c{};
  c.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, 1, sizeof c};
  c.MajorNdisVersion = 6;
  c.InitializeHandlerEx = Initialize;
  c.HaltHandlerEx = Halt;
  c.UnloadHandler = Unload;
  c.PauseHandler = Pause;
  c.RestartHandler = Restart;
  c.OidRequestHandler = Oid;
  c.SendNetBufferListsHandler = Send;
  c.ReturnNetBufferListsHandler = Return;
  c.CancelSendHandler = CancelSend;
  c.DevicePnPEventNotifyHandler = PnP;
  c.ShutdownHandlerEx = Shutdown;
  c.CancelOidRequestHandler = CancelOid;
  return NdisMRegisterMiniportDriver(driver, path, nullptr, &c, &g_driver);
}

// Every case runs a whole driver life: load, add, restart, open, one request, one frame, close,
// unload. Findings are read after the unload because a leak or an uncompleted send is known only
// then.
TEST(Verifier, CatchesEachFault) {
  auto root = std::filesystem::temp_directory_path() / ("zr-ver-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  setenv("ZORVANE_ROOT", root.c_str(), 1);
  struct Case {
    Fault fault;
    const char* finding;  // part of the one expected violation text ("" none)
  } cases[] = {
      {Fault::kNone, ""},
      {Fault::kCompleteTwice, "IRP completed twice"},
      {Fault::kInformationPastOutput, "more information than its output buffer"},
      {Fault::kNeitherCompletedNorPending, "without completing or pending"},
      {Fault::kIndicateWhilePaused, "not running at full power"},
      {Fault::kCompleteSendUnderLock, "while holding a driver lock"},
      {Fault::kCompleteSendWrongFlag, "flag does not match the IRQL"},
      {Fault::kSendNeverCompleted, "never completed"},
      {Fault::kLeakPool, "leaked at unload: 1 x pool LEAK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finding);
    ClearViolations();
    g_fault = c.fault;
    AdapterId id = 0;
    ASSERT_EQ(LoadDriver(Entry), STATUS_SUCCESS);
    ASSERT_EQ(AddAdapter("0000", &id), NDIS_STATUS_SUCCESS);
    // An adapter that was added but not restarted is still paused, which is the state this fault
    // needs.
    if (c.fault != Fault::kIndicateWhilePaused) {
      ASSERT_EQ(RestartAdapter(id), NDIS_STATUS_SUCCESS);
    }
    std::shared_ptr<File> file;
    ASSERT_EQ(OpenDevice("VTEST", &file), STATUS_SUCCESS);
    // The request that triggers the faults in Dispatch. Its output length of 16 is what
    // kInformationPastOutput exceeds.
    DeviceIoControl(file, 0x220000, nullptr, 0, 16, [](NTSTATUS, const uint8_t*, size_t) {});
    SendFrame(id, Frame(60, 1));
    CloseFile(file);
    UnloadDriver();
    std::vector<std::string> found = Violations();
    if (*c.finding == 0) {
      EXPECT_TRUE(found.empty());
    } else {
      bool seen = false;
      // Looks for the expected text anywhere in any finding, so extra wording around it does not
      // matter. If nothing matches, the first finding is printed instead.
      for (const auto& v : found) seen = seen || v.find(c.finding) != std::string::npos;
      EXPECT_TRUE(seen) << (found.empty() ? "nothing found" : found[0]);
    }
    // Clean up what the fault left behind, for the next case.
    if (g_leak != nullptr) NdisFreeMemory(g_leak, 16, 0);
    g_leak = nullptr;
    g_held = nullptr;  // freed by the unload that reported it
  }
  ClearViolations();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  unsetenv("ZORVANE_ROOT");
}

}  // namespace
}  // namespace zr::ndis
