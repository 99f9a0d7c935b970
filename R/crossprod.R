#' Cross-product of a numeric matrix
#'
#' Computes `t(A) %*% A` as a symmetric rank update of its lower triangle,
#' then mirrors it, so the result is symmetric bit for bit.
#'
#' @param A A double matrix; a plain double vector counts as one column, as
#'   does an array that is not two-dimensional. Attributes other than `dim`
#'   are ignored. Integer and logical input must be converted with
#'   [as.double()] first.
#' @return A list of length 1 whose only element, named `"crossprod(A)"`, is
#'   the `n x n` numeric matrix `t(A) %*% A`, `n` being `ncol(A)`. It carries
#'   no dimnames.
#' @seealso [base::crossprod()]
#' @export
#' @examples
#' A <- matrix(c(1, 2, 3, 4, 5, 6), nrow = 3)
#' crossprodRcpp(A)
#' all.equal(crossprodRcpp(A)[["crossprod(A)"]], crossprod(A))
#'
#' # errors can be caught by class
#' tryCatch(crossprodRcpp(1:3), "std::invalid_argument" = conditionMessage)
crossprodRcpp <- function(A) .Call(trelmora_crossprodRcpp, A)
