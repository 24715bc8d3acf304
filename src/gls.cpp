// GLS steps of the lag model and of the error model.
//
// G and c are each one chained Armadillo product: Armadillo chooses the
// association from the operand sizes (so the right-hand sides are evaluated
// with matrix-vector products only, and no n x n by n x n product is ever
// formed) and checks each product it forms, so a size error names the
// operands of the product that actually fails.
#include "sorvane.h"

using namespace sorvane;

namespace {

// G = X' A X, c = X' A S y: the weighted normal equations.
void weighted_normal_equations(const arma::mat& S, const arma::mat& A,
                               const arma::mat& X, const arma::vec& y,
                               arma::mat& G, arma::vec& c) {
  G = X.t() * A * X;
  c = X.t() * A * S * y;
}

// r = S y - X beta.
arma::vec residual(const arma::mat& S, const arma::vec& beta,
                   const arma::mat& X, const arma::vec& y) {
  check_mul(S.n_rows, S.n_cols, y.n_elem, 1);
  const arma::vec t1 = S * y;
  check_mul(X.n_rows, X.n_cols, beta.n_elem, 1);
  const arma::vec t2 = X * beta;
  if (t1.n_elem != t2.n_elem)
    size_error("subtraction", t1.n_elem, 1, t2.n_elem, 1);
  return t1 - t2;
}

}  // namespace

arma::vec gls_compute_beta(const arma::mat& S, const arma::mat& Omega_inv,
                           const arma::mat& X, const arma::vec& y,
                           bool weighted) {
  arma::mat G;
  arma::vec c;
  if (weighted) {
    weighted_normal_equations(S, Omega_inv, X, y, G, c);
  } else {
    G = X.t() * X;
    c = X.t() * S * y;
  }
  return solve_system(G, c);
}

arma::vec gls_compute_v(const arma::mat& S, const arma::vec& beta,
                        const arma::mat& X, const arma::vec& y) {
  return residual(S, beta, X, y);
}

double gls_compute_sigma2(const arma::vec& v, const arma::mat& Omega_inv,
                          bool weighted) {
  const double q = weighted ? quad_form(v, Omega_inv) : arma::dot(v, v);
  return q / static_cast<double>(v.n_elem);
}

arma::vec gls_compute_beta_error(const arma::mat& S, const arma::mat& LAMBDA,
                                 const arma::mat& X, const arma::vec& y) {
  return gls_compute_beta(S, LAMBDA, X, y, true);
}

// e = inv(B) (S y - X beta), solved with B; its inverse is never formed.
arma::vec gls_compute_e(const arma::mat& S, const arma::vec& beta,
                        const arma::mat& B, const arma::mat& X,
                        const arma::vec& y) {
  const arma::vec r = residual(S, beta, X, y);
  if (B.n_rows != B.n_cols)
    throw std::logic_error("inv(): given matrix must be square sized");
  check_mul(B.n_rows, B.n_cols, r.n_elem, 1);
  arma::vec e;
  try {
    e = arma::inv(B) * r;
  } catch (std::runtime_error&) {
    throw std::runtime_error(
        "matrix multiplication: problem with matrix inverse; suggest to use "
        "solve() instead");
  }
  return e;
}

double gls_compute_sigma2_error(const arma::vec& e, const arma::mat& LAMBDA) {
  return quad_form(e, LAMBDA) / static_cast<double>(e.n_elem);
}
