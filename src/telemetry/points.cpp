#include "telemetry/points.h"

#include <functional>
#include <limits>
#include <stdexcept>

#include "base/error.h"

namespace zi::telemetry {

namespace {

uint32_t HashName(std::string_view name) {
  return static_cast<uint32_t>(std::hash<std::string_view>{}(name));
}

// The index stays at most half full, so a probe ends after a slot or two.
constexpr size_t kMinSlots = 16;

}  // namespace

size_t PointSet::Probe(std::string_view name, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint32_t s = slots_[i];
    if (s == 0) return i;
    const Entry& e = entries_[s - 1];
    if (e.hash == hash && e.length == name.size() &&
        std::string_view(names_).substr(e.offset, e.length) == name)
      return i;
  }
}

void PointSet::GrowIndex(size_t min_slots) {
  size_t n = kMinSlots;
  while (n < min_slots) n *= 2;
  if (n <= slots_.size()) return;
  slots_.assign(n, 0);
  const size_t mask = n - 1;
  for (size_t k = 0; k < indexed_; ++k) {
    size_t i = entries_[k].hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(k + 1);
  }
}

void PointSet::IndexAll() {
  if (indexed_ == entries_.size()) return;
  GrowIndex(2 * entries_.size());
  const size_t mask = slots_.size() - 1;
  for (; indexed_ < entries_.size(); ++indexed_) {
    Entry& e = entries_[indexed_];
    e.hash = HashName(std::string_view(names_).substr(e.offset, e.length));
    size_t i = e.hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(indexed_ + 1);
  }
}

void PointSet::Reserve(size_t points, size_t name_bytes) {
  entries_.reserve(points);
  names_.reserve(name_bytes);
}

void PointSet::Append(std::string_view name, double value, uint8_t type) {
  if (names_.size() + name.size() > std::numeric_limits<uint32_t>::max() ||
      entries_.size() + 1 >= std::numeric_limits<uint32_t>::max())
    throw base::Fault("PointSet: over 4 GiB of metric names in one sample");
  entries_.push_back(Entry{static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(name.size()),
                           0, type, value});
  names_.append(name);
}

void PointSet::Put(std::string_view name, double value, uint8_t type) {
  IndexAll();
  if (2 * (entries_.size() + 1) > slots_.size()) GrowIndex(2 * (entries_.size() + 1));
  const uint32_t hash = HashName(name);
  const size_t slot = Probe(name, hash);
  if (slots_[slot] != 0) {
    Entry& e = entries_[slots_[slot] - 1];
    e.value = value;
    e.type = type;
    return;
  }
  Append(name, value, type);
  entries_.back().hash = hash;
  slots_[slot] = static_cast<uint32_t>(entries_.size());
  indexed_ = entries_.size();
}

std::optional<PointSet::Point> PointSet::Find(std::string_view name) const {
  if (indexed_ > 0) {
    if (uint32_t s = slots_[Probe(name, HashName(name))]; s != 0) return At(s - 1);
  }
  for (size_t k = indexed_; k < entries_.size(); ++k) {
    const Entry& e = entries_[k];
    if (e.length == name.size() && std::string_view(names_).substr(e.offset, e.length) == name)
      return At(k);
  }
  return std::nullopt;
}

Specimen PointSet::at(std::string_view name) const {
  auto p = Find(name);
  if (!p) throw std::out_of_range("no point named \"" + std::string(name) + "\"");
  return p->ToSpecimen();
}

void PointSet::Clear() {
  names_.clear();
  entries_.clear();
  slots_.assign(slots_.size(), 0);
  indexed_ = 0;
}

}  // namespace zi::telemetry
