// The user-mode kernel: the emulated IRQL, time, pool memory counted by tag,
// MDLs, NDIS read-write locks, non-paged lookaside lists, net-buffer-list
// pools and the data-start moves of a net buffer, and the adapter
// configuration calls over the file-backed registry. Also the verifier's
// record (violations and live objects).
//
// Threads: every routine may be called from any thread. The IRQL and the
// count of driver locks held are per thread. The bookkeeping maps sit behind
// g_mu, which is never held while driver code runs (no routine here calls
// back into the driver except a lookaside's allocate and free routines, which
// run with no layer lock held).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "kernel.h"
#include "zr/os/clock.h"

namespace zr::ndis {

namespace {

// Not recursive. Code already holding it must not call Violation or CountObject, which lock it
// themselves and would deadlock.
std::mutex g_mu;
std::vector<std::string> g_violations;
// Objects by kind, such as "MDL" or "pool TENZ". A kind is present only while its count is not
// zero.
std::map<std::string, long> g_live;
std::unordered_map<void*, std::pair<ULONG, UINT>> g_pool;  // address -> tag, length
// Allocations still to be failed, per tag. An entry that has run down to 0 stays in the map and
// has no effect.
std::map<ULONG, int> g_fail_tag;
// Tick count set by a test; 0 means KeQueryTickCount reads the real clock.
std::atomic<uint64_t> g_ticks{0};

thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local int t_locks = 0;
// Ids start at 1, so 0 is free to mean "no owner" in RwLockImpl.
std::atomic<uint64_t> g_next_thread{1};
thread_local uint64_t t_thread = g_next_thread.fetch_add(1);

constexpr ULONG kLockReady = 0x4B434F4C;  // "LOCK"

// `owner` serves the recursion and ownership checks alone: a thread reads
// it only to compare with its own id, which it alone ever stores, so plain
// (relaxed) accesses do; the mutex orders everything else.
struct RwLockImpl {
  std::mutex m;
  std::atomic<uint64_t> owner{0};
};
static_assert(sizeof(RwLockImpl) <= sizeof(((NDIS_RW_LOCK*)nullptr)->Opaque), "lock storage");

// Cache behind a lookaside list: `free` holds returned entries for reuse and `depth` caps how many
// are kept. The list structure reaches it through Opaque[0], which is null when the list is not
// live.
struct LookasideImpl {
  std::mutex m;
  std::vector<void*> free;
  size_t depth;
};

// Spells a pool tag low byte first, with '?' for unprintable bytes. 0x5A4E4554 gives 54 45 4E 5A,
// which reads "TENZ".
std::string Tag(ULONG tag) {
  char s[5];
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  s[4] = 0;
  return s;
}

// Length counts bytes, so Length / 2 characters are read and no terminator is needed. Characters
// from 0x80 up become '?'; a null string or buffer gives "".
std::string Narrow(const NDIS_STRING* s) {
  std::string out;
  if (s == nullptr || s->Buffer == nullptr) return out;
  for (USHORT i = 0; i < s->Length / 2; ++i) out += static_cast<char>(s->Buffer[i] < 0x80 ? s->Buffer[i] : '?');
  return out;
}

// What a configuration handle owns: the adapter's instance and the parameter
// blocks handed out, freed at close.
struct ConfigHandle {
  std::string instance;
  // Blocks are held by pointer so that growth of these vectors moves only the pointers. Addresses
  // already handed to the driver stay valid until the handle closes.
  std::vector<std::unique_ptr<NDIS_CONFIGURATION_PARAMETER>> params;
  std::vector<std::unique_ptr<uint8_t[]>> buffers;
};

}  // namespace

// ---------------------------------------------------------------- verifier

void Violation(const std::string& text) {
  std::fprintf(stderr, "ndis verifier: %s\n", text.c_str());
  std::lock_guard<std::mutex> lock(g_mu);
  g_violations.push_back(text);
}

// Returns a copy taken under the lock, so the caller can walk it while other threads add
// violations.
std::vector<std::string> Violations() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_violations;
}

void ClearViolations() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_violations.clear();
}

// Adds `delta` to a kind's count and drops the entry at zero, so an empty map means nothing is
// left. One allocation and one free cancel out; a free without an allocation leaves -1, which
// stays visible.
void CountObject(const std::string& kind, long delta) {
  std::lock_guard<std::mutex> lock(g_mu);
  long& n = g_live[kind];
  n += delta;
  if (n == 0) g_live.erase(kind);
}

std::map<std::string, long> LiveObjects() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_live;
}

int LocksHeldByThisThread() { return t_locks; }
void SetIrql(KIRQL irql) { t_irql = irql; }

// Replaces what remained for the tag rather than adding to it: 3 followed by 1 fails just one more
// allocation. A count of 0 turns the failures off.
void FailPoolAllocations(ULONG tag, int count) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_fail_tag[tag] = count;
}

void SetTickCount(uint64_t ticks) { g_ticks = ticks; }

}  // namespace zr::ndis

using namespace zr::ndis;

extern "C" {

// ---------------------------------------------------------------- IRQL and time

KIRQL NTAPI KeGetCurrentIrql(void) { return t_irql; }

// A count set by SetTickCount is reported as it is and does not advance. Otherwise the millisecond
// clock is divided by 16, so 1600 ms reads as 100 ticks.
VOID NTAPI KeQueryTickCount(PLARGE_INTEGER count) {
  uint64_t t = g_ticks.load();
  // Windows ticks are ~15.6 ms; the low bytes of the count are what matter.
  if (t == 0) t = zr::os::SystemTickCount64() / 16;
  count->QuadPart = static_cast<LONGLONG>(t);
}

VOID NTAPI NdisMSleep(ULONG us) {
  // The breach is recorded, but the sleep still takes place.
  if (t_irql != PASSIVE_LEVEL) Violation("NdisMSleep above PASSIVE_LEVEL");
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

VOID NTAPI NdisStallExecution(ULONG us) {
  if (us > 50 && t_irql == DISPATCH_LEVEL) Violation("NdisStallExecution over 50 us at DISPATCH_LEVEL");
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// ---------------------------------------------------------------- pool memory

PVOID NTAPI NdisAllocateMemoryWithTagPriority(NDIS_HANDLE, UINT length, ULONG tag, EX_POOL_PRIORITY) {
  if (t_irql > DISPATCH_LEVEL) Violation("pool allocation above DISPATCH_LEVEL");
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto f = g_fail_tag.find(tag);
    // Checked before the length, so even a zero-length request uses up one planned failure. With a
    // count of 2, the next two requests for this tag return null and the third goes ahead.
    if (f != g_fail_tag.end() && f->second > 0) {
      --f->second;
      return nullptr;
    }
  }
  if (length == 0) return nullptr;
  void* p = std::malloc(length);
  if (p == nullptr) return nullptr;
  // The fixed pattern makes a driver that relies on zeroed memory misbehave the same way each
  // time.
  std::memset(p, 0xA5, length);  // pool memory is not zeroed
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_pool[p] = {tag, length};
  }
  // Called after the block above has released g_mu, because CountObject takes it again.
  CountObject("pool " + Tag(tag), 1);
  return p;
}

// Only an address still in g_pool is freed; an unknown one is recorded and left alone, so a double
// free does not reach the heap. A wrong length is recorded and the block is freed all the same.
VOID NTAPI NdisFreeMemory(PVOID address, UINT length, UINT) {
  ULONG tag = 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_pool.find(address);
    if (it == g_pool.end()) {
      // Pushed directly, since g_mu is held here and Violation would lock it a second time.
      g_violations.push_back("NdisFreeMemory of memory not allocated (or freed twice)");
      return;
    }
    if (it->second.second != length) g_violations.push_back("NdisFreeMemory with a length other than allocated");
    tag = it->second.first;
    // The record must go before std::free. Once the block is freed, another thread's allocation
    // may get the same address, and a late erase would remove that new record.
    g_pool.erase(it);
  }
  CountObject("pool " + Tag(tag), -1);
  std::free(address);
}

// ---------------------------------------------------------------- MDLs

// Layer-only flag: the pages cannot be mapped (a test of the mapping failure).
constexpr USHORT kMdlUnmappable = 0x8000;

// The unmappable flag is tested first, so it wins even for an MDL already marked as mapped.
// Otherwise the address is worked out once, as StartVa plus ByteOffset, and then reused from
// MappedSystemVa.
PVOID NTAPI MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) {
  if (mdl->MdlFlags & kMdlUnmappable) return nullptr;
  if (!(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) {
    mdl->MappedSystemVa = static_cast<uint8_t*>(mdl->StartVa) + mdl->ByteOffset;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  }
  return mdl->MappedSystemVa;
}

// Describes the caller's buffer without copying or owning it. The MDL starts out mapped, so
// MmGetSystemAddressForMdlSafe returns `va` straight away.
PMDL NTAPI NdisAllocateMdl(NDIS_HANDLE, PVOID va, UINT length) {
  PMDL mdl = new (std::nothrow) MDL();
  if (mdl == nullptr) return nullptr;
  mdl->StartVa = va;
  mdl->MappedSystemVa = va;
  mdl->ByteCount = length;
  mdl->MdlFlags = MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL;
  CountObject("MDL", 1);
  return mdl;
}

// Frees the descriptor alone; the memory it describes stays with whoever allocated it.
VOID NTAPI NdisFreeMdl(PMDL mdl) {
  CountObject("MDL", -1);
  delete mdl;
}

// ---------------------------------------------------------------- locks

VOID NTAPI NdisInitializeReadWriteLock(PNDIS_RW_LOCK lock) {
  std::memset(lock, 0, sizeof *lock);
  new (lock->Opaque) RwLockImpl();
  // Published last, with release order. It pairs with the acquire load in
  // NdisAcquireReadWriteLock, so a thread that sees Ready also sees the constructed mutex.
  __atomic_store_n(&lock->Ready, kLockReady, __ATOMIC_RELEASE);
}

// Takes the lock exclusively whatever the BOOLEAN says, raises this thread to DISPATCH_LEVEL and
// saves the old level in `state`. The same `state` must go to the release.
VOID NTAPI NdisAcquireReadWriteLock(PNDIS_RW_LOCK lock, BOOLEAN, PLOCK_STATE state) {
  if (__atomic_load_n(&lock->Ready, __ATOMIC_ACQUIRE) != kLockReady) {
    Violation("NdisAcquireReadWriteLock on a lock that was never initialised");
    std::abort();  // the real system would crash here
  }
  if (t_irql > DISPATCH_LEVEL) Violation("NdisAcquireReadWriteLock above DISPATCH_LEVEL");
  auto* impl = reinterpret_cast<RwLockImpl*>(lock->Opaque);
  // Must come before m.lock(): locking a std::mutex its own thread already holds is undefined and
  // would typically hang, leaving no report.
  if (impl->owner.load(std::memory_order_relaxed) == t_thread) {
    Violation("NdisAcquireReadWriteLock taken again by its owner (deadlock)");
    std::abort();
  }
  impl->m.lock();
  impl->owner.store(t_thread, std::memory_order_relaxed);
  // Saved before the raise so that nested locks unwind. From PASSIVE_LEVEL, the outer state keeps
  // PASSIVE and the inner one DISPATCH; releasing inner then outer passes through DISPATCH back to
  // PASSIVE.
  state->OldIrql = t_irql;
  state->LockState = 1;
  t_irql = DISPATCH_LEVEL;
  ++t_locks;
}

VOID NTAPI NdisReleaseReadWriteLock(PNDIS_RW_LOCK lock, PLOCK_STATE state) {
  auto* impl = reinterpret_cast<RwLockImpl*>(lock->Opaque);
  // Both must match: the lock is owned by this thread, and `state` comes from an acquire not yet
  // released. On a mismatch nothing changes, so the lock stays as it was.
  if (impl->owner.load(std::memory_order_relaxed) != t_thread || state->LockState != 1) {
    Violation("NdisReleaseReadWriteLock of a lock this thread does not hold");
    return;
  }
  state->LockState = 0;
  // Cleared while the mutex is still held. After the unlock, this store could wipe out the id of
  // the next owner.
  impl->owner.store(0, std::memory_order_relaxed);
  --t_locks;
  t_irql = state->OldIrql;
  impl->m.unlock();
}

// ---------------------------------------------------------------- lookaside lists

VOID NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate,
                                           PFREE_FUNCTION free_fn, ULONG, SIZE_T size, ULONG tag, USHORT depth) {
  std::memset(list, 0, sizeof *list);
  list->Allocate = allocate;
  list->Free = free_fn;
  list->Size = size;
  list->Tag = tag;
  list->Depth = depth;
  auto* impl = new LookasideImpl();
  // A depth of 0 selects a default of 256 cached entries.
  impl->depth = depth != 0 ? depth : 256;
  list->Opaque[0] = impl;
  CountObject("lookaside " + Tag(tag), 1);
}

VOID NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) {
  auto* impl = static_cast<LookasideImpl*>(list->Opaque[0]);
  if (impl == nullptr) {
    Violation("ExDeleteNPagedLookasideList of a list not initialised");
    return;
  }
  std::vector<void*> items;
  {
    std::lock_guard<std::mutex> lock(impl->m);
    // Entries are moved out under the lock and freed after it, so the driver's free routine runs
    // with no layer lock held.
    items.swap(impl->free);
  }
  for (void* p : items) list->Free(p);
  delete impl;
  // Lets a later use or second delete of the list be reported instead of reaching the deleted
  // cache.
  list->Opaque[0] = nullptr;
  CountObject("lookaside " + Tag(list->Tag), -1);
}

// Hands out the most recently returned entry first, with whatever contents it had when freed. An
// empty cache falls through to the driver's allocate routine, or to tagged pool if it gave none;
// either may return null.
PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) {
  auto* impl = static_cast<LookasideImpl*>(list->Opaque[0]);
  if (impl == nullptr) {
    Violation("ExAllocateFromNPagedLookasideList on a list not initialised");
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(impl->m);
    if (!impl->free.empty()) {
      void* p = impl->free.back();
      impl->free.pop_back();
      return p;
    }
  }
  if (list->Allocate != nullptr) return list->Allocate(NonPagedPool, list->Size, list->Tag);
  return NdisAllocateMemoryWithTagPriority(nullptr, static_cast<UINT>(list->Size), list->Tag, NormalPoolPriority);
}

// Keeps the entry for reuse while the cache is below its depth, and passes it to the list's free
// routine otherwise. A cached entry has not been freed, so pool blocks in the cache still count as
// live until the list is deleted.
VOID NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID entry) {
  auto* impl = static_cast<LookasideImpl*>(list->Opaque[0]);
  if (impl == nullptr) {
    Violation("ExFreeToNPagedLookasideList on a list not initialised");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(impl->m);
    if (impl->free.size() < impl->depth) {
      impl->free.push_back(entry);
      return;
    }
  }
  list->Free(entry);
}

// ---------------------------------------------------------------- net buffer lists

struct NblPool {
  NET_BUFFER_LIST_POOL_PARAMETERS params;
  long live = 0;
};

NDIS_HANDLE NTAPI NdisAllocateNetBufferListPool(NDIS_HANDLE, PNET_BUFFER_LIST_POOL_PARAMETERS params) {
  if (params == nullptr || params->Header.Type != NDIS_OBJECT_TYPE_DEFAULT ||
      params->Header.Revision != NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 ||
      params->Header.Size < sizeof(NET_BUFFER_LIST_POOL_PARAMETERS)) {
    Violation("NdisAllocateNetBufferListPool with a malformed parameter header");
    return nullptr;
  }
  auto* pool = new NblPool();
  // Copied, so the caller's parameter block need not outlive this call.
  pool->params = *params;
  CountObject("NBL pool " + Tag(params->PoolTag), 1);
  return pool;
}

// Every list must be freed first, because NdisFreeNetBufferList updates the count and reads the
// tag through the pool.
VOID NTAPI NdisFreeNetBufferListPool(NDIS_HANDLE handle) {
  auto* pool = static_cast<NblPool*>(handle);
  if (pool->live != 0) Violation("NdisFreeNetBufferListPool with lists still allocated from it");
  CountObject("NBL pool " + Tag(pool->params.PoolTag), -1);
  delete pool;
}

PNET_BUFFER_LIST NTAPI NdisAllocateNetBufferList(NDIS_HANDLE handle, USHORT, USHORT) {
  auto* pool = static_cast<NblPool*>(handle);
  auto* nbl = new NET_BUFFER_LIST();
  nbl->NdisPoolHandle = pool;
  // Without this flag the list comes back with no net buffer. With it but with DataSize 0, the net
  // buffer has no MDL and no data space.
  if (pool->params.fAllocateNetBuffer) {
    auto* nb = new NET_BUFFER();
    nbl->FirstNetBuffer = nb;
    if (pool->params.DataSize != 0) {
      // The data space is all "used" space ahead of the data start: the
      // buffer is empty and grows at the front (NdisRetreatNetBufferDataStart).
      auto* data = new uint8_t[pool->params.DataSize]();
      // Created directly rather than by NdisAllocateMdl, so it is not counted under "MDL" and
      // belongs to the list. NdisFreeNetBufferList releases it together with its data.
      MDL* mdl = new MDL();
      mdl->StartVa = data;
      mdl->MappedSystemVa = data;
      mdl->ByteCount = pool->params.DataSize;
      mdl->MdlFlags = MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL;
      nb->MdlChain = mdl;
      nb->CurrentMdl = mdl;
      nb->CurrentMdlOffset = pool->params.DataSize;
      nb->DataOffset = pool->params.DataSize;
      nb->DataLength = 0;
    }
  }
  ++pool->live;
  CountObject("NBL " + Tag(pool->params.PoolTag), 1);
  return nbl;
}

VOID NTAPI NdisFreeNetBufferList(PNET_BUFFER_LIST nbl) {
  auto* pool = static_cast<NblPool*>(nbl->NdisPoolHandle);
  NET_BUFFER* nb = nbl->FirstNetBuffer;
  if (nb != nullptr) {
    // The MDL here must be the one attached at allocation, since its StartVa is released with
    // delete[] as the pool's own array.
    if (nb->MdlChain != nullptr) {
      delete[] static_cast<uint8_t*>(nb->MdlChain->StartVa);
      delete nb->MdlChain;
    }
    delete nb;
  }
  --pool->live;
  CountObject("NBL " + Tag(pool->params.PoolTag), -1);
  delete nbl;
}

// Opens `delta` bytes in front of the data by moving the start back within the current MDL; no MDL
// is ever added. With DataSize 64, a retreat of 14 moves the offset from 64 to 50 and the length
// from 0 to 14. When either offset is too small, nothing changes and the caller gets
// NDIS_STATUS_RESOURCES.
NDIS_STATUS NTAPI NdisRetreatNetBufferDataStart(PNET_BUFFER nb, ULONG delta, ULONG, NET_BUFFER_ALLOCATE_MDL_HANDLER) {
  if (nb->DataOffset < delta || nb->CurrentMdlOffset < delta) return NDIS_STATUS_RESOURCES;
  nb->DataOffset -= delta;
  nb->CurrentMdlOffset -= delta;
  nb->DataLength += delta;
  return NDIS_STATUS_SUCCESS;
}

// The reverse of the retreat: offset 50 and length 14 advanced by 4 become 54 and 10. Only the
// offset into the current MDL moves, and no step is made to a following MDL.
VOID NTAPI NdisAdvanceNetBufferDataStart(PNET_BUFFER nb, ULONG delta, BOOLEAN, NET_BUFFER_FREE_MDL_HANDLER) {
  if (delta > nb->DataLength) {
    Violation("NdisAdvanceNetBufferDataStart past the end of the data");
    return;
  }
  nb->DataOffset += delta;
  nb->CurrentMdlOffset += delta;
  nb->DataLength -= delta;
}

}  // extern "C"

// ---------------------------------------------------------------- configuration

namespace zr::ndis {
// The adapter handle's instance name; system.cc knows adapters.
std::string InstanceOfMiniportHandle(NDIS_HANDLE handle);
}  // namespace zr::ndis

extern "C" {

// The handle is tied to the adapter's registry instance, which the read and write calls use for
// lookup. An unknown adapter shows up as an empty instance name and fails.
NDIS_STATUS NTAPI NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT object, PNDIS_HANDLE out) {
  if (t_irql != PASSIVE_LEVEL) Violation("NdisOpenConfigurationEx above PASSIVE_LEVEL");
  if (object == nullptr || object->Header.Type != NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT ||
      object->Header.Revision != NDIS_CONFIGURATION_OBJECT_REVISION_1) {
    Violation("NdisOpenConfigurationEx with a malformed configuration object");
    return NDIS_STATUS_FAILURE;
  }
  std::string instance = InstanceOfMiniportHandle(object->NdisHandle);
  if (instance.empty()) return NDIS_STATUS_FAILURE;
  auto* config = new ConfigHandle();
  config->instance = instance;
  *out = config;
  CountObject("configuration handle", 1);
  return NDIS_STATUS_SUCCESS;
}

// Failure and a null value are set up front, so each early return below reports a failed read. The
// stored registry type decides how the data is decoded; the requested type matters for choosing
// hex or decimal and for turning text into a number.
VOID NTAPI NdisReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* value, NDIS_HANDLE handle,
                                 PNDIS_STRING keyword, NDIS_PARAMETER_TYPE type) {
  auto* config = static_cast<ConfigHandle*>(handle);
  *status = NDIS_STATUS_FAILURE;
  *value = nullptr;
  uint32_t reg_type = 0;
  std::vector<uint8_t> data;
  if (!ReadConfigValue(config->instance, Narrow(keyword), &reg_type, &data)) return;
  auto param = std::make_unique<NDIS_CONFIGURATION_PARAMETER>();
  std::memset(param.get(), 0, sizeof *param);
  if (reg_type == 4 /* REG_DWORD */ && data.size() == 4) {
    param->ParameterType = type == NdisParameterHexInteger ? NdisParameterHexInteger : NdisParameterInteger;
    // Little-endian: bytes 10 27 00 00 give 0x2710, or 10000. The top byte is widened to unsigned
    // first, because shifting a value of 0x80 or more by 24 would overflow a signed int.
    param->ParameterData.IntegerData = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<ULONG>(data[3]) << 24);
  } else if (reg_type == 3 /* REG_BINARY */) {
    if (data.size() > 0xFFFF) return;
    // The extra byte keeps the buffer real even for an empty value. Data over 0xFFFF bytes was
    // refused above because Length is a USHORT.
    auto buffer = std::make_unique<uint8_t[]>(data.size() + 1);
    if (!data.empty()) std::memcpy(buffer.get(), data.data(), data.size());
    param->ParameterType = NdisParameterBinary;
    param->ParameterData.BinaryData.Length = static_cast<USHORT>(data.size());
    param->ParameterData.BinaryData.Buffer = buffer.get();
    // Moving the unique_ptr keeps the block's address, so the Buffer pointer set above stays good.
    config->buffers.push_back(std::move(buffer));
  } else if (reg_type == 1 /* REG_SZ */) {
    std::string text(data.begin(), data.end());
    // Cuts at the first NUL, and keeps the whole text when there is none.
    text = text.substr(0, text.find('\0'));
    if (type == NdisParameterInteger || type == NdisParameterHexInteger) {
      char* end = nullptr;
      unsigned long n = std::strtoul(text.c_str(), &end, type == NdisParameterHexInteger ? 16 : 10);
      // The whole text must be a number: "12x" and "" fail. As hex, "1F" and "0x1F" both give 31.
      if (text.empty() || *end != 0) return;
      param->ParameterType = type;
      param->ParameterData.IntegerData = static_cast<ULONG>(n);
    } else {
      if (text.size() > 0x7FFF) return;
      auto buffer = std::make_unique<uint8_t[]>((text.size() + 1) * 2);
      auto* w = reinterpret_cast<WCHAR*>(buffer.get());
      // Each byte becomes one WCHAR. The cast to uint8_t stops bytes from 0x80 up being
      // sign-extended, so E9 becomes 0x00E9 and not 0xFFE9.
      for (size_t i = 0; i < text.size(); ++i) w[i] = static_cast<uint8_t>(text[i]);
      w[text.size()] = 0;
      param->ParameterType = NdisParameterString;
      param->ParameterData.StringData.Length = static_cast<USHORT>(text.size() * 2);
      param->ParameterData.StringData.MaximumLength = static_cast<USHORT>(text.size() * 2 + 2);
      param->ParameterData.StringData.Buffer = w;
      config->buffers.push_back(std::move(buffer));
    }
  } else {
    return;
  }
  *value = param.get();
  // The handle takes ownership, so the driver frees nothing and must not use the value after
  // NdisCloseConfiguration. The pointer was handed out just before because `param` is null after
  // the move.
  config->params.push_back(std::move(param));
  *status = NDIS_STATUS_SUCCESS;
}

// Stores a value in the form NdisReadConfiguration decodes. A parameter type with no case below
// writes nothing and reports failure.
VOID NTAPI NdisWriteConfiguration(PNDIS_STATUS status, NDIS_HANDLE handle, PNDIS_STRING keyword,
                                  PNDIS_CONFIGURATION_PARAMETER value) {
  auto* config = static_cast<ConfigHandle*>(handle);
  bool ok = false;
  std::string name = Narrow(keyword);
  switch (value->ParameterType) {
    case NdisParameterInteger:
    case NdisParameterHexInteger: {
      ULONG v = value->ParameterData.IntegerData;
      // Written low byte first, matching the read: 10000 is stored as 10 27 00 00.
      uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                      static_cast<uint8_t>(v >> 24)};
      ok = WriteConfigValue(config->instance, name, 4, b, 4);
      break;
    }
    case NdisParameterBinary:
      ok = WriteConfigValue(config->instance, name, 3, value->ParameterData.BinaryData.Buffer,
                            value->ParameterData.BinaryData.Length);
      break;
    case NdisParameterString: {
      std::string text = Narrow(&value->ParameterData.StringData);
      // Stored one byte per character with no terminator, which the reader accepts. Characters
      // from 0x80 up have already become '?' in Narrow.
      ok = WriteConfigValue(config->instance, name, 1, text.data(), text.size());
      break;
    }
    default:
      break;
  }
  *status = ok ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

// Parses the "NetworkAddress" text into bytes owned by the configuration handle. A missing value,
// a type other than string or malformed text leaves a null address, zero length and failure.
VOID NTAPI NdisReadNetworkAddress(PNDIS_STATUS status, PVOID* address, PUINT length, NDIS_HANDLE handle) {
  auto* config = static_cast<ConfigHandle*>(handle);
  *status = NDIS_STATUS_FAILURE;
  *address = nullptr;
  *length = 0;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (!ReadConfigValue(config->instance, "NetworkAddress", &type, &data) || type != 1) return;
  std::vector<uint8_t> mac;
  // High digit waiting for its partner, or -1 when none is. For "1A", '1' is held and 'A'
  // completes it: 1 << 4 | 10 gives 0x1A.
  int nibble = -1;
  for (uint8_t c : data) {
    if (c == 0) break;
    // Separators are skipped wherever they stand, so "00-11-22", "00:11:22" and "001122" give the
    // same three bytes.
    if (c == '-' || c == ':') continue;
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) return;
    if (nibble < 0) {
      nibble = v;
    } else {
      mac.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  // Refuses an odd number of digits, an empty address and one longer than the NDIS limit.
  if (nibble >= 0 || mac.empty() || mac.size() > NDIS_MAX_PHYS_ADDRESS_LENGTH) return;
  auto buffer = std::make_unique<uint8_t[]>(mac.size());
  std::memcpy(buffer.get(), mac.data(), mac.size());
  *address = buffer.get();
  *length = static_cast<UINT>(mac.size());
  config->buffers.push_back(std::move(buffer));
  *status = NDIS_STATUS_SUCCESS;
}

// Frees every parameter block, string and address handed out through this handle, so the driver
// must have copied what it wants to keep.
VOID NTAPI NdisCloseConfiguration(NDIS_HANDLE handle) {
  delete static_cast<ConfigHandle*>(handle);
  CountObject("configuration handle", -1);
}

}  // extern "C"
