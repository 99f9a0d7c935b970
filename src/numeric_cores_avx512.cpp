// The numeric cores for x86-64 CPUs with AVX-512 (F, DQ and VL) and FMA,
// compiled with those instructions enabled, in an Eigen namespace of their
// own.  Only Eigen 3.4 on: configure leaves this build out with Eigen 3.3,
// whose AVX-512 product kernels measured no faster than its AVX2 ones.
#define Eigen trelmora_avx512_Eigen
#include <Eigen/Core>
#if !EIGEN_VERSION_AT_LEAST(3, 4, 0)
#error "the AVX-512 build of the numeric cores needs Eigen 3.4 or later"
#endif
#define TRELMORA_CORES_NAME "avx512"
#define TRELMORA_CORES_NAMESPACE avx512_cores
#define TRELMORA_CORES_TABLE avx512Cores
#include "numeric_cores_impl.h"
