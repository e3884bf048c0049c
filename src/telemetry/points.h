// The points of one Sample, laid out flat.
//
// A busy server makes the query poller report tens of thousands of points a
// second, so a point must cost no allocation of its own: every name is
// appended to one shared character buffer, the values sit in one array in the
// order their names were first put, and an open-addressed table of entry
// numbers finds a name again. Putting a name that is already there replaces
// that point's value and type in place, so each name occurs once.
//
// A collector whose names are distinct by construction (one per query
// identifier) appends them instead: that skips the table, which is built
// only when a later Put needs it, and Find looks through appended points one
// by one. The sender's one lookup per sample then costs a pass over the
// lengths instead of a table of every name.
//
// Iteration yields Point views that borrow their name from the set; a view is
// valid until the set is next changed, moved from or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zi::telemetry {

// Metric type letters; the Type byte is the ASCII code of the letter.
inline constexpr uint8_t kCount = 'c';     // events within the reporting interval
inline constexpr uint8_t kDelta = 'd';     // running total that only grows
inline constexpr uint8_t kGauge = 'g';     // current level
inline constexpr uint8_t kDuration = 't';  // nanoseconds

// One point as an owned value, for callers that keep it beyond the set.
struct Specimen {
  std::string Name;
  double Value = 0;
  uint8_t Type = kGauge;

  bool operator==(const Specimen&) const = default;
};

class PointSet {
 public:
  struct Point {
    std::string_view Name;
    double Value = 0;
    uint8_t Type = kGauge;

    Specimen ToSpecimen() const { return Specimen{std::string(Name), Value, Type}; }
  };

  class const_iterator {
   public:
    using value_type = Point;
    using difference_type = std::ptrdiff_t;
    using reference = Point;
    using iterator_category = std::input_iterator_tag;

    const_iterator() = default;
    Point operator*() const { return set_->At(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    friend class PointSet;
    const_iterator(const PointSet* set, size_t i) : set_(set), i_(i) {}
    const PointSet* set_ = nullptr;
    size_t i_ = 0;
  };

  // Stores a point; a name already present keeps its place and takes the new
  // value and type.
  void Put(std::string_view name, double value, uint8_t type);

  // Stores a point whose name the caller knows is not in the set yet.
  // Appending a name twice leaves two points of that name.
  void Append(std::string_view name, double value, uint8_t type);

  // Makes room for `points` points with `name_bytes` bytes of names in all,
  // so a collector that knows its size grows the set once. The lookup table
  // grows when a Put first needs it.
  void Reserve(size_t points, size_t name_bytes);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, entries_.size()); }

  std::optional<Point> Find(std::string_view name) const;
  bool Contains(std::string_view name) const { return Find(name).has_value(); }
  // The point of that name; std::out_of_range naming it when there is none.
  Specimen at(std::string_view name) const;

  void Clear();

 private:
  struct Entry {
    uint32_t offset;  // into names_
    uint32_t length;
    uint32_t hash;  // low bits of the name's hash, once the entry is indexed
    uint8_t type;
    double value;
  };

  Point At(size_t i) const {
    const Entry& e = entries_[i];
    return Point{std::string_view(names_).substr(e.offset, e.length), e.value, e.type};
  }
  // The slot that holds `name`, or the empty slot where it would go.
  size_t Probe(std::string_view name, uint32_t hash) const;
  void GrowIndex(size_t min_slots);
  // Indexes the appended entries.
  void IndexAll();

  std::string names_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // 0: empty; otherwise entry number + 1
  size_t indexed_ = 0;           // entries_[0, indexed_) are in slots_
};

}  // namespace zi::telemetry
