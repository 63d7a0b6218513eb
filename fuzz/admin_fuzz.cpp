// Fuzzes the admin command's handling of the coordination server's answers:
// every command's printer (lists, rows, lines and pretty JSON) with an
// arbitrary answer body, the error text of a failed call, and the reading of
// the saved session. The first byte picks the command; the rest is the
// answer. Nothing may crash them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "admin/client.h"
#include "admin/commands.h"
#include "admin/flags.h"
#include "admin/printers.h"
#include "base/time.h"

using namespace merivane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const admin::Flags flags([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  static const auto cmds = admin::commands();
  if (size == 0 || cmds.empty()) return 0;
  std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  const admin::Command& c = cmds[data[0] % cmds.size()];
  (void)admin::render(admin::PrintInput{c, flags, "https://coord.example", reply,
                                        base::Time::fromUnix(1700000000, 0)});
  (void)admin::decodeReply(reply);
  (void)admin::indentJSON(reply);
  (void)admin::statusError(400 + data[0] % 200, reply, "https://coord.example");
  return 0;
}
