#include "platform/machine.h"

#include <sys/stat.h>

#include <cerrno>

namespace merivane::platform {
namespace {

// Rights in the access-list form: everything, and reading/listing with
// adding entries (what others keep on a sticky folder such as /tmp).
constexpr uint32_t kAllRights = 0x001F01FF;
constexpr uint32_t kReadRights = 0x001200A9;
constexpr uint32_t kAddRights = 0x00000006;

void put16(std::vector<uint8_t>& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void put32(std::vector<uint8_t>& b, uint32_t v) {
  b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

// A SID with authority auth and the given sub-authorities.
std::vector<uint8_t> sid(uint8_t auth, std::initializer_list<uint32_t> subs) {
  std::vector<uint8_t> b{1, uint8_t(subs.size()), 0, 0, 0, 0, 0, auth};
  for (uint32_t s : subs) put32(b, s);
  return b;
}

// The accounts of a POSIX owner and group: root is Local System, the root
// group the Administrators; anyone else an account of its own (S-1-22-1-uid
// for users, S-1-22-2-gid for groups); others are Everyone.
std::vector<uint8_t> userSid(uid_t u) { return u == 0 ? sid(5, {18}) : sid(22, {1, uint32_t(u)}); }
std::vector<uint8_t> groupSid(gid_t g) { return g == 0 ? sid(5, {32, 544}) : sid(22, {2, uint32_t(g)}); }

}  // namespace

// The owner and mode bits in the self-relative form the trust checks read:
// owner, and one allow entry each for the owner, the group and everyone,
// granting everything with the write bit (on a sticky folder, others may
// only add entries) and reading otherwise.
base::Result<std::vector<uint8_t>> securityDescriptor(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::fail(base::sysError(path, errno));
  const bool dir = S_ISDIR(st.st_mode), sticky = dir && (st.st_mode & S_ISVTX);
  auto rights = [&](mode_t bit, bool others) {
    if (!(st.st_mode & bit)) return kReadRights;
    return others && sticky ? kReadRights | kAddRights : kAllRights;
  };
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> aces{
      {rights(S_IWUSR, false), userSid(st.st_uid)},
      {rights(S_IWGRP, false), groupSid(st.st_gid)},
      {rights(S_IWOTH, true), sid(1, {0})},
  };
  std::vector<uint8_t> owner = userSid(st.st_uid);
  std::vector<uint8_t> acl;
  for (const auto& [mask, s] : aces) {
    acl.push_back(0);  // allow
    acl.push_back(0);
    put16(acl, uint16_t(8 + s.size()));
    put32(acl, mask);
    acl.insert(acl.end(), s.begin(), s.end());
  }
  std::vector<uint8_t> b{1, 0};
  put16(b, 0x8004);  // self-relative, access list present
  const uint32_t ownerAt = 20, aclAt = uint32_t(20 + owner.size());
  put32(b, ownerAt);
  put32(b, 0);
  put32(b, 0);
  put32(b, aclAt);
  b.insert(b.end(), owner.begin(), owner.end());
  b.insert(b.end(), {2, 0});  // access list revision
  put16(b, uint16_t(8 + acl.size()));
  put16(b, uint16_t(aces.size()));
  put16(b, 0);
  b.insert(b.end(), acl.begin(), acl.end());
  return b;
}

std::optional<std::string> machineRegistryText(std::string_view, std::string_view) { return std::nullopt; }

std::optional<std::string> registryText(std::string_view, std::string_view, std::string_view, bool) {
  return std::nullopt;
}

std::vector<std::string> loadedUserHives() { return {}; }

std::vector<std::string> fixedDrives() { return {"/"}; }

}  // namespace merivane::platform
