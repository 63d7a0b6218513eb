// A command runner for tests: records every command and answers through a
// settable function (by default: success with empty output).
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/command.h"

namespace merivane::platform {

class RecordingRunner : public CommandRunner {
 public:
  CommandResult run(const Command& c) override {
    std::function<CommandResult(const Command&)> r;
    {
      std::lock_guard lk(mu);
      calls.push_back(c);
      r = respond;
    }
    if (r) return r(c);
    CommandResult ok;
    ok.exitCode = 0;
    return ok;
  }

  // The commands run so far, in order.
  std::vector<Command> snapshot() {
    std::lock_guard lk(mu);
    return calls;
  }

  // A failed result as a real run would give it: exit status code, output text.
  static CommandResult failure(int code, std::string output) {
    CommandResult r;
    r.output = std::move(output);
    r.exitCode = code;
    r.err = base::Error(fmt::format("exit status {}", code)).withExitCode(code);
    return r;
  }
  static CommandResult success(std::string output = {}) {
    CommandResult r;
    r.output = std::move(output);
    r.exitCode = 0;
    return r;
  }

  std::mutex mu;
  std::vector<Command> calls;
  std::function<CommandResult(const Command&)> respond;
};

}  // namespace merivane::platform
