// Paths of the coordination server's API that the device calls, below the
// current server's base URL. "token" endpoints take the header
// "Authorization: Bearer <machine token>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace merivane::proto {

// Enrollment and sign-in (no token).
inline constexpr std::string_view kRegisterPath = "/api/v1/register";
inline constexpr std::string_view kLoginStartPath = "/api/v1/login/start";
inline constexpr std::string_view kLoginPollPath = "/api/v1/login/poll";

// The rest take the machine token.
inline constexpr std::string_view kEndpointsPath = "/api/v1/endpoints";
inline constexpr std::string_view kRotateKeyPath = "/api/v1/rotate-key";
inline constexpr std::string_view kPosturePath = "/api/v1/posture";
inline constexpr std::string_view kPatchReportPath = "/api/v1/patch-report";
inline constexpr std::string_view kBackupPath = "/api/v1/backup";  // chunks, snapshots below it
inline constexpr std::string_view kBackupKeyPath = "/api/v1/backup/key";
inline constexpr std::string_view kBackupSnapshotsPath = "/api/v1/backup/snapshots";
inline constexpr std::string_view kUpdatesReportPath = "/api/v1/updates/report";
inline constexpr std::string_view kWazuhEnrollPath = "/api/v1/wazuh/enroll";
inline constexpr std::string_view kWazuhTunnelPath = "/api/v1/wazuh-tunnel";  // upgraded
inline constexpr std::string_view kAccessRequestsPath = "/api/v1/access-requests";

// Percent-encodes text for one path segment: everything but letters,
// digits, "-", ".", "_", "~", ":" and "@" is escaped, and so are the dots of
// a segment of only dots, so that an identifier can't reach another path.
std::string escapePathSegment(std::string_view s);
// Percent-encodes text for a query value: everything but letters, digits,
// "-", ".", "_", "~" and ":" is escaped.
std::string escapeQueryValue(std::string_view s);

// GET: the network map newer than version since (0 at first).
std::string netmapPath(uint64_t since);
// POST: a task's report.
std::string taskPath(std::string_view taskID);
// GET: the backup key for a restore task.
std::string taskKeyPath(std::string_view taskID);
// GET: the sealed manifest for a restore task.
std::string taskManifestPath(std::string_view taskID);
// GET: a release's package.
std::string releaseBinaryPath(std::string_view releaseID);
// GET, upgraded: a byte stream to the relay at relayAddr (host:port).
std::string relayTunnelPath(std::string_view relayAddr);

}  // namespace merivane::proto
