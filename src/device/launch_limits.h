// What a GPU refuses at a launch, as a function of its compute capability: the host backend
// (and every build that runs kernels on the processor) refuses exactly the launches a device of
// the stated capability would refuse, so that no test passes with a launch that fails on a GPU.
//
// Shared memory works as on the device: a kernel's static shared bytes are a property of the
// kernel; its dynamic shared bytes may reach its "maximum dynamic size", which is
// DEFAULT_SHARED_BYTES less the static bytes until the kernel opts in to more
// (set_max_dynamic_shared in launch.h), and an opt-in may take static plus dynamic bytes up
// to the device's opt-in maximum.
#pragma once

#include <cstddef>

#include "device/device.h"

namespace device {

/// Shared memory a block may use without opting in; also the most static shared memory a
/// kernel may have on any device.
constexpr size_t DEFAULT_SHARED_BYTES = 48 * 1024;

/// The most static plus dynamic shared memory one block may use after opting in, on a device
/// of compute capability major.minor.
size_t shared_optin_max(int major, int minor);

/// The most shared memory the blocks on one multiprocessor of a device of compute capability
/// major.minor may use together, and what the device keeps of it for each block (the reserve
/// comes on top of the block's own bytes); 0 for a capability not known.
size_t shared_per_multiprocessor(int major, int minor);
size_t shared_reserved_per_block(int major, int minor);
/// The limits of one device.
struct LaunchLimits {
  unsigned max_threads;  // threads per block
  unsigned max_grid_x;   // blocks of a grid (x dimension)
  size_t shared_optin;   // static + dynamic shared bytes per block after opting in
};

/// The limits of a device of compute capability major.minor with the given threads per block.
LaunchLimits launch_limits(int major, int minor, int max_threads_per_block);

/// The maximum dynamic size of a kernel with static_bytes of static shared memory that has not
/// opted in.
constexpr size_t default_max_dynamic(size_t static_bytes) {
  return static_bytes < DEFAULT_SHARED_BYTES ? DEFAULT_SHARED_BYTES - static_bytes : 0;
}

/// SUCCESS when the device accepts the launch of a kernel with static_bytes of static shared
/// memory and the maximum dynamic size max_dynamic (default_max_dynamic, or what the kernel
/// opted in to); otherwise the error the device refuses it with: ERROR_INVALID_CONFIGURATION
/// for the grid or the block, ERROR_INVALID_VALUE for shared memory.
int check_launch(const LaunchLimits& lim, const Grid& grid, size_t static_bytes, size_t max_dynamic);

/// SUCCESS when the device lets a kernel with static_bytes of static shared memory opt in to a
/// maximum dynamic size of `bytes`; otherwise ERROR_INVALID_VALUE.
int check_max_dynamic(const LaunchLimits& lim, size_t static_bytes, size_t bytes);

}  // namespace device
