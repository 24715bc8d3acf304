// Dense linear algebra shared by the operations: log-determinants, the
// general inverse, quadratic forms and the solve of the normal equations.
//
// Failures carry fixed texts, whatever wording the installed Armadillo
// release uses for the same conditions.
#include "sorvane.h"
#include "lapack.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace sorvane {

const double LN_2PI = 1.8378770664093453;

void size_error(const char* op, arma::uword r1, arma::uword c1, arma::uword r2,
                arma::uword c2) {
  std::ostringstream s;
  s << op << ": incompatible matrix dimensions: " << r1 << 'x' << c1 << " and "
    << r2 << 'x' << c2;
  throw std::logic_error(s.str());
}

void check_mul(arma::uword r1, arma::uword c1, arma::uword r2, arma::uword c2) {
  if (c1 != r2) size_error("matrix multiplication", r1, c1, r2, c2);
}

double logdet(const arma::mat& A) {
  if (A.n_rows != A.n_cols)
    throw std::logic_error("log_det(): given matrix must be square sized");
  double val = 0.0, sign = 0.0;
  if (!arma::log_det(val, sign, A)) return std::numeric_limits<double>::quiet_NaN();
  return val;  // the sign is discarded: ln|det(A)|
}

arma::mat inverse(const arma::mat& A) {
  if (A.n_rows != A.n_cols)
    throw std::logic_error("inv(): given matrix must be square sized");
  arma::mat out;
  // The general LU inverse, never the Cholesky one, even for symmetric A.
  if (!arma::inv(out, A, arma::inv_opts::no_sympd))
    throw std::runtime_error("inv(): matrix is singular");
  return out;
}

double quad_form(const arma::vec& v, const arma::mat& A) {
  // One chained product, as in the GLS steps: for a square A it is
  // (v' A) v, and Armadillo's own checks name the failing product.
  return arma::as_scalar(v.t() * A * v);
}

namespace {

void print_warning(const std::string& text) {
  std::ostream& err = Rcpp::Rcerr;
  err << "\nwarning: " << text << '\n';
  err.flush();
}

}  // namespace

arma::vec solve_system(const arma::mat& G, const arma::vec& c) {
  const double eps = std::numeric_limits<double>::epsilon();
  double rcond = 0.0;
  bool solved = false;
  arma::vec x(c);
  if (G.is_finite()) {
    arma::mat lu(G);
    solved = lu_solve_rcond((int)G.n_rows, lu.memptr(), x.memptr(), &rcond);
  }
  if (solved && rcond >= eps) return x;  // a NaN rcond fails the comparison

  std::ostringstream text;
  if (rcond == 0.0) {
    text << "solve(): system is singular; attempting approx solution";
  } else {
    text << "solve(): system is close to singular; rcond: " << rcond
         << "; attempting approx solution";
  }
  print_warning(text.str());

  // Minimum-norm least-squares solution through the SVD; it refuses
  // systems with non-finite values.
  arma::vec approx;
  if (!G.is_finite() || !c.is_finite() ||
      !arma::solve(approx, G, c, arma::solve_opts::force_approx))
    throw std::runtime_error("solve(): solution not found");
  return approx;
}

void size_limit_error() {
  throw std::logic_error(
      "Mat::init(): requested size is too large; suggest to enable "
      "ARMA_64BIT_WORD");
}

void check_square_size(arma::uword n) {
  // n x n with n > 65535 has more than 4294967295 elements.
  if (n > 0xFFFF) size_limit_error();
}

arma::uword size_count(double x, const char* what, const char* caller) {
  if (std::isnan(x) || std::isinf(x) || x < 0) {
    std::ostringstream s;
    s << caller << "(): " << what
      << " must be a finite, non-negative number, not " << x;
    throw std::invalid_argument(s.str());
  }
  // Counts beyond 32 bits cannot be represented; any count above 65535 makes
  // a square matrix too large for 32-bit element counts anyway.
  if (x >= 4294967296.0) size_limit_error();
  return static_cast<arma::uword>(x);  // truncation toward zero
}

double log_det_omega(double phi, double N, double T) {
  const double base = T * phi + 1.0;
  const double power = std::pow(base, N);
  // The power leaves the range of doubles long before its logarithm does
  // (2^1100 for N = 1100, T = 2, phi = 0.5): use N * ln(base) there.
  if (base > 0.0 && (std::isinf(power) || power == 0.0))
    return N * std::log(base);
  return std::log(power);
}

}  // namespace sorvane
