// Declarative JSON records.
//
// A record type lists its keys once, in the order they are written:
//
//   struct Peer {
//     std::string device_id;
//     std::string access;
//     static constexpr std::string_view kName = "Peer";
//     static constexpr auto fields() {
//       using namespace merivane::base::rec;
//       return std::make_tuple(field("device_id", &Peer::device_id),
//                              field("access", &Peer::access, kOmit));
//     }
//   };
//
// Encoding writes the keys in that order and leaves out an "omit" key whose
// value is empty (false, 0, "", an empty list or map, an absent optional).
// Records, times and text-valued types (keys) are never empty. Decoding
// matches keys without regard to letter case, ignores unknown keys, and
// leaves a member unchanged for null (lists, maps and optionals are reset).
//
// Supported member types: std::string, bool, integers, double, Time, Bytes
// (Base64), std::vector, std::map<std::string, T>, std::optional (a
// reference), records, Raw (any JSON, carried unchanged), and types with
// `std::string marshalText() const` / `Status unmarshalText(std::string_view)`.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"

namespace merivane::base::rec {

inline constexpr bool kOmit = true;

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  bool omit;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, bool omit = false) {
  return Field<C, M>{key, member, omit};
}

// Bytes written as standard Base64 text.
struct Bytes {
  std::vector<uint8_t> data;
  bool operator==(const Bytes&) const = default;
};

// Any JSON value, kept as it came. Empty when null.
struct Raw {
  boost::json::value value;
  bool operator==(const Raw& o) const { return value == o.value; }
};

template <class T>
concept Record = requires { T::fields(); };

template <class T>
concept TextValue = requires(const T& c, T& m, std::string_view s) {
  { c.marshalText() } -> std::convertible_to<std::string>;
  { m.unmarshalText(s) } -> std::same_as<Status>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

namespace detail {

void writeString(std::string& out, std::string_view s);
void writeDouble(std::string& out, double d);
// Any JSON value, written with the same string and number forms as records.
void writeValue(std::string& out, const boost::json::value& v);
std::string kindName(const boost::json::value& v);

// Where a decode failed: the message and the path to it.
struct DecodeError {
  std::string msg;
  std::vector<std::string> path;  // innermost first
  std::string text(std::string_view record) const;
};

inline bool mismatch(DecodeError& e, std::string_view want, const boost::json::value& v) {
  e.msg = "expected " + std::string(want) + ", got " + kindName(v);
  return false;
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return v.data.empty();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.value.is_null();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;  // records, times, text values
  }
}

template <class T>
void encode(std::string& out, const T& v);
template <class T>
bool decode(const boost::json::value& jv, T& out, DecodeError& e);

template <Record T>
void encodeRecord(std::string& out, const T& v) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& m = v.*(fd.member);
          if (fd.omit && isEmpty(m)) return;
          if (!first) out.push_back(',');
          first = false;
          out.push_back('"');
          out.append(fd.key);
          out.append("\":");
          encode(out, m);
        };
        (one(f), ...);
      },
      T::fields());
  out.push_back('}');
}

template <Record T>
struct FieldTable {
  using Fn = bool (*)(const boost::json::value&, T&, DecodeError&);
  static constexpr size_t N = std::tuple_size_v<decltype(T::fields())>;
  std::string_view keys[N ? N : 1];
  Fn fns[N ? N : 1];

  template <size_t I>
  static bool decodeField(const boost::json::value& jv, T& out, DecodeError& e) {
    constexpr auto f = std::get<I>(T::fields());
    return decode(jv, out.*(f.member), e);
  }
  template <size_t... I>
  constexpr FieldTable(std::index_sequence<I...>)
      : keys{std::get<I>(T::fields()).key...}, fns{&decodeField<I>...} {}
  constexpr FieldTable() : FieldTable(std::make_index_sequence<N>{}) {}

  // Exact match first (starting at the hint, since keys usually come in
  // order), then without regard to letter case.
  int find(std::string_view k, size_t hint) const {
    for (size_t i = 0; i < N; i++) {
      size_t j = (hint + i) % N;
      if (keys[j] == k) return static_cast<int>(j);
    }
    for (size_t i = 0; i < N; i++) {
      if (equalFold(keys[i], k)) return static_cast<int>(i);
    }
    return -1;
  }
};

template <Record T>
bool decodeRecord(const boost::json::value& jv, T& out, DecodeError& e) {
  if (jv.is_null()) return true;
  const auto* obj = jv.if_object();
  if (!obj) return mismatch(e, "object", jv);
  static constexpr FieldTable<T> table;
  size_t hint = 0;
  // A member of the wrong type does not stop the others from being read:
  // the first failure is reported once the whole object has been read.
  bool ok = true;
  DecodeError later;
  for (const auto& kv : *obj) {
    std::string_view k(kv.key().data(), kv.key().size());
    int i = table.find(k, hint);
    if (i < 0) continue;
    hint = static_cast<size_t>(i) + 1;
    DecodeError& sink = ok ? e : later;
    if (!table.fns[i](kv.value(), out, sink)) {
      if (ok) e.path.emplace_back(table.keys[i]);
      ok = false;
      later = DecodeError{};
    }
  }
  return ok;
}

template <class T>
void encode(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    writeString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    out.append(std::to_string(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    writeDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    out.push_back('"');
    out.append(formatRFC3339(v));
    out.push_back('"');
  } else if constexpr (std::is_same_v<T, Bytes>) {
    out.push_back('"');
    out.append(base64Encode(std::span<const uint8_t>(v.data)));
    out.push_back('"');
  } else if constexpr (std::is_same_v<T, Raw>) {
    writeValue(out, v.value);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      encode(out, *v);
    } else {
      out.append("null");
    }
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& x : v) {
      if (!first) out.push_back(',');
      first = false;
      encode(out, x);
    }
    out.push_back(']');
  } else if constexpr (IsMap<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out.push_back(',');
      first = false;
      writeString(out, k);
      out.push_back(':');
      encode(out, x);
    }
    out.push_back('}');
  } else if constexpr (Record<T>) {
    encodeRecord(out, v);
  } else if constexpr (TextValue<T>) {
    writeString(out, v.marshalText());
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON encoding");
  }
}

template <class T>
bool decode(const boost::json::value& jv, T& out, DecodeError& e) {
  if constexpr (std::is_same_v<T, Raw>) {
    out.value = jv;
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (jv.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return decode(jv, *out, e);
  } else if constexpr (IsVector<T>::value) {
    if (jv.is_null()) {
      out.clear();
      return true;
    }
    const auto* arr = jv.if_array();
    if (!arr) return mismatch(e, "array", jv);
    out.clear();
    out.resize(arr->size());
    for (size_t i = 0; i < arr->size(); i++) {
      if (!decode((*arr)[i], out[i], e)) {
        e.path.push_back("[" + std::to_string(i) + "]");
        return false;
      }
    }
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (jv.is_null()) {
      out.clear();
      return true;
    }
    const auto* obj = jv.if_object();
    if (!obj) return mismatch(e, "object", jv);
    out.clear();
    for (const auto& kv : *obj) {
      std::string key(kv.key());
      if (!decode(kv.value(), out[key], e)) {
        e.path.push_back(key);
        return false;
      }
    }
    return true;
  } else if constexpr (Record<T>) {
    return decodeRecord(jv, out, e);
  } else {
    if (jv.is_null()) return true;
    if constexpr (std::is_same_v<T, std::string>) {
      const auto* s = jv.if_string();
      if (!s) return mismatch(e, "string", jv);
      out.assign(s->data(), s->size());
      return true;
    } else if constexpr (std::is_same_v<T, bool>) {
      const auto* b = jv.if_bool();
      if (!b) return mismatch(e, "true or false", jv);
      out = *b;
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      if (const auto* i = jv.if_int64()) {
        if constexpr (std::is_unsigned_v<T>) {
          if (*i < 0 || static_cast<uint64_t>(*i) > std::numeric_limits<T>::max()) {
            e.msg = "number " + std::to_string(*i) + " out of range";
            return false;
          }
        } else {
          if (*i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) {
            e.msg = "number " + std::to_string(*i) + " out of range";
            return false;
          }
        }
        out = static_cast<T>(*i);
        return true;
      }
      if (const auto* u = jv.if_uint64()) {
        if (*u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          e.msg = "number " + std::to_string(*u) + " out of range";
          return false;
        }
        out = static_cast<T>(*u);
        return true;
      }
      return mismatch(e, "integer", jv);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!jv.is_number()) return mismatch(e, "number", jv);
      out = static_cast<T>(jv.to_number<double>());
      return true;
    } else if constexpr (std::is_same_v<T, Time>) {
      const auto* s = jv.if_string();
      if (!s) return mismatch(e, "time text", jv);
      auto t = parseRFC3339(std::string_view(s->data(), s->size()));
      if (!t) {
        e.msg = t.error().message();
        return false;
      }
      out = *t;
      return true;
    } else if constexpr (std::is_same_v<T, Bytes>) {
      const auto* s = jv.if_string();
      if (!s) return mismatch(e, "Base64 text", jv);
      auto b = base64Decode(std::string_view(s->data(), s->size()));
      if (!b) {
        e.msg = "illegal Base64 data";
        return false;
      }
      out.data = std::move(*b);
      return true;
    } else if constexpr (TextValue<T>) {
      const auto* s = jv.if_string();
      if (!s) return mismatch(e, "string", jv);
      Status st = out.unmarshalText(std::string_view(s->data(), s->size()));
      if (!st) {
        e.msg = st.error().message();
        return false;
      }
      return true;
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON decoding");
    }
  }
}

template <class T>
constexpr std::string_view recordName() {
  if constexpr (requires { T::kName; }) {
    return T::kName;
  } else {
    return "record";
  }
}

boost::json::value parseForDecode(std::string_view text, boost::json::storage_ptr sp,
                                  std::string& err);

}  // namespace detail

// Compact JSON.
template <class T>
std::string toJSON(const T& v) {
  std::string out;
  detail::encode(out, v);
  return out;
}

// Re-indents compact or spaced JSON text with the given indent per level.
std::string indentJSON(std::string_view json, std::string_view indent = "  ");

// JSON indented by two spaces per level.
template <class T>
std::string toJSONIndent(const T& v) {
  return indentJSON(toJSON(v));
}

// Decodes into an existing value; members not named in the text keep their
// values, and on error whatever was decoded before it stays.
template <class T>
Status fromJSON(std::string_view text, T& out) {
  boost::json::monotonic_resource mr;
  std::string perr;
  boost::json::value jv = detail::parseForDecode(text, &mr, perr);
  std::string_view name = detail::recordName<T>();
  if (!perr.empty()) return failf("decode {}: {}", name, perr);
  detail::DecodeError e;
  if (!detail::decode(jv, out, e)) return fail(e.text(name));
  return {};
}

template <class T>
Result<T> fromJSON(std::string_view text) {
  T out{};
  if (auto st = fromJSON(text, out); !st) return std::unexpected(st.error());
  return out;
}

// Decodes from an already parsed value.
template <class T>
Status fromValue(const boost::json::value& jv, T& out) {
  detail::DecodeError e;
  if (!detail::decode(jv, out, e)) return fail(e.text(detail::recordName<T>()));
  return {};
}

}  // namespace merivane::base::rec
