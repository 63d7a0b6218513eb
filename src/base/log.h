// The log function: one callable that takes a formatted line. The standard
// logger writes the local time of day ("HH:MM:SS ") and the line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace merivane::base {

// Writes one line through the standard logger.
void logLine(std::string_view line);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
  logLine(fmt::format(f, std::forward<A>(args)...));
}

// Sends the standard logger's output to a file descriptor (2 by default).
// The descriptor stays owned by the caller.
void setLogFd(int fd);
int logFd();

// Replaces the prefix the standard logger writes (the time of day by
// default); used by tests.
void setLogPrefix(std::function<std::string()> prefix);

// "HH:MM:SS " in local time.
std::string timeOfDayPrefix();

// A log function that long-lived objects take. Default: the standard logger.
class Logf {
 public:
  using Sink = std::function<void(std::string_view)>;
  Logf() = default;
  explicit Logf(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}

  // A log function that drops everything.
  static Logf discard() { return Logf([](std::string_view) {}); }

  void line(std::string_view text) const {
    if (sink_) {
      (*sink_)(text);
    } else {
      logLine(text);
    }
  }

  template <class... A>
  void operator()(fmt::format_string<A...> f, A&&... args) const {
    line(fmt::format(f, std::forward<A>(args)...));
  }

  // A log function that puts prefix in front of every line.
  Logf with(std::string prefix) const {
    Logf parent = *this;
    return Logf([parent, prefix = std::move(prefix)](std::string_view t) {
      parent.line(prefix + std::string(t));
    });
  }

  bool isDefault() const { return !sink_; }

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace merivane::base
