// The choice of the host vector path (see host_vector.h).
#include "device/host_vector.h"

#if defined(__x86_64__) && !defined(__CUDACC__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define ZARN_HOST_VECTOR_X86 1
#else
#define ZARN_HOST_VECTOR_X86 0
#endif

namespace device {
namespace {

#if ZARN_HOST_VECTOR_X86
// The target attribute lets this one function use _xgetbv without building the whole file for
// xsave.
__attribute__((target("xsave"))) unsigned long long xcr0() { return _xgetbv(0); }

HostVector detect() {
  unsigned a, b, c, d;
  // OSXSAVE has to be checked before xcr0() runs, since xgetbv is an invalid instruction when the
  // system has not enabled it.
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0 || (c & bit_POPCNT) == 0)
    return HostVector::portable;
  const unsigned long long state = xcr0();
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return HostVector::portable;
  // XCR0: SSE and AVX state (bits 1, 2), then opmask and both halves of ZMM16-31 (bits 5-7)
  if ((state & 0x6) != 0x6 || (b & bit_AVX2) == 0 || (b & bit_BMI2) == 0) return HostVector::portable;
  // 0xe6 is bits 1, 2, 5, 6 and 7: a state of 0x7 passes the 0x6 test above but fails here, giving
  // avx2.
  const bool avx512 = (state & 0xe6) == 0xe6 && (b & bit_AVX512F) && (b & bit_AVX512BW) && (b & bit_AVX512VL) &&
                      (c & bit_AVX512VBMI2) && (c & bit_GFNI);
  return avx512 ? HostVector::avx512 : HostVector::avx2;
}
#else
HostVector detect() { return HostVector::portable; }
#endif

HostVector g_chosen = host_vector_best();

}  // namespace

HostVector host_vector_best() {
  // Detection runs once, on the first call, which may come from the initializer of g_chosen.
  static const HostVector best = detect();
  return best;
}

HostVector host_vector() { return g_chosen; }

void host_vector_use(HostVector v) {
  // Clamps by enumerator value, so HostVector must stay ordered from least to most demanding:
  // avx512 requested on an avx2 machine gives avx2.
  g_chosen = static_cast<int>(v) < static_cast<int>(host_vector_best()) ? v : host_vector_best();
}

const char* host_vector_name(HostVector v) {
  return v == HostVector::avx512 ? "avx512" : v == HostVector::avx2 ? "avx2" : "portable";
}

}  // namespace device
