// ConstText: a pointer to a string literal in the tables the kernels share with the host.
// Compiled as C++ for OpenCL, string literals live in constant memory.
#pragma once

#if defined(__OPENCL_CPP_VERSION__)
typedef const __constant char* ConstText;
#else
typedef const char* ConstText;
#endif
