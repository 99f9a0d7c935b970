/* The least-squares solution of X b = y for double data by a Householder QR
 * in __float128 (113-bit significands): on a design of condition number
 * 1e9 its error is near 1e-22, far below double's, so it serves as the
 * exact solution.  Called by .C: A is m x (n + 1), X's columns then y; each
 * coefficient comes back as hi + lo, two doubles; status 0 on success. */
#include <stdlib.h>

typedef __float128 quad;

/* Newton's steps from double's root, each doubling the digits. */
static quad quad_sqrt(quad x) {
    if (x <= 0) return 0;
    quad r = (quad)__builtin_sqrt((double)x);
    for (int i = 0; i < 3; ++i) r = (r + x / r) / 2;
    return r;
}

void exact_least_squares(const double* A, const int* rows, const int* cols, double* hi, double* lo,
                         int* status) {
    const size_t m = (size_t)*rows, n = (size_t)*cols, w = n + 1;
    *status = 1;
    if (m < n) return;
    quad* Q = malloc(m * w * sizeof(quad));
    quad* b = malloc(n * sizeof(quad));
    if (Q == NULL || b == NULL) {
        free(Q);
        free(b);
        return;
    }
    for (size_t i = 0; i < m * w; ++i) Q[i] = A[i];
    for (size_t k = 0; k < n; ++k) {
        quad* v = Q + k * m;
        quad norm = 0;
        for (size_t i = k; i < m; ++i) norm += v[i] * v[i];
        norm = quad_sqrt(norm);
        if (norm == 0) goto done;
        /* v = x - alpha e_k, H = I - 2 v v' / (v' v), v' v = -2 alpha v_k */
        const quad alpha = v[k] > 0 ? -norm : norm;
        v[k] -= alpha;
        const quad vv = -2 * alpha * v[k];
        for (size_t j = k + 1; j < w; ++j) {
            quad* c = Q + j * m;
            quad dot = 0;
            for (size_t i = k; i < m; ++i) dot += v[i] * c[i];
            const quad f = 2 * dot / vv;
            for (size_t i = k; i < m; ++i) c[i] -= f * v[i];
        }
        v[k] = alpha;
    }
    for (size_t k = n; k-- > 0;) {
        quad s = Q[n * m + k];
        for (size_t j = k + 1; j < n; ++j) s -= Q[j * m + k] * b[j];
        b[k] = s / Q[k * m + k];
        hi[k] = (double)b[k];
        lo[k] = (double)(b[k] - (quad)hi[k]);
    }
    *status = 0;
done:
    free(b);
    free(Q);
}
