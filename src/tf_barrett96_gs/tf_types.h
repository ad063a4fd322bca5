// The kernels' name for the integer types they exchange with the host (common/int_types.h).
#pragma once

#include "common/int_types.h"
