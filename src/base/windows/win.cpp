/*
 * Converts between UTF-8 and UTF-16 for Windows calls, and turns Windows error codes into readable
 * messages and Error values.
 */
#include "base/win.h"

#include <windows.h>

namespace merivane::base {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  // The first call only sizes the result. With no output buffer, it returns the UTF-16 length
  // needed, and the second call fills exactly that many units.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string winErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // With the allocate flag, the system writes the address of a buffer it allocated into buf. That
  // is why &buf is cast, and why the buffer is released with LocalFree below.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = narrow(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  // Trims the trailing line break, spaces and final period. If nothing is left, the text falls
  // back to, for example, "Windows error 5".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

Error winError(std::string_view prefix, unsigned long code) {
  std::string msg = winErrorText(code);
  if (!prefix.empty()) msg = std::string(prefix) + ": " + msg;
  return Error(std::move(msg)).withErrno(static_cast<int>(code));
}

}  // namespace merivane::base
