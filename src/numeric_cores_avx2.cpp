// The numeric cores for x86-64 CPUs with AVX2 and FMA, compiled with those
// instructions enabled.  Eigen's namespace is renamed so that none of its
// templates merges with the baseline build's at link time.
#define Eigen trelmora_avx2_fma_Eigen
#define TRELMORA_CORES_NAME "avx2+fma"
#define TRELMORA_CORES_NAMESPACE avx2_fma_cores
#define TRELMORA_CORES_TABLE avx2FmaCores
#include "numeric_cores_impl.h"
