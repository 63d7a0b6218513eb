/*
 * Turns the body of a reply into the text a sub-command prints, choosing the layout from the
 * command's printer kind. render is the entry point: it decodes the reply with decodeReply, turns
 * lists into object pointers with objectList, and hands them to the table, rollout, posture,
 * join-key or template printers. Every printer formats scalars through valueText, so a value looks
 * the same in a table cell, a template field and a rollout line. indentJSON re-indents the raw
 * text instead of serializing the decoded value again, which keeps key order and number spelling
 * as the server wrote them.
 */
#include "admin/printers.h"

#include <algorithm>
#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/text.h"

namespace merivane::admin {
namespace {

namespace json = boost::json;

// Any JSON number as a double; every other kind, numeric strings included, gives 0.
double number(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64: return static_cast<double>(v.get_int64());
    case json::kind::uint64: return static_cast<double>(v.get_uint64());
    case json::kind::double_: return v.get_double();
    default: return 0;
  }
}

// Tolerates a null object: a missing object and a missing key both give null, which valueText
// prints as "<nil>".
const json::value* member(const json::object* o, std::string_view key) {
  if (!o) return nullptr;
  return o->if_contains(key);
}

// Checks only the first non-blank character.
bool looksLikeHTML(std::string_view body) {
  std::string_view t = base::trimSpace(body);
  return t.starts_with("<");
}

// A shortened, quoted start of a reply for messages.
std::string preview(std::string_view body) {
  // Cuts at 60 bytes before quoting; a 200-byte body becomes its quoted first 60 bytes followed by
  // "...".
  std::string_view t = base::trimSpace(body);
  if (t.size() > 60) return base::quote(t.substr(0, 60)) + "...";
  return base::quote(t);
}

// The reply as a list of objects (null: none).
base::Result<std::vector<const json::object*>> objectList(const json::value& v) {
  std::vector<const json::object*> out;
  // A null reply is an empty list, so a command with nothing to list prints nothing, or only a
  // table header, instead of failing.
  if (v.is_null()) return out;
  const json::array* a = v.if_array();
  if (!a) return base::fail("unexpected answer from the server: want a list, got " + preview(json::serialize(v)));
  // Any non-object element fails the whole list; the pointers refer into v, which must outlive the
  // result.
  for (const auto& e : *a) {
    const json::object* o = e.if_object();
    if (!o) return base::fail("unexpected answer from the server: want a list of objects");
    out.push_back(o);
  }
  return out;
}

// Row 0 is the header; each cell is looked up by its column's key, so a missing key shows as
// "<nil>".
std::string printTable(const Command& c, const std::vector<const json::object*>& list) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(list.size() + 1);
  std::vector<std::string>& head = rows.emplace_back();
  for (const auto& col : c.columns) head.emplace_back(col.header);
  for (const json::object* o : list) {
    std::vector<std::string>& row = rows.emplace_back();
    row.reserve(c.columns.size());
    for (const auto& col : c.columns) {
      const json::value* v = member(o, col.key);
      if (col.bytes) {
        // A byte column truncates the number to an integer before formatting, and a missing value
        // shows as zero bytes.
        row.push_back(base::humanBytes(v ? static_cast<int64_t>(number(*v)) : 0));
      } else {
        row.push_back(valueText(v));
      }
    }
  }
  return alignTable(rows);
}

std::string printRollouts(const std::vector<const json::object*>& list) {
  std::string out;
  for (const json::object* r : list) {
    // Counts per-device results: "succeeded" adds to ok, "failed" and "rolled_back" add to failed,
    // and any other state adds to neither.
    int ok = 0, failed = 0;
    if (const json::value* res = member(r, "results"); res && res->is_object()) {
      for (const auto& kv : res->get_object()) {
        std::string state = valueText(member(kv.value().if_object(), "state"));
        if (state == "succeeded") ok++;
        if (state == "failed" || state == "rolled_back") failed++;
      }
    }
    const json::value* stage = member(r, "stage");
    // The stage is shown one-based: a stage of 0 prints 1, and so does a missing stage. Wrapping
    // it in a json::value lets valueText format it like every other number.
    json::value next(stage ? number(*stage) + 1 : 1.0);
    const json::value* stages = member(r, "stages");
    // The denominator is the length of the stages list, 0 when absent: stages [10,50,100] at stage
    // 1 prints "stage 2/3".
    size_t nStages = stages && stages->is_array() ? stages->get_array().size() : 0;
    out += fmt::format("{}  {} {} → {}  stage {}/{}  {}  ok={} failed={}  {}\n", valueText(member(r, "id")),
                       valueText(member(r, "component")), valueText(member(r, "version")),
                       valueText(member(r, "target")), valueText(&next), nStages, valueText(member(r, "state")),
                       ok, failed, valueText(member(r, "state_reason")));
  }
  return out;
}

// score stays 101 for a device without a report object, above the 0 given to a report with no
// score, so unscanned devices sort after those.
struct PostureRow {
  std::string hostname, address;
  const json::object* report = nullptr;
  int64_t score = 101;
};

// Only string values count; a number or a missing key gives empty text, where valueText would give
// "<nil>".
std::string text(const json::object* o, std::string_view key) {
  const json::value* v = member(o, key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

base::Result<std::string> printPosture(const std::vector<const json::object*>& list, const base::Time& now) {
  std::vector<PostureRow> rows;
  for (const json::object* d : list) {
    PostureRow r{text(d, "hostname"), text(d, "address")};
    if (const json::value* rep = member(d, "report"); rep && rep->is_object()) {
      r.report = &rep->get_object();
      const json::value* s = member(r.report, "score");
      r.score = s ? static_cast<int64_t>(number(*s)) : 0;
    }
    rows.push_back(std::move(r));
  }
  // Ascending score, lowest first; stable_sort keeps the server's order among equal scores.
  std::stable_sort(rows.begin(), rows.end(), [](const PostureRow& a, const PostureRow& b) { return a.score < b.score; });
  std::string out;
  for (const auto& r : rows) {
    if (!r.report) {
      out += fmt::format("{:<20} {:<14} not scanned yet\n", r.hostname, r.address);
      continue;
    }
    std::vector<const json::object*> failing;
    int crit = 0, high = 0, medium = 0;
    if (const json::value* f = member(r.report, "findings"); f && f->is_array()) {
      for (const auto& e : f->get_array()) {
        const json::object* fo = e.if_object();
        // Only findings whose status is exactly "fail" are listed; severities other than the three
        // named are listed but not counted.
        if (!fo || text(fo, "status") != "fail") continue;
        failing.push_back(fo);
        std::string sev = text(fo, "severity");
        if (sev == "critical") crit++;
        if (sev == "high") high++;
        if (sev == "medium") medium++;
      }
    }
    base::Time scanned;
    // An absent or unreadable scan time leaves the zero time, which ago() prints as "never".
    if (auto t = base::parseRFC3339(text(r.report, "scanned"))) scanned = *t;
    out += fmt::format("{} {} score {:>3}  ({} critical, {} high, {} medium)  {} {}  scanned {}\n",
                       base::padRight(r.hostname, 20), base::padRight(r.address, 14), r.score, crit, high, medium,
                       text(r.report, "os_name"), text(r.report, "os_version"), ago(scanned, now));
    for (const json::object* f : failing) {
      out += fmt::format("    [{}] {}: {}\n", text(f, "severity"), text(f, "title"), text(f, "detail"));
    }
  }
  return out;
}

// Validity and reusability come from the flags sent with the request; only the key itself is read
// from the reply.
std::string printJoinKey(const PrintInput& in, const json::object* reply) {
  std::string key = valueText(member(reply, "key"));
  std::string out = fmt::format("Join key (valid {}h{}):\n  {}\n\n", in.flags.integer("ttl-hours"),
                                in.flags.on("reusable") ? ", reusable" : ", one server", key);
  out += "On the storage server:\n";
  out += fmt::format(
      "  merivane-storage -coord {} -join {} -data /var/lib/merivane-storage -listen :7100 "
      "-advertise THIS-SERVER:7100 [-zone ZONE]\n",
      in.coord, key);
  return out;
}

}  // namespace

// Integers and floats both pass through number() and formatFloat, so 3 and 3.0 print the same.
std::string valueText(const json::value* v) {
  if (!v) return "<nil>";
  switch (v->kind()) {
    case json::kind::null: return "<nil>";
    case json::kind::bool_: return v->get_bool() ? "true" : "false";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return base::formatFloat(number(*v));
    case json::kind::string: return std::string(v->get_string());
    case json::kind::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v->get_array()) {
        if (!first) out += " ";
        first = false;
        out += valueText(&e);
      }
      return out + "]";
    }
    case json::kind::object: {
      // Keys are sorted by byte value before printing: {"b":1,"a":true} becomes "map[a:true b:1]".
      std::vector<std::pair<std::string_view, const json::value*>> kv;
      for (const auto& e : v->get_object()) kv.emplace_back(std::string_view(e.key()), &e.value());
      std::sort(kv.begin(), kv.end());
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, val] : kv) {
        if (!first) out += " ";
        first = false;
        out += std::string(k) + ":" + valueText(val);
      }
      return out + "]";
    }
  }
  return "";
}

// The parse only validates and its result is dropped; the loop below walks the original text byte
// by byte. Whitespace outside strings is dropped and replaced by the layout below, so compact and
// already indented input give the same output.
std::optional<std::string> indentJSON(std::string_view text) {
  boost::system::error_code ec;
  json::parse(text, ec, json::make_shared_resource<json::monotonic_resource>());
  if (ec) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"': {
        size_t j = i + 1;
        while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        out.append(text.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[': {
        out += c;
        char close = c == '{' ? '}' : ']';
        size_t j = i + 1;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) j++;
        // An empty container stays on one line even with blanks inside: "[ ]" prints "[]" and
        // opens no level.
        if (j < text.size() && text[j] == close) {
          out += close;
          i = j;
        } else {
          depth++;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        // Dedents before the line break, so the closer lines up with the line that opened it:
        // {"a":1} becomes "{", then "  "a": 1", then "}".
        depth--;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        // Only colons outside strings reach here, because string contents are copied whole in the
        // quote case.
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string alignTable(const std::vector<std::vector<std::string>>& rows) {
  // Each cell's width once: a long table is measured and written in one pass
  // over it each.
  std::vector<size_t> width;
  // Every cell's width in row order, read back in the same order through k in the second pass.
  std::vector<size_t> cellWidth;
  size_t bytes = 0;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); i++) {
      // Width counts runes, not bytes, so multi-byte text does not push its column out.
      size_t n = base::runeCount(r[i]);
      cellWidth.push_back(n);
      bytes += r[i].size();
      // The last cell of a row sets no column width because it is never padded; cells of widths 4
      // and 7 in column 0 give that column width 9.
      if (i + 1 == r.size()) continue;
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], n + 2);
    }
  }
  std::string out;
  size_t lineWidth = 0;
  for (size_t w : width) lineWidth += w;
  // Cell bytes plus at most a full line of padding and a line feed per row bound the output, so
  // one reservation is enough.
  out.reserve(bytes + rows.size() * (lineWidth + 1));
  size_t k = 0;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); i++, k++) {
      out += r[i];
      // Pads to the column width minus the cell's own width; a row shorter than the others just
      // ends early.
      if (i + 1 < r.size()) out.append(width[i] - cellWidth[k], ' ');
    }
    out += '\n';
  }
  return out;
}

std::string ago(const base::Time& t, const base::Time& now) {
  if (t.isZero()) return "never";
  auto d = now.sub(t);
  constexpr std::chrono::nanoseconds m = std::chrono::minutes(1);
  // Half away from zero, as durations round.
  auto r = d.count() >= 0 ? (d + m / 2) / m * m : -((-d + m / 2) / m * m);
  return base::formatDuration(r) + " ago";
}

base::Result<json::value> decodeReply(std::string_view reply) {
  // A blank reply is checked first so that it gets its own message rather than a parse error.
  if (base::trimSpace(reply).empty()) return base::fail("the server sent an empty answer");
  boost::system::error_code ec;
  // One arena for the whole reply: a long list decodes without a heap
  // allocation per value.
  json::value v = json::parse(reply, ec, json::make_shared_resource<json::monotonic_resource>());
  // A failure is classified: text starting with '<' is reported as a web page with a hint about
  // --coord, anything else by its quoted start.
  if (!ec) return v;
  if (looksLikeHTML(reply)) {
    return base::fail("the server answered with a web page instead of JSON (is --coord the coordination server?)");
  }
  return base::fail("the server's answer is not JSON: " + preview(reply));
}

// Example: with "{name:-8}|{.id}", flag name "db" and reply {"id":7}, the result is "db" padded to
// 8 characters, then "|7".
base::Result<std::string> fillTemplate(std::string_view tmpl, const PrintInput& in, const json::object* obj) {
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, open - i));
    size_t close = tmpl.find('}', open);
    std::string_view field = tmpl.substr(open + 1, close - open - 1);
    i = close + 1;
    size_t width = 0;
    // Only the ":-" form sets a width; an unreadable width gives 0, which means no padding.
    if (size_t colon = field.find(":-"); colon != std::string_view::npos) {
      width = static_cast<size_t>(std::atoi(std::string(field.substr(colon + 2)).c_str()));
      field = field.substr(0, colon);
    }
    std::string v;
    if (field.starts_with(".")) {
      v = valueText(member(obj, field.substr(1)));
    } else if (field == "command") {
      v = std::string(in.cmd.name);
    } else if (field == "coord") {
      v = std::string(in.coord);
    } else {
      // Any other name is read as a text flag; a name missing from the flag table aborts inside
      // Flags::text.
      v = in.flags.text(field);
    }
    out += width ? base::padRight(v, width) : v;
  }
  return out;
}

base::Result<std::string> render(const PrintInput& in) {
  const Command& c = in.cmd;
  switch (c.printer) {
    case Printer::kPretty: {
      // An empty reply is not an error here: it prints nothing.
      if (base::trimSpace(in.reply).empty()) return std::string();
      auto pretty = indentJSON(base::trimSpace(in.reply));
      // decodeReply runs only to get its more specific message (empty answer, web page or quoted
      // start); if it succeeds anyway, the generic message is used.
      if (!pretty) {
        auto d = decodeReply(in.reply);
        return std::unexpected(d ? base::Error("the server's answer is not JSON") : d.error());
      }
      return *pretty + "\n";
    }
    case Printer::kLine: {
      json::value v;
      const json::object* obj = nullptr;
      // The reply is decoded only when the template reads a reply field, so a line built from
      // flags alone prints whatever the reply body holds.
      if (c.text.find("{.") != std::string_view::npos) {
        auto d = decodeReply(in.reply);
        if (!d) return std::unexpected(d.error());
        // v owns the decoded tree that obj points into, so it must stay alive until fillTemplate
        // returns.
        v = std::move(*d);
        obj = v.if_object();
        if (!obj) return base::fail("unexpected answer from the server: want an object, got " + preview(in.reply));
      }
      auto line = fillTemplate(c.text, in, obj);
      if (!line) return line;
      return *line + "\n";
    }
    case Printer::kRows:
    case Printer::kTable:
    case Printer::kPosture:
    case Printer::kRollouts: {
      auto d = decodeReply(in.reply);
      if (!d) return std::unexpected(d.error());
      auto list = objectList(*d);
      if (!list) return std::unexpected(list.error());
      if (c.printer == Printer::kTable) return printTable(c, *list);
      if (c.printer == Printer::kPosture) return printPosture(*list, in.now);
      if (c.printer == Printer::kRollouts) return printRollouts(*list);
      // kRows: the template is filled once per list element, each element supplying the "{.key}"
      // fields.
      std::string out;
      for (const json::object* o : *list) {
        auto line = fillTemplate(c.text, in, o);
        if (!line) return line;
        out += *line + "\n";
      }
      return out;
    }
    case Printer::kJoinKey: {
      auto d = decodeReply(in.reply);
      if (!d) return std::unexpected(d.error());
      if (!d->is_object()) return base::fail("unexpected answer from the server: want an object");
      return printJoinKey(in, &d->get_object());
    }
  }
  return std::string();
}

}  // namespace merivane::admin
