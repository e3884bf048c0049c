// Option value kinds: how an option's text is read into its variable and how
// the variable is written back as text.
//
// Existing command lines, environment files and configuration files were
// written against Go's flag and strconv rules, so the accepted texts, the text
// forms and the two value errors ("parse error", "value out of range") follow
// those rules exactly:
//
//   bool            1 t T TRUE true True 0 f F FALSE false False -> "true"/"false"
//   int kinds       decimal, 0x.. 0o.. 0.. (octal) 0b.., "_" between digits
//   unsigned kinds  as int kinds, no sign
//   float           decimal, exponent, hex (0x1p-2), inf, nan -> Go %v form
//   duration        Go duration syntax -> Go Duration text (1h0m0s)
//   text            any, as is
//
// Thread-safety: an OptionValue writes its bound variable without locking;
// options are filled during start-up, before the tasks that read them start.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/clock.h"
#include "base/error.h"
#include "base/gofmt.h"

namespace zi::config {

// The value errors every kind reports (the caller adds the option name).
inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kRangeError = "value out of range";

// Go strconv.ParseBool.
base::Result<bool> ParseBool(std::string_view s);
// Go strconv.ParseInt(s, 0, bits) / ParseUint(s, 0, bits); bits is 1..64.
base::Result<int64_t> ParseInt(std::string_view s, int bits);
base::Result<uint64_t> ParseUint(std::string_view s, int bits);
// Go strconv.ParseFloat(s, 64). Overflow is a range error; underflow gives 0.
base::Result<double> ParseFloat(std::string_view s);

// One option's binding to its variable. Set leaves the variable unchanged
// when it fails.
class OptionValue {
 public:
  virtual ~OptionValue() = default;
  virtual base::Result<void> Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A bool option given alone on the command line means true.
  virtual bool IsBoolFlag() const { return false; }
  // The bound variable; two options bound to one variable share one value.
  virtual const void* Target() const = 0;
};

// A value that reads and writes its own text (StringSlice, StringChoose, ...).
template <class T>
concept SelfFormatting = requires(T& v, const T& cv, std::string_view s) {
  { v.Set(s) } -> std::same_as<base::Result<void>>;
  { cv.String() } -> std::convertible_to<std::string>;
};

namespace internal {

template <class T>
class BoolValue final : public OptionValue {
 public:
  explicit BoolValue(T* v) : v_(v) {}
  base::Result<void> Set(std::string_view text) override {
    auto b = ParseBool(text);
    if (!b) return std::unexpected(b.error());
    *v_ = static_cast<T>(*b);
    return {};
  }
  std::string String() const override { return static_cast<bool>(*v_) ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  const void* Target() const override { return v_; }

 private:
  T* v_;
};

// T is the variable (an integer or an enum); I is the integer kind it is read as.
template <class T, class I>
class IntValue final : public OptionValue {
 public:
  explicit IntValue(T* v) : v_(v) {}
  base::Result<void> Set(std::string_view text) override {
    constexpr int bits = static_cast<int>(sizeof(I) * 8);
    if constexpr (std::is_signed_v<I>) {
      auto n = ParseInt(text, bits);
      if (!n) return std::unexpected(n.error());
      *v_ = static_cast<T>(static_cast<I>(*n));
    } else {
      auto n = ParseUint(text, bits);
      if (!n) return std::unexpected(n.error());
      *v_ = static_cast<T>(static_cast<I>(*n));
    }
    return {};
  }
  std::string String() const override { return std::to_string(static_cast<I>(*v_)); }
  const void* Target() const override { return v_; }

 private:
  T* v_;
};

class FloatValue final : public OptionValue {
 public:
  explicit FloatValue(double* v) : v_(v) {}
  base::Result<void> Set(std::string_view text) override;
  std::string String() const override { return base::FormatFloat(*v_); }
  const void* Target() const override { return v_; }

 private:
  double* v_;
};

class DurationValue final : public OptionValue {
 public:
  explicit DurationValue(base::Duration* v) : v_(v) {}
  base::Result<void> Set(std::string_view text) override;
  std::string String() const override { return base::FormatDuration(*v_); }
  const void* Target() const override { return v_; }

 private:
  base::Duration* v_;
};

class TextValue final : public OptionValue {
 public:
  explicit TextValue(std::string* v) : v_(v) {}
  base::Result<void> Set(std::string_view text) override {
    v_->assign(text);
    return {};
  }
  std::string String() const override { return *v_; }
  const void* Target() const override { return v_; }

 private:
  std::string* v_;
};

template <class T>
class SelfValue final : public OptionValue {
 public:
  explicit SelfValue(T* v) : v_(v) {}
  base::Result<void> Set(std::string_view text) override { return v_->Set(text); }
  std::string String() const override { return std::string(v_->String()); }
  bool IsBoolFlag() const override {
    if constexpr (requires(const T& t) {
                    { t.IsBoolFlag() } -> std::convertible_to<bool>;
                  }) {
      return v_->IsBoolFlag();
    } else {
      return false;
    }
  }
  const void* Target() const override { return v_; }

 private:
  T* v_;
};

template <class I>
inline constexpr bool kIntKind = std::is_same_v<I, int64_t> || std::is_same_v<I, uint64_t> ||
                                 std::is_same_v<I, int32_t> || std::is_same_v<I, uint32_t>;

[[noreturn]] void UnsupportedKind(std::string_view name);

}  // namespace internal

// Binds `variable` as an option value. Kinds are tried in this order: 64-bit
// int, unsigned 64-bit, duration, float, unsigned, int, text, bool; then a
// type with Set/String; then an enum whose underlying type is one of the
// integer kinds or bool, bound as that kind. Anything else is a programming
// error: base::Fault "variable type not supported for option <name>".
template <class T>
std::unique_ptr<OptionValue> Bind(T* variable, std::string_view name) {
  using D = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<D, int64_t> || std::is_same_v<D, uint64_t> ||
                std::is_same_v<D, uint32_t> || std::is_same_v<D, int32_t>) {
    return std::make_unique<internal::IntValue<D, D>>(variable);
  } else if constexpr (std::is_same_v<D, long long> && sizeof(long long) == 8) {
    return std::make_unique<internal::IntValue<D, int64_t>>(variable);
  } else if constexpr (std::is_same_v<D, unsigned long long> && sizeof(unsigned long long) == 8) {
    return std::make_unique<internal::IntValue<D, uint64_t>>(variable);
  } else if constexpr (std::is_same_v<D, base::Duration>) {
    return std::make_unique<internal::DurationValue>(variable);
  } else if constexpr (std::is_same_v<D, double>) {
    return std::make_unique<internal::FloatValue>(variable);
  } else if constexpr (std::is_same_v<D, std::string>) {
    return std::make_unique<internal::TextValue>(variable);
  } else if constexpr (std::is_same_v<D, bool>) {
    return std::make_unique<internal::BoolValue<D>>(variable);
  } else if constexpr (SelfFormatting<D>) {
    return std::make_unique<internal::SelfValue<D>>(variable);
  } else if constexpr (std::is_enum_v<D>) {
    using U = std::underlying_type_t<D>;
    if constexpr (std::is_same_v<U, bool>) {
      return std::make_unique<internal::BoolValue<D>>(variable);
    } else if constexpr (internal::kIntKind<U>) {
      return std::make_unique<internal::IntValue<D, U>>(variable);
    } else if constexpr (std::is_same_v<U, long long> && sizeof(long long) == 8) {
      return std::make_unique<internal::IntValue<D, int64_t>>(variable);
    } else {
      internal::UnsupportedKind(name);
    }
  } else {
    internal::UnsupportedKind(name);
  }
}

}  // namespace zi::config
