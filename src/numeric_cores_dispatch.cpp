// Chooses the build of the numeric cores once per process.  Compiled for the
// baseline instruction set: it runs before anything wide may.
#include <trelmora/numeric_cores.h>

namespace trelmora {

namespace {

const NumericCores& bestForThisCpu() {
#ifdef TRELMORA_WIDE_CORES
    __builtin_cpu_init();
    // libgcc also checks that the OS saves the wide registers.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return avx2FmaCores;
#endif
    return baselineCores;
}

}  // namespace

const NumericCores& selectedCores() {
    static const NumericCores& chosen = bestForThisCpu();
    return chosen;
}

}  // namespace trelmora

// For the tests and the benchmark: the cores this library was built with
// (0: baseline, 1: AVX2+FMA), NULL where a build is absent.
extern "C" const trelmora::NumericCores* trelmora_numericCores(int which) {
    switch (which) {
    case 0:
        return &trelmora::baselineCores;
#ifdef TRELMORA_WIDE_CORES
    case 1:
        return &trelmora::avx2FmaCores;
#endif
    default:
        return nullptr;
    }
}
