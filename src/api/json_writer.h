// A small JSON writer that produces exactly the bytes the service expects:
// keys in the order they are written, "<", ">" and "&" inside strings as
// \u003c, \u003e and \u0026 (as do U+2028 and U+2029), invalid UTF-8 as
// U+FFFD, floats in their shortest round-trip form (exponent form below
// 1e-6 and from 1e21), byte strings as padded standard base64, and no
// trailing newline.
//
// A float that JSON cannot hold (NaN, infinity) does not abort the document:
// the writer remembers the error "json: unsupported value: NaN" (or +Inf,
// -Inf), which the caller reads from error() before sending.
//
// Thread-safety: one writer per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zi::api {

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next value inside an object.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Bytes(std::string_view bytes);  // base64 text
  void Int(int64_t v);
  void Uint(uint64_t v);
  void UintAsString(uint64_t v);  // "18446744073709551615"
  void Float(double v);
  void Bool(bool v);
  void Null();
  // Inserts already-encoded JSON as it is.
  void Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  const std::optional<base::Error>& error() const { return error_; }

 private:
  void BeforeValue();

  std::string out_;
  std::vector<bool> first_;  // one entry per open container: no element yet
  bool after_key_ = false;
  std::optional<base::Error> error_;
};

// Standard base64 with padding.
std::string Base64(std::string_view bytes);
// A JSON string literal with the escaping above.
std::string JsonQuote(std::string_view s);

}  // namespace zi::api
