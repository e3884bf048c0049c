// Exponentially weighted moving averages, for the fault-tolerant runner.
// Not thread-safe: each average belongs to one task.
#pragma once

#include <cstdint>

namespace zi::task::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual double Value() const = 0;
};

// Decay 2/31 (an average age of 30 samples); the first non-zero start is
// the first sample itself.
class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double value) override;
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// Decay `decay`; reads 0 until 10 samples have been summed, then the 11th
// sample turns the sum into its mean and blends, and every later sample
// blends.
class VariableEWMA final : public MovingAverage {
 public:
  static constexpr uint8_t kWarmupSamples = 10;
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double value) override;
  double Value() const override { return count_ <= kWarmupSamples ? 0 : value_; }

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;  // stops counting once past the warm-up
};

}  // namespace zi::task::ewma
