/*
 * Produces JSON text, gives access to parsed JSON, and moves whole files between disk and memory.
 * The writing methods append to one string, while a stack with one flag per open container decides
 * where commas and line breaks go; so every Begin needs its End, and a key must be followed by one
 * value. For reading, text is parsed into a tree that a caller's function then walks through small
 * accessors, with exceptions on the way turned into Error values. The file functions treat
 * contents as raw bytes and know nothing of JSON.
 */
#include "setting/setting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

namespace qv::setting {

namespace {

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  // Lower-cased so that the text reads on after a colon, as in "open x: no such file or
  // directory".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

void appendEscaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          // Kept out of the text so that it can be embedded in HTML safely.
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copy valid sequences, replace invalid bytes by U+FFFD.
    // Lead bytes 0x80–0xC1 and 0xF5–0xFF never start a valid sequence.
    int len = (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xC2 && c <= 0xDF) ? 2 : 0;
    // A sequence cut off by the end of the text counts as invalid, so the loop below never reads
    // past it.
    bool valid = len > 0 && i + len <= s.size();
    uint32_t cp = 0;
    if (valid) {
      // Keeps the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for three, 0x07 for
      // four. Each continuation byte then adds six bits.
      cp = c & (0x7F >> len);
      for (int k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          valid = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Rejects overlong forms, surrogates and values above U+10FFFF. E0 80 80, for instance,
      // decodes to 0, which is below 0x800. Overlong two-byte forms are already excluded by the
      // lead byte range starting at 0xC2.
      if (valid && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                    (cp >= 0xD800 && cp <= 0xDFFF)))
        valid = false;
    }
    if (!valid) {
      out += "\\ufffd";
      // Only one byte is skipped, so a valid character right after a bad byte is still found; a
      // cut-off E2 82 gives two replacements.
      ++i;
      continue;
    }
    // Legal in JSON strings, but older JavaScript treats these two as line ends inside string
    // literals.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
}

}  // namespace

// ---- Writer ----------------------------------------------------------------------------------

void Writer::newline() {
  if (indent_.empty()) return;
  out_ += '\n';
  for (size_t i = 0; i < hasItems_.size(); ++i) out_ += indent_;
}

void Writer::beforeValue() {
  // The value belongs to the key just written. Key has already placed the comma and line break for
  // the whole member, so nothing is added here.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasItems_.empty()) {
    if (hasItems_.back()) out_ += ',';
    hasItems_.back() = true;
    newline();
  }
}

void Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  hasItems_.push_back(false);
}

void Writer::EndObject() {
  bool had = hasItems_.back();
  hasItems_.pop_back();
  // The level is popped first, so the closing bracket lines up with the line that opened the
  // container. An empty container stays on one line as {}.
  if (had) newline();
  out_ += '}';
}

void Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  hasItems_.push_back(false);
}

void Writer::EndArray() {
  // Shares the closing logic of objects, then overwrites the brace it just wrote.
  EndObject();
  out_.back() = ']';
}

void Writer::Key(std::string_view key) {
  beforeValue();
  out_ += '"';
  appendEscaped(out_, key);
  out_ += indent_.empty() ? "\":" : "\": ";
  afterKey_ = true;
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Int(int64_t v) {
  beforeValue();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::UInt(uint64_t v) {
  beforeValue();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Float(double v, int bits) {
  beforeValue();
  if (!std::isfinite(v)) {
    // The error is kept for ToJSON to return; null is written only to keep the text well formed.
    Fail("json: unsupported value: " + std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    out_ += "null";
    return;
  }
  // Plain decimals, or exponent form for very small and very large magnitudes (1e-7, 1e+21),
  // always the shortest digits that read back to the same value of the field's width.
  char buf[64];
  double a = std::fabs(v);
  // These limits also bound the fixed form to a few dozen characters, so it fits buf with its
  // terminator.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  // Converted as a float so that the digits are the shortest for that width: 0.1f gives 0.1,
  // whereas as a double it would give 0.10000000149011612.
  if (bits == 32) {
    float f = static_cast<float>(v);
    a = std::fabs(f);
    sci = a != 0 && (a < 1e-6f || a >= 1e21f);
    auto r = std::to_chars(buf, buf + sizeof buf, f,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
    *r.ptr = 0;
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, v,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
    *r.ptr = 0;
  }
  std::string s = buf;
  if (sci) {
    // e-07 → e-7
    size_t n = s.size();
    // to_chars writes at least two exponent digits. Only a leading zero is dropped, so 1e-10 stays
    // as it is, and positive exponents here start at 21.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out_ += s;
}

void Writer::String(std::string_view s) {
  beforeValue();
  out_ += '"';
  appendEscaped(out_, s);
  out_ += '"';
}

// ---- reading --------------------------------------------------------------------------------

Kind KindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return Kind::Null;
    case Json::value_t::boolean:
      return Kind::Bool;
    // The parser stores non-negative integers as unsigned, so from parsed text this kind means a
    // negative number.
    case Json::value_t::number_integer:
      return Kind::Int;
    case Json::value_t::number_unsigned:
      return Kind::UInt;
    case Json::value_t::number_float:
      return Kind::Float;
    case Json::value_t::string:
      return Kind::String;
    case Json::value_t::array:
      return Kind::Array;
    case Json::value_t::object:
      return Kind::Object;
    // Binary and discarded values count as null, which ReadValue passes over without changing the
    // target.
    default:
      return Kind::Null;
  }
}

const char* KindName(const Json& j) {
  switch (KindOf(j)) {
    case Kind::Bool:
      return "bool";
    case Kind::Int:
    case Kind::UInt:
    case Kind::Float:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
    default:
      return "null";
  }
}

bool GetBool(const Json& j) {
  return j.get<bool>();
}
int64_t GetInt(const Json& j) {
  return j.get<int64_t>();
}
uint64_t GetUInt(const Json& j) {
  return j.get<uint64_t>();
}
double GetDouble(const Json& j) {
  return j.get<double>();
}
// The reference points into j and is valid only while j lives unchanged.
const std::string& GetString(const Json& j) {
  return j.get_ref<const std::string&>();
}
size_t ArraySize(const Json& j) {
  return j.size();
}
const Json& ArrayAt(const Json& j, size_t i) {
  // The index is not checked here; it must be below ArraySize(j).
  return j[i];
}

void ForEachMember(const Json& j, const std::function<void(const std::string&, const Json&)>& fn) {
  // The library's default object keeps its keys sorted, so members arrive in key order, not in the
  // order of the text.
  for (auto it = j.begin(); it != j.end(); ++it) fn(it.key(), it.value());
}

bool KeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative char values, which bytes above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string NumberText(const Json& j) {
  return j.dump();
}

Error TypeError(const Json& j, std::string_view what) {
  std::string got = KindName(j);
  // Numbers show their value, since the kind may be right and only the range wrong: 300 read into
  // a uint8_t gives "cannot unmarshal number 300 into a value of type integer".
  if (got == "number") got = "number " + j.dump();
  return Error("json: cannot unmarshal " + got + " into a value of type " + std::string(what));
}

Error ParseJson(std::string_view text, Json& out) {
  try {
    // parse throws on malformed text before the assignment happens, so out keeps its old value.
    out = Json::parse(text);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return Ok();
}

Error ParseInto(std::string_view text, const std::function<Error(const Json&)>& read) {
  Json j;
  if (Error e = ParseJson(text, j)) return e;
  // The accessors throw when a value has another type than asked for; that ends here as an Error
  // as well.
  try {
    return read(j);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// ---- files ----------------------------------------------------------------------------------

Error readWholeFile(const std::string& path, std::string& out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Error("File " + path + " issue. stat " + path + ": " + errnoText(errno) + " ");
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("Read file " + path + " issue. open " + path + ": " + errnoText(errno) + " ");
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      return Error("Read file " + path + " issue. read " + path + ": " + errnoText(e) + " ");
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Assigned only once the end of the file is reached, so a failed read leaves out untouched.
  out = std::move(data);
  return Ok();
}

Error writeWholeFile(const std::string& path, const std::string& data) {
  // Written beside the target and renamed over it once complete: a reader (or a crash, a full disk
  // or a file-size limit) never leaves a half-written record behind under the real name.
  static std::atomic<uint64_t> serial{0};
  // The process id separates processes and the counter separates calls within one. Staying in the
  // target's directory keeps the rename on one file system, which rename requires.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Error("open " + tmp + ": " + errnoText(errno));
  // Takes the error number by value, so it is read before close and unlink can change errno. The
  // temporary file is removed on each failure after it was created.
  auto fail = [&](const char* what, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Error(std::string(what) + " " + path + ": " + errnoText(e));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // write may accept only part of the data; the loop goes on from there.
    off += static_cast<size_t>(n);
  }
  const int closed = ::close(fd);
  // Marks the descriptor as gone, so that fail does not close it a second time, when its number
  // may already belong to another file.
  fd = -1;
  // Some file systems report a failed write only at close, so this is checked before the target is
  // replaced.
  if (closed != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return Ok();
}

}  // namespace qv::setting
