// Gaussian log-likelihoods of the four model variants and their profile
// objectives (-ln L with beta and sigma2 replaced by their GLS estimates).
//
// h = -N*T/2 with N and T as given; every log-determinant enters once: the
// matrices are those of the whole stacked panel.
#include "sorvane.h"

using namespace sorvane;

namespace {

inline double half_count(double N, double T) { return (-N) * T * 0.5; }

}  // namespace

// ---- fixed effects ----------------------------------------------------------

double pnam_ll_fixed(const arma::mat& S, double sigma2, const arma::vec& v,
                     double N, double T) {
  const double h = half_count(N, T);
  const double ld_S = logdet(S);
  const double q = arma::dot(v, v);
  return h * LN_2PI + h * std::log(sigma2) + ld_S - (1.0 / (2.0 * sigma2)) * q;
}

double pnam_ll_fixed_find(const arma::vec& y, const arma::mat& X,
                          const NetworkList& W, double N, double T,
                          const arma::vec& rho) {
  const double h = half_count(N, T);
  arma::mat S = netfilter(W, rho);
  const arma::vec beta = gls_compute_beta(S, S, X, y, false);
  const arma::vec v = gls_compute_v(S, beta, X, y);
  const double sigma2 = gls_compute_sigma2(v, S, false);
  const double q = arma::dot(v, v);
  // Last, in S itself: the log-determinant throws nothing and prints
  // nothing, so taking it after the GLS steps changes no result and no
  // message, and saves a copy of S.
  const double ld_S = logdet_destroy(S);
  return -(h * std::log(sigma2) + h * LN_2PI + ld_S - (1.0 / (2.0 * sigma2)) * q);
}

// ---- random effects -----------------------------------------------------------

double pnam_ll_random(const arma::mat& S, double sigma2, const arma::vec& v,
                      double N, double T, double phi) {
  const double h = half_count(N, T);
  const double ld_O = log_det_omega(phi, N, T);
  const arma::mat Omega_inv = inv_omega(phi, N, T);
  const double ld_S = logdet(S);
  const double q = quad_form(v, Omega_inv);
  return (-0.5 * ld_O) + (h * LN_2PI + h * std::log(sigma2)) + ld_S -
         (1.0 / (2.0 * sigma2)) * q;
}

double pnam_ll_random_find(const arma::vec& y, const arma::mat& X,
                           const NetworkList& W, double N, double T,
                           const arma::vec& rho, double phi) {
  const double h = half_count(N, T);
  const double ld_O = log_det_omega(phi, N, T);
  arma::mat S;
  double sigma2, q;
  {
    const arma::mat Omega_inv = inv_omega(phi, N, T);
    S = netfilter(W, rho);
    const arma::vec beta = gls_compute_beta(S, Omega_inv, X, y, true);
    const arma::vec v = gls_compute_v(S, beta, X, y);
    sigma2 = gls_compute_sigma2(v, Omega_inv, true);
    q = quad_form(v, Omega_inv);
  }
  // After the GLS steps, in S itself (see pnam_ll_fixed_find).
  const double ld_S = logdet_destroy(S);
  return -((h * std::log(sigma2) + h * LN_2PI) + (-0.5 * ld_O) + ld_S -
           (1.0 / (2.0 * sigma2)) * q);
}

// ---- fixed effects with network errors ------------------------------------------

double pnam_ll_fixed_error(const arma::mat& S, const arma::mat& B,
                           double sigma2, const arma::vec& e, double N,
                           double T) {
  const double h = half_count(N, T);
  const double ld_S = logdet(S);
  const double ld_B = logdet(inverse(B));
  const double q = arma::dot(e, e);
  return h * LN_2PI + h * std::log(sigma2) + ld_S + ld_B -
         (1.0 / (2.0 * sigma2)) * q;
}

double pnam_ll_fixed_error_find(const arma::vec& y, const arma::mat& X,
                                const NetworkList& W, double N, double T,
                                const arma::vec& rho, const arma::mat& M,
                                double lambda) {
  const double h = half_count(N, T);
  arma::mat S = netfilter(W, rho);
  const arma::mat B = create_B(M, lambda);
  // inv(B) serves both ld_B = logdet(inv(B)) and LAMBDA = create_LAMBDA(B)
  // = H'H with H = inv(B): the same inverse of the same matrix, computed
  // once (LAMBDA first, then the log-determinant in H itself).
  double ld_B;
  arma::mat LAMBDA;
  {
    arma::mat H = inverse(B);
    LAMBDA = H.t() * H;
    ld_B = logdet_destroy(H);
  }
  const arma::vec beta = gls_compute_beta_error(S, LAMBDA, X, y);
  const arma::vec e = gls_compute_e(S, beta, B, X, y);
  // The maximum-likelihood variance is the LAMBDA-weighted mean square of
  // the unwhitened residual r = S y - X beta, which equals e'e / n; weighting
  // the whitened e by LAMBDA again would apply the error filter twice.
  const arma::vec r = gls_compute_v(S, beta, X, y);
  const double sigma2 = gls_compute_sigma2_error(r, LAMBDA);
  const double q = arma::dot(e, e);
  // After the GLS steps, in S itself (see pnam_ll_fixed_find).
  const double ld_S = logdet_destroy(S);
  return -(h * std::log(sigma2) + h * LN_2PI + ld_B + ld_S -
           (1.0 / (2.0 * sigma2)) * q);
}

// ---- random effects with network errors -------------------------------------------

double pnam_ll_random_error(const arma::mat& S, double sigma2,
                            const arma::vec& v, const arma::mat& Omega,
                            double N, double T) {
  const double h = half_count(N, T);
  const arma::mat Omega_inv = inverse(Omega);
  const double ld_O = logdet(Omega);
  const double ld_S = logdet(S);
  const double q = quad_form(v, Omega_inv);
  return (-0.5 * ld_O) + (h * LN_2PI + h * std::log(sigma2)) + ld_S -
         (1.0 / (2.0 * sigma2)) * q;
}

double pnam_ll_random_error_find(const arma::vec& y, const arma::mat& X,
                                 const NetworkList& W, double N, double T,
                                 const arma::vec& rho, double phi,
                                 const arma::mat& M, double lambda) {
  const double h = half_count(N, T);
  arma::mat Omega = omega_error(phi, N, T, M, lambda);
  arma::mat S = netfilter(W, rho);
  // logdet(Omega) and inv(Omega) begin with the same LU factorisation:
  // done once, in Omega itself, which becomes Omega_inv.  A matrix of
  // special form takes the library's separate routes.
  double ld_O = 0.0;
  arma::mat Omega_inv;
  const bool shared = logdet_inverse_inplace(Omega, ld_O);
  if (shared) {
    Omega_inv.steal_mem(Omega);
  } else {
    Omega_inv = inverse(Omega);
  }
  double sigma2, q;
  {
    const arma::vec beta = gls_compute_beta(S, Omega_inv, X, y, true);
    const arma::vec v = gls_compute_v(S, beta, X, y);
    sigma2 = gls_compute_sigma2(v, Omega_inv, true);
    q = quad_form(v, Omega_inv);
  }
  Omega_inv.reset();
  // The log-determinants last, in Omega and S themselves (see
  // pnam_ll_fixed_find).
  if (!shared) ld_O = logdet_destroy(Omega);
  const double ld_S = logdet_destroy(S);
  return -((h * std::log(sigma2) + h * LN_2PI) + (-0.5 * ld_O) + ld_S -
           (1.0 / (2.0 * sigma2)) * q);
}
