/* The core's double-precision FMA peak: independent chains of fused
   multiply-adds, enough of them to fill the pipelines, 256 bits wide and,
   where compiled with AVX-512, 512 bits wide.  Also the name of the kernel
   set that OpenBLAS chose, where R's BLAS is OpenBLAS. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <immintrin.h>
#include <time.h>

static double seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

/* TYPE: the vector type; FMA, SET, ADD, STORE its intrinsics; LANES its doubles. */
#define PEAK(NAME, TYPE, FMA, SET, ADD, STORE, LANES)                                        \
    void NAME(double* gflops) {                                                              \
        const TYPE b = SET(0.999999), c = SET(1e-7);                                         \
        TYPE a[12];                                                                          \
        for (int i = 0; i < 12; i++) a[i] = SET(i);                                          \
        const long iterations = 50000000;                                                    \
        double best = 0;                                                                     \
        for (int trial = 0; trial < 5; trial++) {                                            \
            const double start = seconds();                                                  \
            for (long k = 0; k < iterations; k++) {                                          \
                a[0] = FMA(a[0], b, c);                                                      \
                a[1] = FMA(a[1], b, c);                                                      \
                a[2] = FMA(a[2], b, c);                                                      \
                a[3] = FMA(a[3], b, c);                                                      \
                a[4] = FMA(a[4], b, c);                                                      \
                a[5] = FMA(a[5], b, c);                                                      \
                a[6] = FMA(a[6], b, c);                                                      \
                a[7] = FMA(a[7], b, c);                                                      \
                a[8] = FMA(a[8], b, c);                                                      \
                a[9] = FMA(a[9], b, c);                                                      \
                a[10] = FMA(a[10], b, c);                                                    \
                a[11] = FMA(a[11], b, c);                                                    \
            }                                                                                \
            const double rate = iterations * 12.0 * 2.0 * LANES / (seconds() - start) / 1e9; \
            if (rate > best) best = rate;                                                    \
        }                                                                                    \
        /* use the results, so that the loop is not optimised away */                        \
        TYPE s = a[0];                                                                       \
        for (int i = 1; i < 12; i++) s = ADD(s, a[i]);                                       \
        double lanes[LANES];                                                                 \
        STORE(lanes, s);                                                                     \
        gflops[0] = best + 0 * lanes[0];                                                     \
    }

PEAK(fma_peak, __m256d, _mm256_fmadd_pd, _mm256_set1_pd, _mm256_add_pd, _mm256_storeu_pd, 4)
#ifdef __AVX512F__
PEAK(fma_peak_512, __m512d, _mm512_fmadd_pd, _mm512_set1_pd, _mm512_add_pd, _mm512_storeu_pd, 8)
#endif

/* OpenBLAS's own name for the kernels it runs, or "" for another BLAS. */
void blas_corename(char** name) {
    char* (*corename)(void) = (char* (*)(void))dlsym(RTLD_DEFAULT, "openblas_get_corename");
    name[0] = corename ? corename() : "";
}
