// Model matrices: the network filter, the random-effects covariance and the
// matrices of the network-error process.
#include "sorvane.h"

#include <sstream>
#include <stdexcept>

using namespace sorvane;

// S = I_n - rho_1 W_1 - ... - rho_K W_K, accumulated in place term by term.
arma::mat netfilter(const NetworkList& W, const arma::vec& rho) {
  const R_xlen_t K = W.size();
  if (K == 0)
    throw std::invalid_argument(
        "netfilter(): the network list is empty; give at least one network matrix");
  MatrixArg first(VECTOR_ELT(W, 0));
  if ((R_xlen_t)rho.n_elem < K) {
    std::ostringstream s;
    s << "netfilter(): rho has " << rho.n_elem << " value"
      << (rho.n_elem == 1 ? "" : "s") << " for " << K << " network matrices";
    throw std::invalid_argument(s.str());
  }
  const arma::uword n = first.get().n_rows;
  arma::mat S(n, n, arma::fill::none);
  double* s = S.memptr();
  // Two terms per pass over S: W_k and W_k+1 are converted and checked in
  // turn, then s = (s - w_k * rho_k) - w_k+1 * rho_k+1 element by element,
  // the same operations in the same order as two passes.  The first pass
  // starts from I_n, each element from its 1 or 0.
  std::unique_ptr<MatrixArg> held_a, held_b;
  for (R_xlen_t k = 0; k < K; k += 2) {
    // The first element is already converted; the others are read in turn.
    if (k > 0) held_a.reset(new MatrixArg(VECTOR_ELT(W, k)));
    const arma::mat& Wa = (k == 0) ? first.get() : held_a->get();
    const double ra = rho[k];
    if (Wa.n_rows != n || Wa.n_cols != n)
      size_error("subtraction", n, n, Wa.n_rows, Wa.n_cols);
    const bool two = (k + 1 < K);
    held_b.reset();
    if (two) {
      held_b.reset(new MatrixArg(VECTOR_ELT(W, k + 1)));
      const arma::mat& Wb = held_b->get();
      if (Wb.n_rows != n || Wb.n_cols != n)
        size_error("subtraction", n, n, Wb.n_rows, Wb.n_cols);
    }
    const double rb = two ? rho[k + 1] : 0.0;
    const double* wa = Wa.memptr();
    const double* wb = two ? held_b->get().memptr() : nullptr;
    for (arma::uword j = 0; j < n; ++j) {
      double* sj = s + j * n;
      const double* aj = wa + j * n;
      if (k == 0) {
        if (two) {
          const double* bj = wb + j * n;
          for (arma::uword i = 0; i < n; ++i) sj[i] = (0.0 - aj[i] * ra) - bj[i] * rb;
          sj[j] = (1.0 - aj[j] * ra) - bj[j] * rb;
        } else {
          for (arma::uword i = 0; i < n; ++i) sj[i] = 0.0 - aj[i] * ra;
          sj[j] = 1.0 - aj[j] * ra;
        }
      } else if (two) {
        const double* bj = wb + j * n;
        for (arma::uword i = 0; i < n; ++i) sj[i] = (sj[i] - aj[i] * ra) - bj[i] * rb;
      } else {
        for (arma::uword i = 0; i < n; ++i) sj[i] = sj[i] - aj[i] * ra;
      }
    }
  }
  return S;
}

// det(kron(I_T + phi J_T, I_N)) = (1 + T phi)^N.
double det_omega(double phi, double N, double T) {
  return std::pow(phi * T + 1.0, N);
}

// Fills the (Tn*Nn) x (Tn*Nn) matrix kron(A, I_N) block by block, block
// (t, u) being A(t, u) * I_N: A(t, u) on its diagonal and A(t, u) * 0 off
// it (0, or NaN where A(t, u) is not finite).  I_N itself is never formed.
static arma::mat kron_identity(const arma::mat& A, arma::uword Nn) {
  const arma::uword Tn = A.n_rows;
  check_square_size(Tn * Nn);
  arma::mat out(Tn * Nn, Tn * Nn);
  for (arma::uword u = 0; u < Tn; ++u) {
    for (arma::uword t = 0; t < Tn; ++t) {
      const double a = A(t, u);
      const double off = a * 0.0;
      for (arma::uword j = 0; j < Nn; ++j) {
        double* col = out.colptr(u * Nn + j) + t * Nn;
        for (arma::uword i = 0; i < Nn; ++i) col[i] = (i == j) ? a * 1.0 : off;
      }
    }
  }
  return out;
}

// inv(kron(I_T + phi J_T, I_N)) = kron(I_T - w J_T, I_N), w = phi / (1 + T phi).
arma::mat inv_omega(double phi, double N, double T) {
  const arma::uword Tn = size_count(T, "T", "inv_omega");
  check_square_size(Tn);  // J_T
  const arma::uword Nn = size_count(N, "N", "inv_omega");
  check_square_size(Nn);  // I_N
  const arma::vec ones(Tn, arma::fill::ones);
  const arma::mat J = ones * ones.t();
  const double d = T * phi + 1.0;
  arma::mat A(Tn, Tn);
  for (arma::uword u = 0; u < Tn; ++u)
    for (arma::uword t = 0; t < Tn; ++t)
      A(t, u) = (t == u ? 1.0 : 0.0) - (J(t, u) * phi) / d;
  return kron_identity(A, Nn);
}

namespace {

// E = I_n - lambda M, element by element.
arma::mat identity_minus(const arma::mat& M, double lambda) {
  const arma::uword n = M.n_rows;
  if (M.n_cols != n) size_error("subtraction", n, n, M.n_rows, M.n_cols);
  arma::mat E(n, n);
  for (arma::uword j = 0; j < n; ++j)
    for (arma::uword i = 0; i < n; ++i)
      E(i, j) = (i == j ? 1.0 : 0.0) - M(i, j) * lambda;
  return E;
}

}  // namespace

// B = inv(I_n - lambda M), inverted where E was formed.
arma::mat create_B(const arma::mat& M, double lambda) {
  arma::mat E = identity_minus(M, lambda);
  inverse_inplace(E);
  return E;
}

// LAMBDA = H' H with H = inv(M), one inversion.
arma::mat create_LAMBDA(const arma::mat& M) {
  const arma::mat H = inverse(M);
  return H.t() * H;
}

// Omega = phi kron(J_T, I_N) + B B', B = inv(I_n - lambda M).
arma::mat omega_error(double phi, double N, double T, const arma::mat& M,
                      double lambda) {
  const arma::uword Tn = size_count(T, "T", "omega_error");
  check_square_size(Tn);  // J_T
  const arma::uword Nn = size_count(N, "N", "omega_error");
  check_square_size(Nn);  // I_N
  arma::mat out;
  {
    const arma::mat B = create_B(M, lambda);
    out = B * B.t();  // exactly symmetric
  }
  // Z = kron(J_T, I_N) holds 1 where row and column belong to the same unit
  // and 0 elsewhere; it is applied element by element, never formed.
  const arma::uword nz = Tn * Nn;
  check_square_size(nz);
  if (nz != out.n_rows) size_error("addition", nz, nz, out.n_rows, out.n_cols);
  const double z0 = 0.0 * phi, z1 = 1.0 * phi;  // Z(r, s) * phi
  for (arma::uword s = 0; s < nz; ++s) {
    double* col = out.colptr(s);
    const arma::uword unit = s % Nn;
    // rows t*Nn + i, unit i
    for (arma::uword t = 0; t < Tn; ++t, col += Nn)
      for (arma::uword i = 0; i < Nn; ++i)
        col[i] = ((i == unit) ? z1 : z0) + col[i];
  }
  return out;
}
