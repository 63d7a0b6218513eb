// Security descriptors that let only the current user (the owner) in: the
// Windows form of permissions 0600 and 0700.
#pragma once

#include <windows.h>

#include <memory>

#include "base/error.h"

namespace merivane::platform::win {

class OwnerOnly {
 public:
  // For a file, or for a folder whose new children inherit the same access.
  static base::Result<std::unique_ptr<OwnerOnly>> create(bool folder);
  ~OwnerOnly();
  SECURITY_ATTRIBUTES* attributes() { return &sa_; }

 private:
  OwnerOnly() = default;
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

}  // namespace merivane::platform::win
