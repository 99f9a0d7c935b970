// Building the kernels' R results: a named list whose elements are made
// one at a time and stored at once, so that none is ever unprotected while
// R allocates.  Everything here allocates: call it inside guardRErrors.
#ifndef TRELMORA_R_RESULTS_H
#define TRELMORA_R_RESULTS_H

#include <RcppEigen.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace trelmora {

class NamedList {
public:
    // `list` is held by the caller (an Rcpp::RObject) from here on.
    NamedList(Rcpp::RObject& list, std::initializer_list<const char*> fields)
        : list_(list), size_(static_cast<int>(fields.size())) {
        list_ = Rf_allocVector(VECSXP, size_);
        SEXP names = Rf_protect(Rf_allocVector(STRSXP, size_));
        int i = 0;
        for (const char* field : fields) SET_STRING_ELT(names, i++, Rf_mkChar(field));
        Rf_setAttrib(list_, R_NamesSymbol, names);
        Rf_unprotect(1);
    }

    void set(int i, SEXP value) { SET_VECTOR_ELT(list_, i, value); }

    void setNumber(int i, double value) { set(i, Rf_ScalarReal(value)); }

    void setVector(int i, const Eigen::VectorXd& values) {
        SEXP vector = SET_VECTOR_ELT(list_, i, Rf_allocVector(REALSXP, values.size()));
        std::copy(values.data(), values.data() + values.size(), REAL(vector));
    }

    void setFlags(int i, const std::vector<int>& flags) {
        SEXP vector =
            SET_VECTOR_ELT(list_, i, Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(flags.size())));
        std::copy(flags.begin(), flags.end(), LOGICAL(vector));
    }

private:
    Rcpp::RObject& list_;
    int size_;
};

// A new R numeric matrix holding `rows` x `cols` doubles from `data`.
inline SEXP numericMatrix(const double* data, Eigen::Index rows, Eigen::Index cols) {
    SEXP matrix =
        Rf_protect(Rf_allocMatrix(REALSXP, static_cast<int>(rows), static_cast<int>(cols)));
    std::copy(data, data + rows * cols, REAL(matrix));
    Rf_unprotect(1);
    return matrix;
}

// Which of the n columns of the `count` rows of A from `first` on hold a NaN
// (R's NA among them), looked for only where `suspect(j)` says the moments
// came out NaN: cov() gives NA for those columns, and NaN for those made NaN
// by an infinite value.
template <typename Suspect>
std::vector<int> missingColumns(const Eigen::Map<Eigen::MatrixXd>& A, Eigen::Index first,
                                Eigen::Index count, Suspect suspect) {
    std::vector<int> missing(A.cols(), 0);
    for (Eigen::Index j = 0; j < A.cols(); ++j)
        if (suspect(j)) {
            const double* column = A.data() + first + j * A.rows();
            missing[j] =
                std::any_of(column, column + count, [](double x) { return std::isnan(x); });
        }
    return missing;
}

}  // namespace trelmora

#endif
