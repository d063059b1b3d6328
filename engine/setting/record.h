// One mechanism for every JSON record of the system.
//
// A record lists its fields once, with their JSON keys, in the order they are written:
//
//   struct Pair {
//     std::string Name;
//     float Depth = 0;
//     static constexpr auto Fields() {
//       return std::tuple{setting::Field("Name", &Pair::Name), setting::Field("Depth", &Pair::Depth)};
//     }
//   };
//
// Writing gives the keys in that order; reading matches keys without regard to case, ignores
// unknown keys and keeps going past a value of the wrong type (that field keeps its value, the
// first such problem is returned). Numbers, booleans, text, lists, maps with text keys and nested
// records work out of the box; other types specialise setting::Codec<T>.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/fields.h"
#include "core/error.h"

namespace qv::setting {

using Json = nlohmann::json;

// A record's field list is written with these (see base/fields.h).
using base::Field;
using base::FieldDef;

template <class T>
concept Record = requires {
  T::Fields();
};

// ---- writing -------------------------------------------------------------------------------

// Streams JSON text. With an empty indent the output is compact; otherwise each member or element
// sits on its own line, indented by `indent` per level, with ": " after keys.
class Writer {
 public:
  explicit Writer(std::string indent = "") : indent_(std::move(indent)) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void UInt(uint64_t v);
  void Float(double v, int bits);  // bits: 32 or 64, the shortest text that reads back exactly
  void String(std::string_view s);

  const Error& err() const { return err_; }
  void Fail(std::string msg) {
    if (!err_) err_ = Error(std::move(msg));
  }
  std::string& str() { return out_; }

 private:
  void beforeValue();
  void newline();
  std::string out_;
  std::string indent_;
  std::vector<bool> hasItems_;  // per open container: whether it has an element yet
  bool afterKey_ = false;
  Error err_;
};

template <class T>
struct Codec;  // specialise for custom types: static void Write(Writer&, const T&); static Error Read(const
               // Json&, T&)

template <class T>
void WriteValue(Writer& w, const T& v);

// ---- reading -------------------------------------------------------------------------------

// Thin access to a parsed JSON value; keeps the heavy JSON header out of every record's translation unit.
enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
Kind KindOf(const Json& j);
const char* KindName(const Json& j);
bool GetBool(const Json& j);
int64_t GetInt(const Json& j);
uint64_t GetUInt(const Json& j);
double GetDouble(const Json& j);
const std::string& GetString(const Json& j);
size_t ArraySize(const Json& j);
const Json& ArrayAt(const Json& j, size_t i);
void ForEachMember(const Json& j, const std::function<void(const std::string&, const Json&)>& fn);
bool KeyEquals(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::string NumberText(const Json& j);

Error TypeError(const Json& j, std::string_view what);

template <class T>
Error ReadValue(const Json& j, T& out);
template <class M>
void readField(const Json& v, M& member, Error& first, const char* key);

// ---- implementation of the generic codecs --------------------------------------------------

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
concept HasCodec = requires(Writer& w, const T& v, const Json& j, T& o) {
  Codec<T>::Write(w, v);
  { Codec<T>::Read(j, o) } -> std::same_as<Error>;
};

template <class T>
void WriteValue(Writer& w, const T& v) {
  if constexpr (HasCodec<T>) {
    Codec<T>::Write(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.UInt(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float(static_cast<double>(v), sizeof(T) == 4 ? 32 : 64);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, e);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteValue(w, e);
    }
    w.EndObject();
  } else if constexpr (Record<T>) {
    w.BeginObject();
    std::apply([&](const auto&... f) { ((w.Key(f.key), WriteValue(w, v.*(f.member))), ...); }, T::Fields());
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// Writes a record's keys and values into the object being written (after BeginObject), for an
// object that holds more keys beside the record's own.
template <Record T>
void WriteFields(Writer& w, const T& v) {
  std::apply([&](const auto&... f) { ((w.Key(f.key), WriteValue(w, v.*(f.member))), ...); }, T::Fields());
}

template <class T>
Error ReadValue(const Json& j, T& out) {
  const Kind k = KindOf(j);
  if (k == Kind::Null) return Ok();  // null leaves the value as it was
  if constexpr (HasCodec<T>) {
    return Codec<T>::Read(j, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (k != Kind::Bool) return TypeError(j, "bool");
    out = GetBool(j);
    return Ok();
  } else if constexpr (std::is_integral_v<T>) {
    if (k == Kind::Int) {
      int64_t v = GetInt(j);
      if constexpr (std::is_signed_v<T>) {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
          return TypeError(j, "integer");
      } else {
        if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) return TypeError(j, "integer");
      }
      out = static_cast<T>(v);
      return Ok();
    }
    if (k == Kind::UInt) {
      uint64_t v = GetUInt(j);
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError(j, "integer");
      out = static_cast<T>(v);
      return Ok();
    }
    return TypeError(j, "integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (k != Kind::Int && k != Kind::UInt && k != Kind::Float) return TypeError(j, "number");
    double v = GetDouble(j);
    if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<T>::max()))
      return TypeError(j, "number");
    out = static_cast<T>(v);
    return Ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (k != Kind::String) return TypeError(j, "string");
    out = GetString(j);
    return Ok();
  } else if constexpr (IsVector<T>::value) {
    if (k != Kind::Array) return TypeError(j, "array");
    T fresh;
    fresh.resize(ArraySize(j));
    Error first;
    for (size_t i = 0; i < fresh.size(); ++i) {
      Error e = ReadValue(ArrayAt(j, i), fresh[i]);
      if (e && !first) first = e;
    }
    out = std::move(fresh);
    return first;
  } else if constexpr (IsStringMap<T>::value) {
    if (k != Kind::Object) return TypeError(j, "object");
    Error first;
    ForEachMember(j, [&](const std::string& key, const Json& v) {
      typename T::mapped_type e{};
      auto it = out.find(key);
      if (it != out.end()) e = it->second;
      Error err = ReadValue(v, e);
      if (err) {
        if (!first) first = err;
        return;
      }
      out[key] = std::move(e);
    });
    return first;
  } else if constexpr (Record<T>) {
    if (k != Kind::Object) return TypeError(j, "object");
    Error first;
    constexpr auto fields = T::Fields();
    ForEachMember(j, [&](const std::string& key, const Json& v) {
      // An exact key match wins; otherwise the first field whose key matches without regard to case.
      bool done = false;
      std::apply(
          [&](const auto&... f) {
            ((!done && key == f.key ? (done = true, readField(v, out.*(f.member), first, f.key)) : void()),
             ...);
          },
          fields);
      if (done) return;
      std::apply(
          [&](const auto&... f) {
            ((!done && KeyEquals(key, f.key) ? (done = true, readField(v, out.*(f.member), first, f.key))
                                             : void()),
             ...);
          },
          fields);
    });
    return first;
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

template <class M>
void readField(const Json& v, M& member, Error& first, const char* key) {
  Error e = ReadValue(v, member);
  if (e && !first) first = Error(e.message() + " (field " + key + ")");
}

// ---- entry points --------------------------------------------------------------------------

// Parses `text` and reads it into `target`. Text that is not JSON leaves the target untouched.
Error ParseJson(std::string_view text, Json& out);
Error ParseInto(std::string_view text, const std::function<Error(const Json&)>& read);

template <class T>
Error FromJSON(std::string_view text, T& target) {
  return ParseInto(text, [&](const Json& j) { return ReadValue(j, target); });
}

// Encodes `value`; indent "" gives compact JSON, "\t" the form of the system's files.
template <class T>
Result<std::string> ToJSON(const T& value, const std::string& indent = "") {
  Writer w(indent);
  WriteValue(w, value);
  if (w.err()) return w.err();
  return std::move(w.str());
}

}  // namespace qv::setting
