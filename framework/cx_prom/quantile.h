// A streaming estimator of targeted quantiles: for each target (φ, ε) the answer for φ has a true
// rank within (φ ± ε)·n of the n values seen, while the estimator keeps far fewer than n values.
//
// The summary is a list of tuples (v, g, Δ) sorted by v, where g is the rank distance to the
// previous tuple and Δ bounds the uncertainty of the tuple's rank. Every tuple is allowed the
// error f(r, n) = min over the targets of 2ε'·r/φ (ranks at or above φ·n) or 2ε'·(n−r)/(1−φ)
// (ranks below), with ε' = ε/2, so the list stays fine near the targeted ranks and coarse
// elsewhere. Values are first gathered in a buffer; a full buffer is sorted, merged into the list
// in one linear pass and the list compressed, which keeps the cost per value low and the list
// short. A query answers with a tuple whose whole rank range lies within εn of the wanted rank.
//
// Not safe for concurrent use: the summary that owns a stream guards it.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

namespace cx_prom {

class TargetedQuantiles {
 public:
  // `targets` maps each quantile φ in [0, 1] to its allowed rank error ε (as a fraction of n).
  explicit TargetedQuantiles(const std::map<double, double>& targets, size_t bufferSize = 500);

  void Insert(double v);
  // The estimate of quantile q; 0 when nothing was inserted. While every value still sits in the
  // buffer the answer is exact: the value at rank ceil(q·n) (the smallest for q·n ≤ 1).
  double Query(double q);
  // Forgets every value.
  void Reset();
  // Values inserted since the last Reset.
  size_t Count() const { return static_cast<size_t>(n_) + buffer_.size(); }
  // Tuples kept in the compressed list (after the buffer has been merged).
  size_t Size();

 private:
  struct Tuple {
    double v;
    double g;
    double delta;
  };
  struct Target {
    double q;
    double eps;
  };

  double Allowed(double r) const;
  void Flush();
  void Merge();
  void Compress();

  std::vector<Target> targets_;
  size_t cap_;
  std::vector<double> buffer_;
  std::vector<Tuple> list_;
  std::vector<Tuple> scratch_;
  double n_ = 0;  // values merged into list_
};

}  // namespace cx_prom
