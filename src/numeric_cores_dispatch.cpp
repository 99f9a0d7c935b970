// Chooses the build of the numeric cores once per process.  Compiled for the
// baseline instruction set: it runs before anything wide may.
#include <trelmora/numeric_cores.h>

#if defined(TRELMORA_AVX512_CORES)
#include <cpuid.h>
#endif

namespace trelmora {

namespace {

#if defined(TRELMORA_AVX512_CORES)
// AVX-512 F, DQ and VL as CPUID reports them, and the OS saving the state
// they use (XCR0: SSE, AVX, the opmask registers and both halves of the
// 512-bit registers), without which the first such instruction faults.
bool cpuRunsAvx512() {
    unsigned int a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool osxsave = c & (1u << 27), fma = c & (1u << 12);
    if (!osxsave || !fma) return false;
    unsigned int xcr0, xcr0High;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    const unsigned int avx512State = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);
    if ((xcr0 & avx512State) != avx512State) return false;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    const unsigned int avx2 = 1u << 5, f = 1u << 16, dq = 1u << 17, vl = 1u << 31;
    return (b & (avx2 | f | dq | vl)) == (avx2 | f | dq | vl);
}
#endif

const NumericCores& bestForThisCpu() {
#if defined(TRELMORA_AVX512_CORES)
    if (cpuRunsAvx512()) return avx512Cores;
#endif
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
// (0: baseline, 1: AVX2+FMA, 2: AVX-512), NULL where a build is absent.
extern "C" const trelmora::NumericCores* trelmora_numericCores(int which) {
    switch (which) {
    case 0:
        return &trelmora::baselineCores;
#ifdef TRELMORA_WIDE_CORES
    case 1:
        return &trelmora::avx2FmaCores;
#endif
#ifdef TRELMORA_AVX512_CORES
    case 2:
        return &trelmora::avx512Cores;
#endif
    default:
        return nullptr;
    }
}
