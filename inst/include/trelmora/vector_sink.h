// Internal to trelmora: installed only so that the package's own tests can
// build against it.  Not an interface for other packages.
// Where the numeric cores' lowerEigenvalues() writes its values: an
// Eigen::VectorXd, resized once the count is known.  The cores see only the
// function pointer, so no build of them shares this Eigen type.
#ifndef TRELMORA_VECTOR_SINK_H
#define TRELMORA_VECTOR_SINK_H

#include <RcppEigen.h>

#include <cstddef>

namespace trelmora {

// `context` is the Eigen::VectorXd to fill.
inline double* resizeVector(void* context, std::ptrdiff_t n) {
    Eigen::VectorXd& values = *static_cast<Eigen::VectorXd*>(context);
    values.resize(n);
    return values.data();
}

}  // namespace trelmora

#endif
