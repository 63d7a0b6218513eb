// The progress line of long transfers on a terminal: one line, redrawn in
// place at most five times a second and cleared at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/text.h"

namespace merivane::cmd {

class ProgressLine {
 public:
  ProgressLine(std::FILE* f, bool on) : f_(f), on_(on) {}
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void show(const std::string& line, bool force = false) {
    if (!on_) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    std::string pad = width_ > line.size() ? std::string(width_ - line.size(), ' ') : "";
    width_ = line.size();
    write("\r" + line + pad);
  }
  void clear() {
    if (!on_ || width_ == 0) return;
    write("\r" + std::string(width_, ' ') + "\r");
    width_ = 0;
  }

 private:
  void write(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), f_);
    std::fflush(f_);
  }
  std::FILE* f_;
  bool on_;
  std::chrono::steady_clock::time_point last_{};
  size_t width_ = 0;
};

// ", 12.5 MB/s" for bytes moved in d; empty in the first half second.
inline std::string rate(int64_t bytes, std::chrono::steady_clock::duration d) {
  double s = std::chrono::duration<double>(d).count();
  if (s < 0.5) return "";
  return ", " + base::humanBytes(static_cast<int64_t>(static_cast<double>(bytes) / s)) + "/s";
}

}  // namespace merivane::cmd
