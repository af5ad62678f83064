// The latest records a stand-in keeps for its tests and its printed log: at
// most `capacity`, the oldest dropped first. Each record is numbered by its
// arrival (0-based, over every record ever kept), so a reader that goes on
// from where it stopped takes only the new ones, never a copy of them all,
// and learns how many were dropped before it came to them. Its owner locks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <vector>

namespace sim {

template <class Record>
class SimRecordRing {
 public:
  explicit SimRecordRing(size_t capacity = 1024) : capacity_(std::max<size_t>(capacity, 1)) {}

  // Keeps at most `capacity` from now on (the oldest go first).
  void keepAtMost(size_t capacity) {
    capacity_ = std::max<size_t>(capacity, 1);
    while (held_.size() > capacity_) held_.pop_front();
  }
  void push(Record record) {
    if (held_.size() == capacity_) held_.pop_front();
    held_.push_back(std::move(record));
    ++total_;
  }
  // Every record ever kept, the dropped ones too.
  size_t total() const { return total_; }
  std::vector<Record> held() const { return std::vector<Record>(held_.begin(), held_.end()); }
  // The records numbered `first` on that are still held; `missed` is how
  // many from `first` on were dropped before this reading.
  std::vector<Record> since(size_t first, size_t& missed) const {
    const size_t oldest = total_ - held_.size();
    missed = first < oldest ? oldest - first : 0;
    const size_t skip = first < oldest ? 0 : std::min(first - oldest, held_.size());
    return std::vector<Record>(held_.begin() + static_cast<std::ptrdiff_t>(skip), held_.end());
  }

 private:
  size_t capacity_;
  std::deque<Record> held_;
  size_t total_ = 0;
};

}  // namespace sim
