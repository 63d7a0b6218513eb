/*
 * Builds OwnerOnly on Windows. create reads the current user's SID from the process token and
 * writes an SDDL string that gives that SID full access with inheritance blocked. It converts the
 * string to a security descriptor and points SECURITY_ATTRIBUTES at it. The descriptor lives until
 * the object is destroyed.
 */
#include "platform/windows/acl.h"

#include <sddl.h>

#include <vector>

#include "base/win.h"

namespace merivane::platform::win {

base::Result<std::unique_ptr<OwnerOnly>> OwnerOnly::create(bool folder) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return base::fail(base::winError("open process token", ::GetLastError()));
  }
  // The first GetTokenInformation call only reports the needed size in need. The buffer is at
  // least one byte so that data() is usable.
  DWORD need = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  std::vector<uint8_t> buf(need ? need : 1);
  bool ok = ::GetTokenInformation(token, TokenUser, buf.data(), need, &need);
  // The error is read before CloseHandle, which could overwrite it.
  DWORD err = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return base::fail(base::winError("token user", err));
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
    return base::fail(base::winError("user SID", ::GetLastError()));
  }
  // Protected (no inherited entries): full access for the user alone.
  std::wstring sddl = std::wstring(L"D:P(A;") + (folder ? L"OICI" : L"") + L";FA;;;" + sid + L")";
  ::LocalFree(sid);
  std::unique_ptr<OwnerOnly> o(new OwnerOnly());
  // If the conversion fails, o is dropped with sd_ still null, so the destructor frees nothing.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &o->sd_, nullptr)) {
    return base::fail(base::winError("security descriptor", ::GetLastError()));
  }
  o->sa_.nLength = sizeof o->sa_;
  o->sa_.lpSecurityDescriptor = o->sd_;
  o->sa_.bInheritHandle = FALSE;
  return o;
}

OwnerOnly::~OwnerOnly() {
  if (sd_) ::LocalFree(sd_);
}

}  // namespace merivane::platform::win
