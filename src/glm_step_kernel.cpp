// A glm step for the families that users fit most, computed as glm.fit()
// computes it with the families' own R and C functions, but without
// allocating in R a vector as long as the block: the linear predictor, the
// mean and its slope, the variance, the working response and weights, the
// deviance and the checks, then the factor of sqrt(w) [X z] by the cores.
#include "kernels.h"
#include "r_results.h"
#include <trelmora/numeric_cores.h>

#include <trelmora/call_boundary.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

// The codes R's side gives (glm_native_family() in R/glm-step.R).
enum Family {
    binomial = 1,
    poisson,
    gaussian,
    gammaFamily,
    inverseGaussian,
    quasibinomial,
    quasipoisson
};
enum Link { logit = 1, probit, cloglog, logLink, identity, sqrtLink, inverse, inverseSquare };

using Array = Eigen::ArrayXd;
using ArrayMap = Eigen::Map<const Eigen::ArrayXd>;

const double eps = DBL_EPSILON;

// make.link()'s linkinv, and its mu.eta, as stats computes them (the logit's
// in C, the others' in R).
void meanOf(int link, const Array& eta, Array& mu) {
    switch (link) {
    case logit: {
        const Array t =
            (eta < -30).select(DBL_EPSILON, (eta > 30).select(1 / DBL_EPSILON, eta.exp()));
        mu = t / (1 + t);
        break;
    }
    case probit: {
        const double thresh = -R::qnorm(DBL_EPSILON, 0, 1, 1, 0);
        mu = eta.unaryExpr([thresh](double x) {
            return R::pnorm(std::min(std::max(x, -thresh), thresh), 0, 1, 1, 0);
        });
        break;
    }
    case cloglog:
        mu = eta.unaryExpr(
            [](double x) { return std::max(std::min(-std::expm1(-std::exp(x)), 1 - eps), eps); });
        break;
    case logLink:
        mu = eta.exp().max(eps);
        break;
    case identity:
        mu = eta;
        break;
    case sqrtLink:
        mu = eta * eta;
        break;
    case inverse:
        mu = 1 / eta;
        break;
    case inverseSquare:
        mu = 1 / eta.sqrt();
        break;
    default:
        throw std::invalid_argument("unknown link");
    }
}

void slopeOf(int link, const Array& eta, Array& slope) {
    switch (link) {
    case logit: {
        const Array e = eta.exp();
        slope = (eta > 30 || eta < -30).select(DBL_EPSILON, e / ((1 + e) * (1 + e)));
        break;
    }
    case probit:
        slope = eta.unaryExpr([](double x) { return std::max(R::dnorm(x, 0, 1, 0), eps); });
        break;
    case cloglog:
        slope = eta.unaryExpr([](double x) {
            x = std::min(x, 700.0);
            return std::max(std::exp(x) * std::exp(-std::exp(x)), eps);
        });
        break;
    case logLink:
        slope = eta.exp().max(eps);
        break;
    case identity:
        slope = Array::Ones(eta.size());
        break;
    case sqrtLink:
        slope = 2 * eta;
        break;
    case inverse:
        slope = -1 / (eta * eta);
        break;
    case inverseSquare:
        slope = eta.unaryExpr([](double x) { return -1 / (2 * std::pow(x, 1.5)); });
        break;
    default:
        throw std::invalid_argument("unknown link");
    }
}

Array varianceOf(int family, const Array& mu) {
    switch (family) {
    case binomial:
    case quasibinomial:
        return mu * (1 - mu);
    case poisson:
    case quasipoisson:
        return mu;
    case gaussian:
        return Array::Ones(mu.size());
    case gammaFamily:
        return mu * mu;
    default:
        return mu * mu * mu;
    }
}

// The family's dev.resids, summed.  `logOfNegative`: whether R's log()
// would have warned that it produced NaNs, as the Poisson's and the Gamma's
// do where a step leaves their range.
double devianceOf(int family, const Array& y, const Array& mu, const Array& w,
                  bool* logOfNegative = nullptr) {
    switch (family) {
    case binomial:
    case quasibinomial: {
        // y log(y / mu), 0 where y is 0
        const auto part = [](const Array& a, const Array& b) {
            return (a != 0).select(a * (a / b).log(), 0.0);
        };
        return (2 * w * (part(y, mu) + part(1 - y, 1 - mu))).sum();
    }
    case poisson:
    case quasipoisson: {
        if (logOfNegative) *logOfNegative = (y / mu < 0).any();
        return (2 * (y > 0).select(w * (y * (y / mu).log() - (y - mu)), mu * w)).sum();
    }
    case gaussian:
        return (w * (y - mu).square()).sum();
    case gammaFamily:
        if (logOfNegative) *logOfNegative = (y != 0 && y / mu < 0).any();
        return (-2 * w * ((y == 0).select(1.0, y / mu).log() - (y - mu) / mu)).sum();
    default:
        return (w * (y - mu).square() / (y * mu.square())).sum();
    }
}

bool validEta(int link, const Array& eta) {
    switch (link) {
    case sqrtLink:
    case inverseSquare:
        return eta.isFinite().all() && (eta > 0).all();
    case inverse:
        return eta.isFinite().all() && (eta != 0).all();
    default:
        return true;
    }
}

bool validMu(int family, const Array& mu) {
    switch (family) {
    case binomial:
    case quasibinomial:
        return mu.isFinite().all() && (mu > 0 && mu < 1).all();
    case poisson:
    case quasipoisson:
    case gammaFamily:
        return mu.isFinite().all() && (mu > 0).all();
    default:
        return true;
    }
}

// X's columns `columns` times beta, plus the offset: R's linear_predictor(),
// and with `beta2` a second predictor from the same read of X.  In chunks
// of rows that stay in the first cache while the columns add to them, four
// at a time but each row's terms summed in the columns' order, so that a
// matrix and a data frame's columns give the same bits.
void addColumns(const DesignColumns& X, const std::vector<Eigen::Index>& columns,
                const double* beta, Eigen::Index start, Eigen::Index n,
                Eigen::Ref<Eigen::ArrayXd> to) {
    const auto term = [&](size_t k) { return X.columns[static_cast<size_t>(columns[k])]; };
    size_t k = 0;
    for (; k + 4 <= columns.size(); k += 4) {
        const double* c[4] = {term(k), term(k + 1), term(k + 2), term(k + 3)};
        if (c[0] && c[1] && c[2] && c[3]) {
            to = to + beta[k] * ArrayMap(c[0] + start, n) +
                 beta[k + 1] * ArrayMap(c[1] + start, n) + beta[k + 2] * ArrayMap(c[2] + start, n) +
                 beta[k + 3] * ArrayMap(c[3] + start, n);
            continue;
        }
        for (size_t i = 0; i < 4; ++i) {
            if (c[i] == nullptr)
                to += beta[k + i];
            else
                to += beta[k + i] * ArrayMap(c[i] + start, n);
        }
    }
    for (; k < columns.size(); ++k) {
        const double* column = term(k);
        if (column == nullptr)
            to += beta[k];
        else
            to += beta[k] * ArrayMap(column + start, n);
    }
}

void linearPredictors(const DesignColumns& X, const std::vector<Eigen::Index>& columns,
                      const double* beta, const double* beta2, const Array& offset, Array& eta,
                      Array* eta2) {
    const Eigen::Index m = X.rows, chunk = 1024;
    eta.resize(m);
    if (eta2 != nullptr) eta2->resize(m);
    for (Eigen::Index start = 0; start < m; start += chunk) {
        const Eigen::Index n = std::min(chunk, m - start);
        eta.segment(start, n) = offset.segment(start, n);
        addColumns(X, columns, beta, start, n, eta.segment(start, n));
        if (eta2 != nullptr) {
            eta2->segment(start, n) = offset.segment(start, n);
            addColumns(X, columns, beta2, start, n, eta2->segment(start, n));
        }
    }
}

bool nonInteger(double x) {
    return std::fabs(x - std::nearbyint(x)) > 1e-7 * std::max(1.0, std::fabs(x));
}

}  // namespace

Rcpp::RObject glmStepRcpp(const DesignColumns& X, const GlmStepInput& in) {
    const Eigen::Index m = X.rows;
    const int family = in.family;
    const bool isBinomial = family == binomial || family == quasibinomial;
    // the response and prior weights as the family's initialize leaves them
    Array y(m), weights = in.weights ? Array(ArrayMap(in.weights, m)) : Array::Ones(m),
                n = Array::Ones(m);
    if (in.twoColumns) {
        const ArrayMap successes(in.y, m), failures(in.y + m, m);
        n = successes + failures;
        y = (n == 0).select(0.0, successes / n);
        weights *= n;
    } else {
        y = ArrayMap(in.y, m);
        if (isBinomial) y = (weights == 0).select(0.0, y);
    }
    const Array offset = in.offset ? Array(ArrayMap(in.offset, m)) : Array::Zero(m);
    Array eta(m), mu(m), prev;
    if (in.eta) {
        eta = ArrayMap(in.eta, m);
    } else if (in.prevBeta && in.prevColumns == in.etaColumns) {
        // both predictors from one read of X
        linearPredictors(X, in.etaColumns, in.beta, in.prevBeta, offset, eta, &prev);
    } else {
        linearPredictors(X, in.etaColumns, in.beta, nullptr, offset, eta, nullptr);
    }
    meanOf(in.link, eta, mu);
    const bool valid = validEta(in.link, eta) && validMu(family, mu);
    // sqrt() of a negative predictor, in the inverse square link's linkinv
    bool nanProduced = in.link == inverseSquare && (eta < 0).any(), logOfNegative = false;
    const double deviance = devianceOf(family, y, mu, weights, &logOfNegative);
    nanProduced = nanProduced || logOfNegative;
    const double small = 10 * DBL_EPSILON;
    const bool probabilities = family == binomial && ((mu > 1 - small) || (mu < small)).any();
    const bool rates = family == poisson && (mu < small).any();

    Eigen::MatrixXd factor;
    double informative = 0;
    Array slope;
    if (in.factor && valid && std::isfinite(deviance)) {
        slopeOf(in.link, eta, slope);
        const Array variance = varianceOf(family, mu);
        const auto good = weights > 0;
        if ((good && variance.isNaN()).any()) throw std::runtime_error("NAs in V(mu)");
        if ((good && variance == 0).any()) throw std::runtime_error("0s in V(mu)");
        if ((good && slope.isNaN()).any()) throw std::runtime_error("NAs in d(mu)/d(eta)");
        const auto used = good && slope != 0;
        informative = static_cast<double>(used.count());
        // working() in R/glm-iterate.R: rows left out get weight and response 0
        const Array z = used.select((eta - offset) + (y - mu) / slope, 0.0);
        const Array w = used.select((weights * slope.square() / variance).sqrt(), 0.0);
        const Eigen::Index p = static_cast<Eigen::Index>(in.factorColumns.size()) + 1;
        std::vector<const double*> columns;
        columns.reserve(p);
        Array ones;
        for (Eigen::Index j : in.factorColumns) {
            const double* column = X.columns[static_cast<size_t>(j)];
            if (column == nullptr) {
                if (ones.size() != m) ones = Array::Ones(m);
                column = ones.data();
            }
            columns.push_back(column);
        }
        columns.push_back(z.data());
        factor = Eigen::MatrixXd::Zero(p, p);
        trelmora::selectedCores().addRowsToFactor(factor.data(), p, columns.data(), m, w.data());
    }

    double pearson = NA_REAL;
    if ((in.prevEta || in.prevBeta) && valid) {
        Array prevMu(m), prevSlope(m);
        if (in.prevEta)
            prev = ArrayMap(in.prevEta, m);
        else if (prev.size() != m)
            linearPredictors(X, in.prevColumns, in.prevBeta, nullptr, offset, prev, nullptr);
        meanOf(in.link, prev, prevMu);
        slopeOf(in.link, prev, prevSlope);
        if (slope.size() != m) slopeOf(in.link, eta, slope);
        const Array w2 = weights * prevSlope.square() / varianceOf(family, prevMu);
        const auto used = weights > 0 && prevSlope != 0 && w2 > 0;
        pearson = used.select(w2 * ((y - mu) / slope).square(), 0.0).sum();
    }

    // The binomial and Poisson AIC.  Where the counts are whole, each row's
    // -2 log density is its deviance plus a term of y and the weights
    // alone: the pass gives the deviance, and the fit's first pass that
    // term, summed once (aicConstant).  Elsewhere the binomial's is summed
    // row by row as its aic sums it, and the Poisson's is left to its aic,
    // whose dpois() warns of each count that is not whole.
    double aic = 0, aicInR = 0, aicConstant = 0;
    if (in.aic && valid) {
        const auto yLogY = [](double a) { return a != 0 ? a * std::log(a) : 0.0; };
        if (isBinomial) {
            const Array& mm = (n > 1).any() ? n : weights;
            bool whole = true;
            for (Eigen::Index i = 0; i < m && whole; ++i)
                whole = !nonInteger(mm[i]) && !nonInteger(mm[i] * y[i]);
            if (whole) {
                aic = deviance;
                if (in.aicConstant)
                    for (Eigen::Index i = 0; i < m; ++i)
                        if (mm[i] > 0)
                            aicConstant += -2 * (weights[i] / mm[i]) *
                                               R::lchoose(std::nearbyint(mm[i]),
                                                          std::nearbyint(mm[i] * y[i])) -
                                           2 * weights[i] * (yLogY(y[i]) + yLogY(1 - y[i]));
            } else {
                for (Eigen::Index i = 0; i < m; ++i)
                    aic += (mm[i] > 0 ? weights[i] / mm[i] : 0) *
                           R::dbinom(std::nearbyint(mm[i] * y[i]), std::nearbyint(mm[i]), mu[i], 1);
                aic *= -2;
            }
        } else {
            for (Eigen::Index i = 0; i < m && aicInR == 0; ++i) aicInR = nonInteger(y[i]);
            if (aicInR == 0) {
                aic = deviance;
                if (in.aicConstant)
                    for (Eigen::Index i = 0; i < m; ++i)
                        aicConstant +=
                            2 * weights[i] * (R::lgammafn(y[i] + 1) - yLogY(y[i]) + y[i]);
            }
        }
    }
    // what the Gamma's and inverse Gaussian's AIC take, and the gaussian's
    double sumWLogY = 0, sumWLogMu = 0, sumWYOverMu = 0, sumLogW = 0;
    if (family == gammaFamily || family == inverseGaussian) sumWLogY = (y.log() * weights).sum();
    if (family == gammaFamily) {
        sumWLogMu = (weights * mu.log()).sum();
        sumWYOverMu = (weights * y / mu).sum();
    }
    if (in.weights) sumLogW = family == gaussian ? weights.log().sum() : NA_REAL;

    double nullDeviance = NA_REAL;
    if (in.nullMode == 1) {
        nullDeviance = devianceOf(family, y, Array::Constant(m, in.nullMean), weights);
    } else if (in.nullMode == 2) {
        Array nullMu(m);
        meanOf(in.link, offset, nullMu);
        nullDeviance = devianceOf(family, y, nullMu, weights);
    }

    Rcpp::RObject list;
    trelmora::guardRErrors([&] {
        trelmora::NamedList result(
            list,
            {"deviance", "valid", "probabilities", "rates", "factor", "informative", "pearson",
             "aic", "aic_in_r", "n_ok", "sum_w", "sum_wy", "sum_log_w", "sum_w_log_y",
             "sum_w_log_mu", "sum_w_y_over_mu", "null_deviance", "nan_produced", "aic_constant"});
        result.setNumber(0, deviance);
        result.set(1, Rf_ScalarLogical(valid));
        result.set(2, Rf_ScalarLogical(probabilities));
        result.set(3, Rf_ScalarLogical(rates));
        if (factor.size() > 0)
            result.set(4, trelmora::numericMatrix(factor.data(), factor.rows(), factor.cols()));
        result.setNumber(5, informative);
        result.setNumber(6, pearson);
        result.setNumber(7, aicInR != 0 ? NA_REAL : aic);
        result.set(8, Rf_ScalarLogical(aicInR != 0));
        result.setNumber(9, static_cast<double>((weights != 0).count()));
        result.setNumber(10, weights.sum());
        result.setNumber(11, (weights * y).sum());
        result.setNumber(12, sumLogW);
        result.setNumber(13, sumWLogY);
        result.setNumber(14, sumWLogMu);
        result.setNumber(15, sumWYOverMu);
        result.setNumber(16, nullDeviance);
        result.set(17, Rf_ScalarLogical(nanProduced));
        result.setNumber(18, aicConstant);
        return R_NilValue;
    });
    return list;
}
