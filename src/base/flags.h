// Command-line flags: one or two dashes alike, "-name=value" or
// "-name value", switches ("-v", "-v=false"), "-h" for the flag list.
// Parsing stops at the first argument that is not a flag, or after "--".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace merivane::base {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void stringVar(std::string* p, const std::string& name, const std::string& def,
                 const std::string& usage);
  void boolVar(bool* p, const std::string& name, bool def, const std::string& usage);
  void uintVar(uint64_t* p, const std::string& name, uint64_t def, const std::string& usage);
  void intVar(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void floatVar(double* p, const std::string& name, double def, const std::string& usage);
  void durationVar(std::chrono::nanoseconds* p, const std::string& name,
                   std::chrono::nanoseconds def, const std::string& usage);
  // A repeatable flag: each occurrence appends its text unchanged.
  void listVar(std::vector<std::string>* p, const std::string& name, const std::string& usage);

  enum class Outcome { kOk, kHelp, kError };

  // Parses args (without the program or command word). On "-h"/"-help"
  // writes the usage to err and returns kHelp; on a bad flag writes the error
  // line and the usage to err and returns kError (the error is kept in
  // error()).
  Outcome parse(std::span<const std::string> args, std::string& err);

  // Parses and ends the process like a command's flag set does: exit 0 after
  // printing the flag list for -h, exit 2 after a flag error.
  void parseOrExit(std::span<const std::string> args);

  const std::vector<std::string>& args() const { return rest_; }
  bool isSet(const std::string& name) const;
  const std::string& error() const { return error_; }

  // "Usage of NAME:" and the flag list.
  std::string usage() const;
  // The flag list alone, sorted by name.
  std::string defaults() const;
  // Replaces the first line of the usage ("Usage of NAME:").
  void setUsageHeader(std::string header) { header_ = std::move(header); }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string typeName;  // "" for switches
    std::string defText;   // shown as "(default ...)" when not zero
    bool isBool = false;
    bool quoteDefault = false;
    std::function<bool(const std::string&)> set;
  };
  void add(Flag f);

  std::string name_;
  std::string header_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> set_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace merivane::base
