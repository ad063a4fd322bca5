// The vector units the host backend's sieve and frame run on: AVX-512 (with BW, VL, VBMI2 and
// GFNI, for the compress and bit-reversal instructions), else AVX2, else the portable code. Chosen
// once at start-up from cpuid, as the power test's path is; every path gives the same bits
// and the same candidate lists, and tests run each one the processor has against the portable
// one.
#pragma once

namespace device {

enum class HostVector { portable = 0, avx2 = 1, avx512 = 2 };

/// The widest path this processor runs (cpuid and XGETBV, checked once).
HostVector host_vector_best();

/// The path the host sieve and frame take: host_vector_best() unless host_vector_use chose
/// another.
HostVector host_vector();

/// Chooses the path for the calls that follow, at most host_vector_best() (tests and
/// benchmarks force the portable code with HostVector::portable). Not for use during a launch.
void host_vector_use(HostVector v);

/// "portable", "avx2" or "avx512".
const char* host_vector_name(HostVector v);

}  // namespace device
