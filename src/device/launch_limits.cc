#include "device/launch_limits.h"

namespace device {

size_t shared_optin_max(int major, int minor) {
  constexpr size_t KB = 1024;
  const int cc = 10 * major + minor;
  switch (cc) {
    case 70: case 72: return 96 * KB;
    case 75: return 64 * KB;
    case 80: case 87: return 163 * KB;
    case 86: case 89: return 99 * KB;
    case 90: return 227 * KB;
    default: break;
  }
  // Assumed from the published per-block maxima of the 10.x data-centre parts (as 9.0) and the
  // 12.x consumer parts (as 8.6); other capabilities, older or unknown, take what every device
  // allows without opting in.
  if (major == 10 || major == 11) return 227 * KB;
  if (major == 12) return 99 * KB;
  return DEFAULT_SHARED_BYTES;
}

size_t shared_per_multiprocessor(int major, int minor) {
  constexpr size_t KB = 1024;
  switch (10 * major + minor) {
    case 70: case 72: return 96 * KB;
    case 75: return 64 * KB;
    case 80: case 87: return 164 * KB;
    case 86: case 89: return 100 * KB;
    case 90: return 228 * KB;
    default: break;
  }
  // As shared_optin_max: the 10.x and 11.x parts as 9.0, the 12.x consumer parts as 8.6.
  if (major == 10 || major == 11) return 228 * KB;
  if (major == 12) return 100 * KB;
  return 0;
}

size_t shared_reserved_per_block(int major, int) { return major >= 8 ? 1024 : 0; }

LaunchLimits launch_limits(int major, int minor, int max_threads_per_block) {
  LaunchLimits lim;
  lim.max_threads = max_threads_per_block > 0 ? static_cast<unsigned>(max_threads_per_block) : 0;
  lim.max_grid_x = major < 3 ? 65535u : 2147483647u;
  lim.shared_optin = shared_optin_max(major, minor);
  return lim;
}

int check_launch(const LaunchLimits& lim, const Grid& grid, size_t static_bytes, size_t max_dynamic) {
  if (grid.blocks == 0 || grid.blocks > lim.max_grid_x || grid.threads == 0 ||
      grid.threads > lim.max_threads)
    return ERROR_INVALID_CONFIGURATION;
  if (static_bytes > DEFAULT_SHARED_BYTES || grid.shared_bytes > max_dynamic ||
      static_bytes + grid.shared_bytes > lim.shared_optin)
    return ERROR_INVALID_VALUE;
  return SUCCESS;
}

int check_max_dynamic(const LaunchLimits& lim, size_t static_bytes, size_t bytes) {
  if (static_bytes > lim.shared_optin || bytes > lim.shared_optin - static_bytes) return ERROR_INVALID_VALUE;
  return SUCCESS;
}

}  // namespace device
