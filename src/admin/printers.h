// The admin command's printers: a handful of shared functions that turn a
// reply into the text the administrator sees, driven by the command table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "admin/commands.h"
#include "admin/flags.h"
#include "base/error.h"
#include "base/time.h"

namespace merivane::admin {

// A decoded JSON value as Go's %v prints it: numbers as float64 in their
// shortest form, true/false, "<nil>" for null and for an absent value (a
// null pointer), lists as "[a b]", objects as "map[k:v]" with sorted keys.
std::string valueText(const boost::json::value* v);

// JSON text re-indented with two spaces, keys in their order and numbers as
// written; empty containers stay "{}" and "[]". nullopt when text is not
// one JSON value.
std::optional<std::string> indentJSON(std::string_view text);

// Rows of cells aligned into columns at least two spaces apart; the last
// cell of a row is not padded. Each row ends with a line feed.
std::string alignTable(const std::vector<std::vector<std::string>>& rows);

// "never" for the zero time, else the time from t to now rounded to the
// minute in duration notation, then " ago" ("2h5m0s ago").
std::string ago(const base::Time& t, const base::Time& now);

// What a printer works from.
struct PrintInput {
  const Command& cmd;
  const Flags& flags;
  std::string_view coord;  // the coordination URL in use
  std::string_view reply;  // the answer's body
  base::Time now;
};

// The command's output for a reply (each line ended by a line feed), or the
// error for a reply that does not fit it.
base::Result<std::string> render(const PrintInput& in);

// The reply decoded, for callers that need more than printing: an error
// that says what came instead of JSON.
base::Result<boost::json::value> decodeReply(std::string_view reply);

// A flag's or the reply's text filled into a line template (see Command).
base::Result<std::string> fillTemplate(std::string_view tmpl, const PrintInput& in,
                                       const boost::json::object* obj);

}  // namespace merivane::admin
