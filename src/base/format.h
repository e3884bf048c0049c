// Go-style rendering of a list of values: the plain (Sprint), line (Sprintln)
// and printf (Sprintf) forms that the agent's log lines and messages use.
// Operators and the service already read texts produced by these rules, so
// spacing and verb behaviour follow Go's fmt package:
//
//   Sprint   values concatenated; a space between two neighbours only when
//            neither is a text ("a", 1, 2, "b" -> "a1 2b").
//   Sprintln values separated by single spaces, then "\n".
//   Sprintf  printf verbs %v %s %q %d %x %X %o %b %c %f %F %e %E %g %G %t %p %%
//            with flags "+- #0", width and precision (digits or *). A verb that
//            does not fit its value, a missing or an extra value never throws:
//            it renders as Go does, e.g. "%!d(string=x)", "%!s(MISSING)",
//            "%!(EXTRA int=1)".
//
// Value is a borrowed view of one argument: it may refer to the caller's text,
// so it must not outlive the full expression that created it. It accepts
// bool, integers, enums, floating point, anything convertible to
// std::string_view (texts), base::Error (its message), std::exception (what()),
// std::chrono durations (Go's Duration text, "1.5s"), pointers, and any type
// with a `std::string String() const` member.
//
// All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace zi::base {

class Value {
 public:
  enum class Kind { kBool, kInt, kUint, kFloat, kText, kError, kDuration, kPointer, kStringer };

  template <class T>
  Value(const T& v) {  // NOLINT(google-explicit-constructor): implicit by design
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      kind_ = Kind::kBool;
      u_ = v ? 1 : 0;
    } else if constexpr (std::is_same_v<D, char>) {
      kind_ = Kind::kText;
      text_ = std::string_view(&v, 1);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      kind_ = Kind::kInt;
      i_ = static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<D>) {
      kind_ = Kind::kUint;
      u_ = static_cast<uint64_t>(v);
    } else if constexpr (std::is_enum_v<D>) {
      using U = std::underlying_type_t<D>;
      if constexpr (std::is_signed_v<U>) {
        kind_ = Kind::kInt;
        i_ = static_cast<int64_t>(v);
      } else {
        kind_ = Kind::kUint;
        u_ = static_cast<uint64_t>(v);
      }
    } else if constexpr (std::is_floating_point_v<D>) {
      kind_ = Kind::kFloat;
      f_ = static_cast<double>(v);
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
      kind_ = Kind::kText;
      text_ = v ? std::string_view(v) : std::string_view("<nil>");
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
      kind_ = Kind::kText;
      text_ = std::string_view(v);
    } else if constexpr (std::is_same_v<D, Error>) {
      kind_ = Kind::kError;
      text_ = v.message();
    } else if constexpr (std::is_base_of_v<std::exception, D>) {
      kind_ = Kind::kError;
      text_ = v.what();
    } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
      kind_ = Kind::kDuration;
      i_ = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    } else if constexpr (requires {
                           { v.String() } -> std::convertible_to<std::string>;
                         }) {
      kind_ = Kind::kStringer;
      owned_ = v.String();
    } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
      kind_ = Kind::kPointer;
      u_ = reinterpret_cast<uintptr_t>(static_cast<const void*>(v));
    } else {
      static_assert(sizeof(D) == 0, "zi::base::Value: no text form for this type");
    }
  }

  Kind kind() const { return kind_; }
  // True for texts only: the plain form puts no space next to them.
  bool IsText() const { return kind_ == Kind::kText; }
  // The text of a text, error or String() value.
  std::string_view Text() const {
    return kind_ == Kind::kStringer ? std::string_view(owned_) : text_;
  }
  int64_t Int() const { return i_; }
  uint64_t Uint() const { return u_; }
  double Float() const { return f_; }

  // Appends the %v form.
  void AppendTo(std::string& out) const;

 private:
  Kind kind_ = Kind::kText;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string_view text_;
  std::string owned_;
};

std::string Sprint(std::span<const Value> values);
std::string Sprintln(std::span<const Value> values);
std::string Sprintf(std::string_view format, std::span<const Value> values);

inline std::string Sprint(std::initializer_list<Value> values) {
  return Sprint(std::span<const Value>(values.begin(), values.size()));
}
inline std::string Sprintln(std::initializer_list<Value> values) {
  return Sprintln(std::span<const Value>(values.begin(), values.size()));
}
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Sprintf(format, std::span<const Value>());
  } else {
    const Value values[] = {Value(args)...};
    return Sprintf(format, std::span<const Value>(values));
  }
}

// Go's strconv.Quote: a double-quoted text with Go escapes (\n, \t, \", \\,
// \x.. for control and invalid UTF-8 bytes, \u.... for unprintable runes).
std::string Quote(std::string_view s);

}  // namespace zi::base
