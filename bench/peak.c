/* The core's double-precision FMA peak: independent chains of 256-bit fused
   multiply-adds, enough of them to fill the pipelines. */
#include <immintrin.h>
#include <time.h>

static double seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

#define STEP(i) a##i = _mm256_fmadd_pd(a##i, b, c);

void fma_peak(double* gflops) {
    const __m256d b = _mm256_set1_pd(0.999999), c = _mm256_set1_pd(1e-7);
    __m256d a0 = _mm256_set1_pd(0), a1 = _mm256_set1_pd(1), a2 = _mm256_set1_pd(2),
            a3 = _mm256_set1_pd(3), a4 = _mm256_set1_pd(4), a5 = _mm256_set1_pd(5),
            a6 = _mm256_set1_pd(6), a7 = _mm256_set1_pd(7), a8 = _mm256_set1_pd(8),
            a9 = _mm256_set1_pd(9), a10 = _mm256_set1_pd(10), a11 = _mm256_set1_pd(11);
    const long iterations = 50000000;
    double best = 0;
    for (int trial = 0; trial < 5; trial++) {
        const double start = seconds();
        for (long k = 0; k < iterations; k++) {
            // clang-format off
            STEP(0) STEP(1) STEP(2) STEP(3) STEP(4) STEP(5)
            STEP(6) STEP(7) STEP(8) STEP(9) STEP(10) STEP(11)
            // clang-format on
        }
        const double rate = iterations * 12.0 * 8.0 / (seconds() - start) / 1e9;
        if (rate > best) best = rate;
    }
    /* use the results, so that the loop is not optimised away */
    __m256d s = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3)),
                              _mm256_add_pd(_mm256_add_pd(a4, a5), _mm256_add_pd(a6, a7)));
    s = _mm256_add_pd(s, _mm256_add_pd(_mm256_add_pd(a8, a9), _mm256_add_pd(a10, a11)));
    double lanes[4];
    _mm256_storeu_pd(lanes, s);
    gflops[0] = best + 0 * lanes[0];
}
