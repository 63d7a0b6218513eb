// The one flag set that serves every admin sub-command: each sub-command
// reads only its own flags, but all are accepted everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"

namespace merivane::admin {

enum class FlagType { kText, kBool, kInt, kReal, kList };

struct FlagSpec {
  std::string_view name;
  FlagType type;
  std::string_view def;  // default as text ("" for none; "true"/"false"; "24")
  std::string_view help;
  std::string_view metavar = {};  // the value in the usage text: "--network NET"
  std::string_view env = {};      // environment variable that gives the default
  // A secret that may also come from this environment variable, or from
  // standard input without echo when the flag's value is "-".
  std::string_view secretEnv = {};
  std::string_view prompt = {};  // asked on a terminal when the value is "-"
};

// Every flag, in the order of the flag list.
std::span<const FlagSpec> flagSpecs();
// The flag called name; null for an unknown name.
const FlagSpec* findFlag(std::string_view name);

// Reads an environment variable; nullopt when unset.
using EnvFn = std::function<std::optional<std::string>(std::string_view)>;

// A list flag's text split at commas, each part trimmed, empty parts dropped.
std::vector<std::string> splitList(std::string_view text);

class Flags {
 public:
  // Defaults from the environment are read now, so that a flag wins.
  explicit Flags(const EnvFn& env);
  Flags(const Flags&) = delete;
  Flags& operator=(const Flags&) = delete;

  base::FlagSet::Outcome parse(std::span<const std::string> args, std::string& err);

  // Values by flag name; an unknown name is a programming error (abort).
  const std::string& text(std::string_view name) const;  // text and list flags
  bool on(std::string_view name) const;
  int64_t integer(std::string_view name) const;
  double real(std::string_view name) const;
  std::vector<std::string> list(std::string_view name) const;
  // Named on the command line.
  bool given(std::string_view name) const;
  // Whether the flag has a value (text or list not empty; other kinds always).
  bool filled(std::string_view name) const;

  // Replaces a text flag's value (secrets read from elsewhere).
  void setText(std::string_view name, std::string value);

  // The flag list as "-h" prints it.
  std::string defaults() const { return fs_.defaults(); }

 private:
  size_t index(std::string_view name) const;

  base::FlagSet fs_{"admin"};
  std::vector<std::string> text_;
  std::unique_ptr<bool[]> bool_;  // (vector<bool> has no addresses to bind)
  std::vector<int64_t> int_;
  std::vector<double> real_;
};

}  // namespace merivane::admin
