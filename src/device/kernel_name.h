// The name of a kernel's entry in the OpenCL program (opencl/kernels.clcpp): the OpenCL
// build launches kernel K by KernelName<K>::text. A kernel header names its kernels after
// their definition; a kernel without a name (a test's own kernel) is refused by the OpenCL
// launch. The other builds do not read these names.
#pragma once

#include <cstddef>

#include "common/text.h"

namespace device {

template <class K>
struct KernelName {
  static constexpr ConstText text = nullptr;
};

/// A name made of a prefix and up to two numbers joined by '_' ("tf_12_3"), at compile time.
struct NumberedName {
  char text[48];
};
constexpr NumberedName numbered_name(ConstText prefix, int a, int b = -1) {
  NumberedName r{};
  size_t i = 0;
  for (; prefix[i] != '\0' && i + 1 < sizeof r.text; ++i) r.text[i] = prefix[i];
  const int nums[2] = {a, b};
  for (int n = 0; n < 2; ++n) {
    int v = nums[n];
    if (v < 0) break;
    if (n == 1) r.text[i++] = '_';
    char digits[12] = {};
    int d = 0;
    do {
      digits[d++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (d != 0) r.text[i++] = digits[--d];
  }
  return r;
}

template <class A, class B>
constexpr bool same_text(const A* a, const B* b) {
  if (!a || !b) return false;
  size_t i = 0;
  for (; a[i] != '\0' && a[i] == b[i]; ++i) {
  }
  return a[i] == b[i];
}

}  // namespace device

/// Names the entry of a kernel type (at global scope, after the kernel's definition).
#define ZARN_KERNEL_NAME(TYPE, NAME)                   \
  template <>                                          \
  struct device::KernelName<TYPE> {                    \
    static constexpr ConstText text = NAME;            \
  }
