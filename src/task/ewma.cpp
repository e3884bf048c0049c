/*
 * Blends samples into running averages that are first seeded from real samples, so the initial 0
 * does not drag early readings down.
 */
#include "task/ewma.h"

namespace zi::task::ewma {

namespace {
constexpr double kSimpleDecay = 2.0 / 31.0;
}

void SimpleEWMA::Add(double value) {
  // 0 doubles as the unset mark, so a sample that arrives while the average is 0 replaces it.
  if (value_ == 0) {
    value_ = value;
  } else {
    value_ = value * kSimpleDecay + value_ * (1 - kSimpleDecay);
  }
}

void VariableEWMA::Add(double value) {
  if (count_ < kWarmupSamples) {
    value_ += value;
    ++count_;
    return;
  }
  if (count_ == kWarmupSamples) {
    // Runs once, on the 11th sample: a sum of 50 becomes the mean 5, and the count moves past the
    // warm-up so that Value starts to report it.
    value_ /= kWarmupSamples;
    ++count_;
  }
  value_ = value_ * (1 - decay_) + value * decay_;
}

}  // namespace zi::task::ewma
