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

// Each target is kept with half its allowed error. With the full error the allowance just below
// and above a target's rank exceeds 2εn, and input that arrives in falling order (every value
// a new low) leaves tuples that wide at the target's rank, so answers fall outside (φ ± ε)·n.
// With half, a tuple near the rank stays within about εn and the answer within its target.
double TargetedQuantiles::Allowed(double r) const {
  double m = std::numeric_limits<double>::max();
  for (const auto& t : targets_) {
    double f;
    if (t.q * n_ <= r) {
      // The extreme targets would divide by zero here; the uniform bound is what their own
      // branch tends to.
      f = t.q > 0 ? t.eps * r / t.q : t.eps * n_;
    } else {
      f = t.q < 1 ? t.eps * (n_ - r) / (1 - t.q) : t.eps * n_;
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
    // The new value's rank lies between its predecessor's and its successor's, so its
    // uncertainty is the successor's range less one; a new minimum or maximum has an exact
    // rank. (Allowing the whole error the invariant permits here instead leaves tuples that
    // can never be folded when values keep arriving below the list, and the list grows.)
    double delta = i < list_.size() && r > 0 ? list_[i].g + list_[i].delta - 1 : 0.0;
    scratch_.push_back({v, 1, delta});
    n_ += 1;
    r += 1;
  }
  scratch_.insert(scratch_.end(), list_.begin() + static_cast<std::ptrdiff_t>(i), list_.end());
  list_.swap(scratch_);
}

// From the largest value down, a tuple is folded into its right neighbour while the pair stays
// within the error allowed at its rank. The maximum and the minimum always stay: with the
// minimum known exactly, values that keep arriving below it are placed with no uncertainty,
// where a folded minimum would pass its whole range on to every one of them.
void TargetedQuantiles::Compress() {
  if (list_.size() < 2) return;
  scratch_.clear();
  Tuple x = list_.back();
  double r = n_ - 1 - x.g;
  for (size_t k = list_.size() - 1; k-- > 0;) {
    const Tuple& c = list_[k];
    if (k > 0 && c.g + x.g + x.delta <= Allowed(r)) {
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
  // The extremes are kept exactly: the first tuple is the minimum, the last the maximum.
  if (q <= 0) return list_.front().v;
  if (q >= 1) return list_.back().v;
  // The first tuple whose whole rank range [rmin, rmax] lies within the allowed error of the
  // wanted rank; the invariant makes one exist. Should none, the closest one.
  const double want = std::ceil(q * n_);
  const double tol = Allowed(want);
  double rmin = 0, bestErr = std::numeric_limits<double>::max(), best = list_.front().v;
  for (const Tuple& c : list_) {
    rmin += c.g;
    const double rmax = rmin + c.delta;
    if (rmin >= want - tol && rmax <= want + tol) return c.v;
    const double err = std::max(want - rmin, rmax - want);
    if (err < bestErr) {
      bestErr = err;
      best = c.v;
    }
  }
  return best;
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
