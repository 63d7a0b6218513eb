/*
 * Writes log lines to a file descriptor under one mutex, which also guards the descriptor and the
 * prefix callable, so lines from different threads come out whole. logLine builds the prefix (the
 * set callable, else the time of day), then the text and a closing newline, and writes all of it
 * before it lets go of the lock.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

namespace merivane::base {
namespace {

std::mutex g_mu;
int g_fd = 2;
std::function<std::string()> g_prefix;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    // A zero-byte write, or any error but EINTR, drops the rest of the line without a report.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string timeOfDayPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  return fmt::format("{:02}:{:02}:{:02} ", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void logLine(std::string_view line) {
  std::lock_guard lk(g_mu);
  std::string out = g_prefix ? g_prefix() : timeOfDayPrefix();
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  writeAll(g_fd, out);
}

void setLogFd(int fd) {
  std::lock_guard lk(g_mu);
  g_fd = fd;
}

int logFd() {
  std::lock_guard lk(g_mu);
  return g_fd;
}

void setLogPrefix(std::function<std::string()> prefix) {
  std::lock_guard lk(g_mu);
  g_prefix = std::move(prefix);
}

}  // namespace merivane::base
