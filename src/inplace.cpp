// logdet() and inverse() of linalg.cpp in the storage of their argument.
//
// The profile objectives take log-determinants and inverses of n x n
// matrices that they need no longer afterwards; these variants overwrite
// the matrix instead of copying it first.  They take the same branches and
// make the same LAPACK calls as the library's log_det and inv, so that the
// results are the same to the last bit.
#include "sorvane.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace sorvane {

namespace {

// ln|a_00| + ln|a_11| + ..., summed in this order.
double sum_log_abs_diag(const arma::mat& A) {
  double x = A.at(0, 0);
  double val = std::log((x < 0.0) ? x * -1.0 : x);
  for (arma::uword i = 1; i < A.n_rows; ++i) {
    x = A.at(i, i);
    val += std::log((x < 0.0) ? x * -1.0 : x);
  }
  return val;
}

}  // namespace

double logdet_destroy(arma::mat& A) {
  if (A.n_rows != A.n_cols)
    throw std::logic_error("log_det(): given matrix must be square sized");
  if (A.n_elem == 0) return 0.0;
  // Diagonal and triangular matrices: the product of the diagonal, as the
  // library computes it (an LU with pivoting could differ in rounding).
  if (A.is_diagmat() || A.is_trimatu() || A.is_trimatl())
    return sum_log_abs_diag(A);
  arma::blas_int n = static_cast<arma::blas_int>(A.n_rows), info = 0;
  std::vector<arma::blas_int> ipiv(A.n_rows);
  arma::lapack::getrf(&n, &n, A.memptr(), &n, ipiv.data(), &info);
  if (info < 0) return std::numeric_limits<double>::quiet_NaN();
  return sum_log_abs_diag(A);  // of U; a zero pivot gives -Inf
}

bool logdet_inverse_inplace(arma::mat& A, double& ld) {
  const arma::uword N = A.n_rows;
  if (A.n_cols != N || N <= 2 || A.is_diagmat() || A.is_trimatu() ||
      A.is_trimatl())
    return false;  // the library's own branches for these: A is untouched
  // The LU factorisation that log_det and inv both begin with ...
  arma::blas_int n = static_cast<arma::blas_int>(N), lda = n, info = 0;
  std::vector<arma::blas_int> ipiv(N);
  arma::lapack::getrf(&n, &n, A.memptr(), &lda, ipiv.data(), &info);
  ld = (info < 0) ? std::numeric_limits<double>::quiet_NaN() : sum_log_abs_diag(A);
  if (info != 0) throw std::runtime_error("inv(): matrix is singular");
  // ... and the inverse from it, with the workspace inv() asks for.
  arma::blas_int lwork =
      std::max(static_cast<arma::blas_int>(arma::podarray_prealloc_n_elem::val), n);
  if (n > 16) {
    double query[2] = {0.0, 0.0};
    arma::blas_int lwork_query = -1;
    arma::lapack::getri(&n, A.memptr(), &lda, ipiv.data(), &query[0], &lwork_query, &info);
    if (info != 0) throw std::runtime_error("inv(): matrix is singular");
    lwork = std::max(static_cast<arma::blas_int>(query[0]), lwork);
  }
  std::vector<double> work(static_cast<std::size_t>(lwork));
  arma::lapack::getri(&n, A.memptr(), &lda, ipiv.data(), work.data(), &lwork, &info);
  if (info != 0) throw std::runtime_error("inv(): matrix is singular");
  return true;
}

void inverse_inplace(arma::mat& A) {
  if (A.n_rows != A.n_cols)
    throw std::logic_error("inv(): given matrix must be square sized");
  // The matrix is its own source: Armadillo's copy into the result is then
  // skipped and every branch works on A itself.
  if (!arma::inv(A, A, arma::inv_opts::no_sympd))
    throw std::runtime_error("inv(): matrix is singular");
}

}  // namespace sorvane
