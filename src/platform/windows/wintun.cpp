/*
 * Loads the Wintun driver library at run time and wraps one adapter session as a wg::TunDevice.
 * loadApi resolves the needed exports once per process under a mutex. createWintun then opens or
 * creates the adapter, starts a ring session and hands both handles to WintunDevice, which owns
 * them from then on. Reads and writes hold a shared lock while close takes it exclusively, so the
 * session is never ended while a packet call is inside the ring. A manual-reset close event wakes
 * readers that are blocked on the ring's read event.
 */
#include "platform/wintun.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/win.h"

namespace merivane::platform {
namespace {

// The library's documented interface (wintun.h of the driver's SDK).
using AdapterHandle = struct WintunAdapter*;
using SessionHandle = struct WintunSession*;
using CreateAdapterFn = AdapterHandle(WINAPI*)(const wchar_t* name, const wchar_t* tunnelType, const GUID* guid);
using OpenAdapterFn = AdapterHandle(WINAPI*)(const wchar_t* name);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle);
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle, DWORD capacity);
using EndSessionFn = void(WINAPI*)(SessionHandle);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle);
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle, DWORD* size);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle, const BYTE*);
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle, DWORD size);
using SendPacketFn = void(WINAPI*)(SessionHandle, const BYTE*);

// Function pointers resolved from the library; loadApi either fills every slot or resets the whole
// struct to nulls.
struct Api {
  CreateAdapterFn createAdapter = nullptr;
  OpenAdapterFn openAdapter = nullptr;
  CloseAdapterFn closeAdapter = nullptr;
  StartSessionFn startSession = nullptr;
  EndSessionFn endSession = nullptr;
  GetReadWaitEventFn readWaitEvent = nullptr;
  ReceivePacketFn receive = nullptr;
  ReleaseReceivePacketFn release = nullptr;
  AllocateSendPacketFn allocate = nullptr;
  SendPacketFn send = nullptr;
};

// wintun.dll from the executable's folder only (never the search path).
base::Result<const Api*> loadApi() {
  // Process-wide state guarded by mu; the returned pointer refers to this static table and stays
  // valid for the life of the process.
  static std::mutex mu;
  static Api api;
  static bool loaded = false;
  std::lock_guard lk(mu);
  // A failed load leaves loaded false, so the next call tries the whole load again.
  if (loaded) return &api;
  // The buffer is sized for the longest extended-length path; resize then trims it to the length
  // GetModuleFileNameW returns.
  std::wstring exe(32768, L'\0');
  exe.resize(::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
  // Everything through the last separator is kept, so the DLL is looked for beside the executable;
  // with no separator, npos + 1 wraps to 0 and only the file name remains.
  std::wstring dll = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"wintun.dll";
  // These flags limit the DLL's dependency lookup to its own folder and System32.
  HMODULE m = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!m) return base::fail(base::winError("load wintun.dll", ::GetLastError()));
  // Casts the export through void* to the slot's own pointer type, and reports whether the export
  // was found.
  auto get = [&](const char* fn, auto& slot) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(reinterpret_cast<void*>(::GetProcAddress(m, fn)));
    return slot != nullptr;
  };
  if (!get("WintunCreateAdapter", api.createAdapter) || !get("WintunOpenAdapter", api.openAdapter) ||
      !get("WintunCloseAdapter", api.closeAdapter) || !get("WintunStartSession", api.startSession) ||
      !get("WintunEndSession", api.endSession) || !get("WintunGetReadWaitEvent", api.readWaitEvent) ||
      !get("WintunReceivePacket", api.receive) || !get("WintunReleaseReceivePacket", api.release) ||
      !get("WintunAllocateSendPacket", api.allocate) || !get("WintunSendPacket", api.send)) {
    ::FreeLibrary(m);
    // Clears the slots already filled so no pointer into the freed module is kept.
    api = Api{};
    return base::fail("load wintun.dll: a function is missing (an incompatible version?)");
  }
  loaded = true;
  return &api;
}

constexpr DWORD kRingCapacity = 0x800000;  // 8 MiB, within the driver's limits
// Upper bound on packets per read or write call, also reported by batchSize().
constexpr size_t kBatch = 128;

class WintunDevice final : public wg::TunDevice {
 public:
  // Takes ownership of both handles; Up is queued at once, so a listener sees the device as up
  // from the start.
  WintunDevice(const Api* api, AdapterHandle a, SessionHandle s, std::string name, int mtu)
      : api_(api), adapter_(a), session_(s), name_(std::move(name)), mtu_(mtu),
        closeEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    events_.tryPush(wg::TunEvent::Up);
  }
  // close() does its work only once, so an earlier explicit close makes this call a no-op.
  ~WintunDevice() override {
    (void)close();
    if (closeEvent_) ::CloseHandle(closeEvent_);
  }

  // Takes every packet the ring holds, up to the batch; waits on the ring's
  // event when it is empty.
  base::Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    // The batch is capped by the smaller of the two spans and by kBatch.
    size_t n = std::min({bufs.size(), sizes.size(), kBatch});
    size_t got = 0;
    std::shared_lock lk(mu_);
    // Repeats until at least one packet is copied, or until close or an error ends the read.
    while (got == 0) {
      if (closed_) return base::fail(wg::errClosed());
      for (; got < n; got++) {
        DWORD size = 0;
        BYTE* p = api_->receive(session_, &size);
        if (!p) {
          DWORD e = ::GetLastError();
          // NO_MORE_ITEMS means the ring is empty for now; any other error that comes after some
          // packets were taken is held back, and those packets are returned first.
          if (e == ERROR_NO_MORE_ITEMS) break;
          if (got > 0) break;
          if (e == ERROR_HANDLE_EOF) return base::fail(wg::errClosed());
          return base::fail(base::winError("read packet", e));
        }
        // got-- together with the loop's got++ reuses this slot for the next packet; at got 0 the
        // unsigned value wraps and returns to 0.
        if (offset + size > bufs[got].size()) {  // larger than the buffer: dropped
          api_->release(session_, p);
          got--;
          continue;
        }
        std::memcpy(bufs[got].data() + offset, p, size);
        sizes[got] = size;
        api_->release(session_, p);
      }
      if (got > 0) break;
      // The ring's event signals new packets and the close event signals shutdown. The shared lock
      // is dropped while waiting so close() can take the exclusive lock.
      HANDLE wait[2] = {api_->readWaitEvent(session_), closeEvent_};
      lk.unlock();
      ::WaitForMultipleObjects(2, wait, FALSE, INFINITE);
      // After relocking, the top of the loop checks closed_ again before the session is touched.
      lk.lock();
    }
    return got;
  }

  base::Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    // More than kBatch buffers are refused outright, not split into several calls.
    if (bufs.size() > kBatch) return base::fail(wg::errTooManySegments());
    std::shared_lock lk(mu_);
    if (closed_) return base::fail(wg::errClosed());
    for (const auto& b : bufs) {
      // Buffers with no bytes past offset are skipped without an error.
      if (b.size() <= offset) continue;
      DWORD size = static_cast<DWORD>(b.size() - offset);
      BYTE* p = api_->allocate(session_, size);
      if (!p) {
        DWORD e = ::GetLastError();
        if (e == ERROR_BUFFER_OVERFLOW) continue;  // the ring is full: the packet is dropped
        if (e == ERROR_HANDLE_EOF) return base::fail(wg::errClosed());
        return base::fail(base::winError("write packet", e));
      }
      std::memcpy(p, b.data() + offset, size);
      api_->send(session_, p);
    }
    // Reports every buffer as handled, including those skipped or dropped because the ring was
    // full.
    return bufs.size();
  }

  base::Result<int> mtu() override { return mtu_; }
  base::Result<std::string> name() override { return name_; }
  wg::Chan<wg::TunEvent>& events() override { return events_; }
  size_t batchSize() override { return kBatch; }

  base::Status close() override {
    // The exchange lets only the first caller tear down; later callers return success at once.
    if (closed_.exchange(true)) return {};
    ::SetEvent(closeEvent_);
    std::unique_lock lk(mu_);  // no read or write is inside the session now
    // The session is ended before the adapter that owns it is closed.
    api_->endSession(session_);
    api_->closeAdapter(adapter_);
    // Closing the channel tells listeners that no more events will come.
    events_.close();
    return {};
  }

 private:
  const Api* api_;
  AdapterHandle adapter_;
  SessionHandle session_;
  std::string name_;
  int mtu_;
  HANDLE closeEvent_;
  // Set before close takes the lock, so reads and writes that start afterwards stop early.
  std::atomic<bool> closed_{false};
  // Held shared by read and write and exclusively by close.
  std::shared_mutex mu_;
  wg::Chan<wg::TunEvent> events_{16};
};

}  // namespace

// An adapter with this name is opened if it exists; one is created only when opening returns null.
base::Result<std::shared_ptr<wg::TunDevice>> createWintun(const std::string& name, int mtu) {
  auto api = loadApi();
  if (!api) return base::fail(api.error());
  std::wstring wname = base::widen(name);
  AdapterHandle a = (*api)->openAdapter(wname.c_str());
  if (!a) a = (*api)->createAdapter(wname.c_str(), L"Merivane", nullptr);
  if (!a) return base::fail(base::winError("create adapter " + name, ::GetLastError()));
  SessionHandle s = (*api)->startSession(a, kRingCapacity);
  if (!s) {
    // The error code is read before closeAdapter can overwrite it.
    DWORD e = ::GetLastError();
    (*api)->closeAdapter(a);
    return base::fail(base::winError("start session on " + name, e));
  }
  // The WintunDevice takes ownership of the adapter and session handles; on every path above where
  // no device is built, the handles are closed or were never opened.
  return std::shared_ptr<wg::TunDevice>(std::make_shared<WintunDevice>(*api, a, s, name, mtu));
}

}  // namespace merivane::platform
