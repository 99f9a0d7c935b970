#' trelmora: fast dense cross-products and symmetric eigenvalues
#'
#' Two dense linear-algebra computations on double matrices, carried out in
#' C++ by the 'Eigen' library: [crossprodRcpp()] gives `t(A) %*% A` and
#' [getEigenValuesRcpp()] the eigenvalues of a symmetric matrix read from its
#' lower triangle.
#'
#' @section Errors:
#' Failures reach R as error conditions whose classes are the C++ exception's
#' type name, then `"C++Error"`, `"error"` and `"condition"`; the condition is a
#' list with elements `message`, `call` and `cppstack`. Arguments that are
#' logical, integer, complex or raw are refused with class
#' `"std::invalid_argument"` and message `"Wrong R type for mapped matrix"`;
#' character vectors, lists, `NULL` and other non-numeric objects with class
#' `"Rcpp::not_compatible"` and message `"not compatible with requested type"`;
#' storage that cannot be had with class `"std::bad_alloc"`. Errors that R
#' itself raises during a call (a refused allocation, say) reach the caller
#' unchanged.
#'
#' @keywords internal
#' @useDynLib trelmora trelmora_crossprodRcpp trelmora_crossprodRowsRcpp
#'   trelmora_crossprodPairRcpp trelmora_centredMomentsRcpp trelmora_centredCrossMomentsRcpp
#'   trelmora_columnMomentsRcpp trelmora_centredGramRcpp trelmora_getEigenValuesRcpp
#'   trelmora_weightedFactorRcpp trelmora_columnsFactorRcpp trelmora_stackedFactorRcpp trelmora_storeChecksumRcpp
#'   trelmora_columnsMatrixRcpp trelmora_columnsStateRcpp trelmora_storeSliceRcpp
#'   trelmora_storeColumnsChecksumRcpp
#'   trelmora_numericCoresName trelmora_keepFreedMemoryRcpp
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef confint deviance df.residual family formula logLik nobs predict vcov
"_PACKAGE"

# The build of the numeric cores chosen for this CPU: "avx512", "avx2+fma"
# or "baseline".  Results agree bit for bit only within one build.
numeric_cores_name <- function() .Call(trelmora_numericCoresName)
