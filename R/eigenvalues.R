#' Eigenvalues of a symmetric matrix
#'
#' Computes all eigenvalues of the symmetric matrix whose lower triangle,
#' diagonal included, `M` holds; what lies above the diagonal is never read.
#'
#' @param M A square double matrix. A double vector of length 1 counts as a
#'   1 x 1 matrix.
#' @return A numeric vector of the `nrow(M)` eigenvalues in ascending order
#'   (note: [base::eigen()] gives them in descending order); `numeric(0)` for a
#'   0 x 0 matrix.
#' @details A non-square argument is refused with class `"std::invalid_argument"` and a
#' message such as `"non-square matrix: 5 x 4"`. When the solver does not
#' converge (as a rule because `NA`, `NaN` or infinite values stand in the
#' lower triangle of a matrix larger than 1 x 1), the call fails with class
#' `"std::runtime_error"` and message `"eigenvalue solver did not converge"`.
#' @seealso [base::eigen()]
#' @export
#' @examples
#' M <- matrix(c(2, 1, 0,
#'               1, 2, 1,
#'               0, 1, 2), nrow = 3)
#' getEigenValuesRcpp(M)
#' rev(eigen(M, symmetric = TRUE, only.values = TRUE)$values)
#'
#' # only the lower triangle is read
#' getEigenValuesRcpp(matrix(c(1, 2, 100, 1), 2))
getEigenValuesRcpp <- function(M) .Call(trelmora_getEigenValuesRcpp, M)
