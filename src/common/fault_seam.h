// The syntax the test seams share (ZARN_DISK_SEAM, ZARN_DEVICE_SEAM, ZARN_PAUSE_SEAM): a
// comma-separated list of items; an item that names a call or a point is NAME[:COUNT], the
// COUNT-th call or pass (default the first).
#pragma once

#include <cstdlib>
#include <string>

namespace fault_seam {

/// Calls f(item) for each item of the comma-separated list, in order (empty ones included).
template <class F>
void for_each_item(const std::string& list, F f) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    f(list.substr(pos, end - pos));
    pos = end + 1;
  }
}

/// An item NAME[:COUNT]: the name, and the count as written ("1" when the item has none).
struct Item {
  std::string name;
  std::string count;
  /// The count as a number (what atol makes of it: 0 for a count that is no number).
  long number() const { return std::atol(count.c_str()); }
};

inline Item item(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return {text, "1"};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

/// The calls a seam makes fail: for each of N kinds of call, named by names, the number of the
/// call that fails (0 = none), and the calls made so far.
template <int N>
class Failures {
 public:
  explicit Failures(const char* const (&names)[N]) : names_(names) {}

  /// Takes an item NAME[:COUNT]: the COUNT-th call of that name fails (the last item naming a
  /// call wins; other names are ignored).
  void add(const std::string& text) {
    const Item it = item(text);
    for (int i = 0; i < N; ++i)
      if (it.name == names_[i]) fail_at_[i] = it.number();
  }

  /// Counts a call of kind i; true when it is the one that fails.
  bool fails(int i) {
    ++calls_[i];
    return fail_at_[i] != 0 && calls_[i] == fail_at_[i];
  }
  /// True when one of the next n calls of kind i would be the one that fails (counts nothing).
  bool fails_within(int i, long n) const {
    return fail_at_[i] > calls_[i] && fail_at_[i] <= calls_[i] + n;
  }
  /// Counts n calls of kind i that did not fail.
  void count(int i, long n) { calls_[i] += n; }

 private:
  const char* const* names_;
  long fail_at_[N] = {};
  long calls_[N] = {};
};

}  // namespace fault_seam
