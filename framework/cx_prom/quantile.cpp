#include "framework/cx_prom/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cx_prom {

TargetedQuantiles::TargetedQuantiles(const std::map<double, double>& targets, size_t bufferSize)
    : cap_(std::max<size_t>(bufferSize, 1)) {
  targets_.reserve(targets.size());
  for (const auto& [q, eps] : targets) targets_.push_back({q, eps});
  buffer_.reserve(cap_);
}

double TargetedQuantiles::Allowed(double r) const {
  double m = std::numeric_limits<double>::max();
  for (const auto& t : targets_) {
    double f;
    if (t.q * n_ <= r) {
      // The extreme targets would divide by zero here; the uniform bound 2εn is what their
      // own branch tends to and still keeps every rank within εn.
      f = t.q > 0 ? 2 * t.eps * r / t.q : 2 * t.eps * n_;
    } else {
      f = t.q < 1 ? 2 * t.eps * (n_ - r) / (1 - t.q) : 2 * t.eps * n_;
    }
    m = std::min(m, f);
  }
  return m;
}

void TargetedQuantiles::Insert(double v) {
  if (std::isnan(v)) return;  // a NaN has no rank; it would break the order of the list
  buffer_.push_back(v);
  if (buffer_.size() >= cap_) Flush();
}

void TargetedQuantiles::Flush() {
  if (buffer_.empty()) return;
  std::sort(buffer_.begin(), buffer_.end());
  Merge();
  buffer_.clear();
  Compress();
}

// One pass over the list and the sorted buffer: each new value goes before the first tuple with
// a larger value, allowed the uncertainty of its place, or at the end with none as the new
// maximum.
void TargetedQuantiles::Merge() {
  scratch_.clear();
  scratch_.reserve(list_.size() + buffer_.size());
  double r = 0;
  size_t i = 0;
  for (double v : buffer_) {
    while (i < list_.size() && list_[i].v <= v) {
      r += list_[i].g;
      scratch_.push_back(list_[i++]);
    }
    double delta = i < list_.size() ? std::max(0.0, std::floor(Allowed(r)) - 1) : 0.0;
    scratch_.push_back({v, 1, delta});
    n_ += 1;
    r += 1;
  }
  scratch_.insert(scratch_.end(), list_.begin() + static_cast<std::ptrdiff_t>(i), list_.end());
  list_.swap(scratch_);
}

// From the largest value down, a tuple is folded into its right neighbour while the pair stays
// within the error allowed at its rank. The maximum always stays; the result is built reversed.
void TargetedQuantiles::Compress() {
  if (list_.size() < 2) return;
  scratch_.clear();
  Tuple x = list_.back();
  double r = n_ - 1 - x.g;
  for (size_t k = list_.size() - 1; k-- > 0;) {
    const Tuple& c = list_[k];
    if (c.g + x.g + x.delta <= Allowed(r)) {
      x.g += c.g;
    } else {
      scratch_.push_back(x);
      x = c;
    }
    r -= c.g;
  }
  scratch_.push_back(x);
  std::reverse(scratch_.begin(), scratch_.end());
  list_.swap(scratch_);
}

double TargetedQuantiles::Query(double q) {
  if (list_.empty()) {
    // Exact while nothing has been merged: small samples are answered as they are.
    if (buffer_.empty()) return 0;
    std::sort(buffer_.begin(), buffer_.end());
    auto i = static_cast<size_t>(std::ceil(static_cast<double>(buffer_.size()) * q));
    if (i > 0) --i;
    return buffer_[std::min(i, buffer_.size() - 1)];
  }
  Flush();
  double t = std::ceil(q * n_);
  t += std::ceil(Allowed(t) / 2);
  const Tuple* p = &list_[0];
  double r = 0;
  for (size_t k = 1; k < list_.size(); ++k) {
    const Tuple& c = list_[k];
    r += p->g;
    if (r + c.g + c.delta > t) return p->v;
    p = &c;
  }
  return p->v;
}

void TargetedQuantiles::Reset() {
  buffer_.clear();
  list_.clear();
  n_ = 0;
}

size_t TargetedQuantiles::Size() {
  Flush();
  return list_.size();
}

}  // namespace cx_prom
