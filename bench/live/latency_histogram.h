// A log-linear histogram of nanosecond values (64 buckets per power of two,
// about 1.6 % wide), for delivery latencies and connect times. One per
// client thread, merged at the end; not thread-safe.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quivane::bench {

class LatencyHistogram {
 public:
  void Add(uint64_t ns) {
    ++buckets_[Index(ns)];
    ++count_;
    sum_ += ns;
    max_ = std::max(max_, ns);
  }

  void Merge(const LatencyHistogram& other) {
    for (size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
    count_ += other.count_;
    sum_ += other.sum_;
    max_ = std::max(max_, other.max_);
  }

  // The value at quantile q (0..1): the middle of its bucket, at most the
  // largest value seen.
  uint64_t Quantile(double q) const {
    if (count_ == 0) return 0;
    uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * count_)));
    uint64_t seen = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      if (seen >= rank) return std::min((Lower(i) + Upper(i)) / 2, max_);
    }
    return max_;
  }

  uint64_t count() const { return count_; }
  uint64_t max() const { return max_; }
  double mean() const { return count_ ? static_cast<double>(sum_) / count_ : 0; }

 private:
  static constexpr int kSubBuckets = 64;
  static constexpr size_t kBuckets = 2 * kSubBuckets + 40 * kSubBuckets;

  // Values below 128 have a bucket each; above, 64 buckets per doubling.
  static size_t Index(uint64_t v) {
    if (v < 2 * kSubBuckets) return static_cast<size_t>(v);
    int shift = 63 - __builtin_clzll(v) - 6;
    size_t index = static_cast<size_t>(shift) * kSubBuckets + static_cast<size_t>(v >> shift);
    return std::min(index, kBuckets - 1);
  }
  static uint64_t Lower(size_t index) {
    if (index < 2 * kSubBuckets) return index;
    size_t shift = index / kSubBuckets - 1;
    return (index % kSubBuckets + kSubBuckets) << shift;
  }
  static uint64_t Upper(size_t index) {
    if (index < 2 * kSubBuckets) return index;
    return Lower(index) + (uint64_t{1} << (index / kSubBuckets - 1)) - 1;
  }

  std::vector<uint64_t> buckets_ = std::vector<uint64_t>(kBuckets, 0);
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
  uint64_t max_ = 0;
};

}  // namespace quivane::bench
