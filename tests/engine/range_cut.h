// The check of jobs that only note the ranges they are given: whether those
// ranges cut [0, n) into non-empty pieces with neither gap nor overlap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

// "" when the half-open ranges, in any order, cut [0, n) as above; else the
// first range, in order of starts, that does not fit.
inline std::string range_cut_error(std::vector<std::pair<int64_t, int64_t>> ranges, int64_t n) {
  std::sort(ranges.begin(), ranges.end());
  int64_t at = 0;
  for (const auto& [start, end] : ranges) {
    if (start != at || end <= start)
      return "[" + std::to_string(start) + ", " + std::to_string(end) + ") where " + std::to_string(at) + " was due";
    at = end;
  }
  return at == n ? "" : "the ranges end at " + std::to_string(at) + " of " + std::to_string(n);
}

}  // namespace testutil
