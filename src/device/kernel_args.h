// The arguments of an OpenCL launch. The host writes argument i of a kernel, converted to the
// type of parameter i of its operator(), into slot i of 16 bytes of one buffer (ArgSlots);
// the kernel's entry passes ArgSlot<i> proxies, each of which reads its slot as the type the
// parameter asks for. Every argument is at most 16 bytes (pointers are shared virtual memory
// addresses, the same on both sides; a k is 8 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "device/hd.h"
#if !ZARN_OPENCL_DEVICE
#include <cstring>
#endif

namespace device {

constexpr size_t ARG_SLOT_BYTES = 16;
constexpr size_t MAX_KERNEL_ARGS = 10;

template <class K, class = void>
struct StaticShared {
  static constexpr size_t bytes = 0;
};
template <class K>
struct StaticShared<K, std::void_t<typename K::Shared>> {
  static constexpr size_t bytes = sizeof(typename K::Shared);
};
/// The static shared bytes of kernel K: sizeof(K::Shared), or 0 when K names none.
template <class K>
constexpr size_t static_shared_bytes = StaticShared<K>::bytes;

#if ZARN_OPENCL_DEVICE

/// Slot I of the launch's argument buffer, read as the type of the parameter it is passed to.
template <unsigned I>
struct ArgSlot {
  __global const unsigned char* slots;
  template <class T>
  operator T() const {
    return *reinterpret_cast<__global const T*>(slots + ARG_SLOT_BYTES * I);
  }
};

template <class T>
T&& declval_arg();

/// Whether kernel K takes N arguments after its block context B.
template <class K, class B, class Seq, class = void>
struct TakesSlots : std::false_type {};
template <class K, class B, unsigned... I>
struct TakesSlots<K, B, std::integer_sequence<unsigned, I...>,
                  std::void_t<decltype(K{}(declval_arg<B&>(), ArgSlot<I>{nullptr}...))>> : std::true_type {};

template <class K, class B, unsigned N = 0>
constexpr unsigned kernel_arity() {
  if constexpr (TakesSlots<K, B, std::make_integer_sequence<unsigned, N>>::value)
    return N;
  else {
    static_assert(N < MAX_KERNEL_ARGS, "a kernel that takes no argument list of slots");
    return kernel_arity<K, B, N + 1>();
  }
}

/// Runs kernel K over block context blk with the arguments in slots.
template <class K, class B, unsigned... I>
ZARN_INLINE void call_with_slots(B& blk, __global const unsigned char* slots, std::integer_sequence<unsigned, I...>) {
  K{}(blk, ArgSlot<I>{slots}...);
}

#else

/// The argument buffer of one launch.
struct ArgSlots {
  alignas(16) unsigned char bytes[ARG_SLOT_BYTES * MAX_KERNEL_ARGS];
  size_t count;
};

/// The parameters of a kernel's operator() for a block context B.
template <class F>
struct KernelParams;
template <class K, class B, class... A>
struct KernelParams<void (K::*)(B&, A...) const> {
  static_assert(sizeof...(A) <= MAX_KERNEL_ARGS, "a kernel with more arguments than slots");
  static_assert(((sizeof(A) <= ARG_SLOT_BYTES) && ...), "a kernel argument larger than its slot");
  static_assert((std::is_trivially_copyable_v<A> && ...), "a kernel argument that is not plain data");
  /// The arguments converted to the parameters' types, each in its slot.
  template <class... Given>
  static ArgSlots pack(Given... given) {
    static_assert(sizeof...(Given) == sizeof...(A), "a launch with the wrong number of arguments");
    ArgSlots s{};
    s.count = sizeof...(A);
    size_t i = 0;
    ((put(s, i++, static_cast<A>(given))), ...);
    return s;
  }
  template <class T>
  static void put(ArgSlots& s, size_t i, T v) {
    std::memcpy(s.bytes + ARG_SLOT_BYTES * i, &v, sizeof v);
  }
};
template <class K, class B>
using KernelParamsOf = KernelParams<decltype(&K::template operator()<B>)>;

#endif

}  // namespace device
