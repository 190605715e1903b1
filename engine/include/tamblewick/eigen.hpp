// Eigen's dense module, as every engine header takes it.
//
// GCC 12 reports -Wmaybe-uninitialized about two thousand times inside its own AVX-512
// intrinsics header, at the deliberate `__m512d __Y = __Y;` with which _mm512_undefined_pd
// asks for a register of any value, wherever Eigen's AVX-512 packet code is inlined into
// a kernel (svd.cpp and most others under -march=native). It is a false positive. The
// pragma names only that warning and covers only the text of these headers, which are
// first read here, so a maybe-uninitialized warning in the engine's own code still shows.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <Eigen/Dense>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
