// The call boundary: one wrapper per routine and the registration table.
//
// A wrapper converts its arguments last to first into private copies, calls
// its operation once and wraps the result; BEGIN_RCPP / END_RCPP turn any
// exception into an R error of the classes <exception class>, "C++Error",
// "error", "condition", raised by base::stop() with the calling R function
// as its call.  No arithmetic happens here.
#include "boundary.h"

#include <R_ext/Rdynload.h>

using sorvane::as_column;
using sorvane::as_double;
using sorvane::as_flag;
using sorvane::as_matrix;
using sorvane::as_network_list;

// Called from R through .Call, with W before rho; the position in this list is all that ties an R
// argument to its parameter. Like the wrappers below, it has C linkage so that its symbol is the
// plain name used in call_routines, and its R-side order has to stay in step with the R function
// that calls it.
extern "C" SEXP _sorvane_netfilter(SEXP WSEXP, SEXP rhoSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  // Declared after result on purpose. Locals are destroyed in reverse order, so the scope ends and
  // writes the generator state back to .Random.seed while result still protects the wrapped value.
  // That write allocates R memory and can start a garbage collection, which could free an
  // unprotected result.
  Rcpp::RNGScope rng_scope;
  const arma::vec rho = as_column(rhoSEXP);
  // Only the list is taken here; its matrices are read when netfilter uses them. An unusable
  // element therefore raises its error from inside the operation, after the conversions have
  // succeeded.
  const NetworkList W = as_network_list(WSEXP);
  // The value becomes an R object while the C++ arguments are still alive, and inside the try
  // block, so a failed allocation during wrapping is reported like any other error.
  result = Rcpp::wrap(netfilter(W, rho));
  return result;
  // Reached only after an exception, since the normal path has returned above. The exception has
  // to be stopped here: R's own C code is the caller and cannot be unwound by C++.
  SORVANE_END_RCPP
}

// Under RcppArmadillo's default settings an arma::vec is wrapped as a one-column matrix, so R code
// that needs a plain vector has to drop the dimension itself.
extern "C" SEXP _sorvane_gls_compute_v(SEXP SSEXP, SEXP betaSEXP, SEXP XSEXP, SEXP ySEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const arma::vec y = as_column(ySEXP);
  const arma::mat X = as_matrix(XSEXP);
  const arma::vec beta = as_column(betaSEXP);
  const arma::mat S = as_matrix(SSEXP);
  result = Rcpp::wrap(gls_compute_v(S, beta, X, y));
  return result;
  SORVANE_END_RCPP
}

// Omega_inv is converted whatever weighted says. A caller passing weighted = FALSE still has to
// supply something as_matrix accepts, and pays for its copy.
extern "C" SEXP _sorvane_gls_compute_beta(SEXP SSEXP, SEXP Omega_invSEXP, SEXP XSEXP, SEXP ySEXP, SEXP weightedSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const bool weighted = as_flag(weightedSEXP);
  const arma::vec y = as_column(ySEXP);
  const arma::mat X = as_matrix(XSEXP);
  const arma::mat Omega_inv = as_matrix(Omega_invSEXP);
  const arma::mat S = as_matrix(SSEXP);
  result = Rcpp::wrap(gls_compute_beta(S, Omega_inv, X, y, weighted));
  return result;
  SORVANE_END_RCPP
}

// As in _sorvane_gls_compute_beta, the matrix is converted even when weighted is false. The double
// result reaches R as a numeric vector of length one.
extern "C" SEXP _sorvane_gls_compute_sigma2(SEXP vSEXP, SEXP Omega_invSEXP, SEXP weightedSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const bool weighted = as_flag(weightedSEXP);
  const arma::mat Omega_inv = as_matrix(Omega_invSEXP);
  const arma::vec v = as_column(vSEXP);
  result = Rcpp::wrap(gls_compute_sigma2(v, Omega_inv, weighted));
  return result;
  SORVANE_END_RCPP
}

// N and T stay doubles all the way to inv_omega; the wrapper neither rounds them nor checks that
// they are whole or positive.
extern "C" SEXP _sorvane_inv_omega(SEXP phiSEXP, SEXP NSEXP, SEXP TSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  // The order of these lines decides which error the user sees. If both phi and N are unusable, T
  // converts, N throws, and phi is never looked at, so the message is about N. Reordering them
  // changes visible behaviour.
  const double T = as_double(TSEXP);
  const double N = as_double(NSEXP);
  const double phi = as_double(phiSEXP);
  result = Rcpp::wrap(inv_omega(phi, N, T));
  return result;
  SORVANE_END_RCPP
}

extern "C" SEXP _sorvane_det_omega(SEXP phiSEXP, SEXP NSEXP, SEXP TSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double T = as_double(TSEXP);
  const double N = as_double(NSEXP);
  const double phi = as_double(phiSEXP);
  result = Rcpp::wrap(det_omega(phi, N, T));
  return result;
  SORVANE_END_RCPP
}

// Takes y, X and the network list where _sorvane_pnam_ll_random takes a finished S, sigma2 and v.
// rho comes before phi in the R call and in the C++ call.
extern "C" SEXP _sorvane_pnam_ll_random_find(SEXP ySEXP, SEXP XSEXP, SEXP WSEXP, SEXP NSEXP, SEXP TSEXP, SEXP rhoSEXP, SEXP phiSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double phi = as_double(phiSEXP);
  const arma::vec rho = as_column(rhoSEXP);
  const double T = as_double(TSEXP);
  const double N = as_double(NSEXP);
  const NetworkList W = as_network_list(WSEXP);
  const arma::mat X = as_matrix(XSEXP);
  const arma::vec y = as_column(ySEXP);
  result = Rcpp::wrap(pnam_ll_random_find(y, X, W, N, T, rho, phi));
  return result;
  SORVANE_END_RCPP
}

extern "C" SEXP _sorvane_pnam_ll_random(SEXP SSEXP, SEXP sigma2SEXP, SEXP vSEXP, SEXP NSEXP, SEXP TSEXP, SEXP phiSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double phi = as_double(phiSEXP);
  const double T = as_double(TSEXP);
  const double N = as_double(NSEXP);
  const arma::vec v = as_column(vSEXP);
  const double sigma2 = as_double(sigma2SEXP);
  const arma::mat S = as_matrix(SSEXP);
  // sigma2, N, T and phi are all doubles, so the compiler accepts them in any order. Check a
  // changed call against the prototype in sorvane.h: swapping N and T would compile and silently
  // give another value.
  result = Rcpp::wrap(pnam_ll_random(S, sigma2, v, N, T, phi));
  return result;
  SORVANE_END_RCPP
}

extern "C" SEXP _sorvane_pnam_ll_fixed_find(SEXP ySEXP, SEXP XSEXP, SEXP WSEXP, SEXP NSEXP, SEXP TSEXP, SEXP rhoSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const arma::vec rho = as_column(rhoSEXP);
  const double T = as_double(TSEXP);
  const double N = as_double(NSEXP);
  const NetworkList W = as_network_list(WSEXP);
  const arma::mat X = as_matrix(XSEXP);
  const arma::vec y = as_column(ySEXP);
  result = Rcpp::wrap(pnam_ll_fixed_find(y, X, W, N, T, rho));
  return result;
  SORVANE_END_RCPP
}

// The same leading arguments as _sorvane_pnam_ll_random, without the trailing phi.
extern "C" SEXP _sorvane_pnam_ll_fixed(SEXP SSEXP, SEXP sigma2SEXP, SEXP vSEXP, SEXP NSEXP, SEXP TSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double T = as_double(TSEXP);
  const double N = as_double(NSEXP);
  const arma::vec v = as_column(vSEXP);
  const double sigma2 = as_double(sigma2SEXP);
  const arma::mat S = as_matrix(SSEXP);
  result = Rcpp::wrap(pnam_ll_fixed(S, sigma2, v, N, T));
  return result;
  SORVANE_END_RCPP
}

extern "C" SEXP _sorvane_create_B(SEXP MSEXP, SEXP lambdaSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double lambda = as_double(lambdaSEXP);
  const arma::mat M = as_matrix(MSEXP);
  result = Rcpp::wrap(create_B(M, lambda));
  return result;
  SORVANE_END_RCPP
}

extern "C" SEXP _sorvane_create_LAMBDA(SEXP MSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const arma::mat M = as_matrix(MSEXP);
  result = Rcpp::wrap(create_LAMBDA(M));
  return result;
  SORVANE_END_RCPP
}

// B sits between beta and X here, while _sorvane_gls_compute_v has no such argument; the two calls
// are not interchangeable by position.
extern "C" SEXP _sorvane_gls_compute_e(SEXP SSEXP, SEXP betaSEXP, SEXP BSEXP, SEXP XSEXP, SEXP ySEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const arma::vec y = as_column(ySEXP);
  const arma::mat X = as_matrix(XSEXP);
  const arma::mat B = as_matrix(BSEXP);
  const arma::vec beta = as_column(betaSEXP);
  const arma::mat S = as_matrix(SSEXP);
  result = Rcpp::wrap(gls_compute_e(S, beta, B, X, y));
  return result;
  SORVANE_END_RCPP
}

extern "C" SEXP _sorvane_gls_compute_beta_error(SEXP SSEXP, SEXP LAMBDASEXP, SEXP XSEXP, SEXP ySEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const arma::vec y = as_column(ySEXP);
  const arma::mat X = as_matrix(XSEXP);
  const arma::mat LAMBDA = as_matrix(LAMBDASEXP);
  const arma::mat S = as_matrix(SSEXP);
  result = Rcpp::wrap(gls_compute_beta_error(S, LAMBDA, X, y));
  return result;
  SORVANE_END_RCPP
}

extern "C" SEXP _sorvane_gls_compute_sigma2_error(SEXP eSEXP, SEXP LAMBDASEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const arma::mat LAMBDA = as_matrix(LAMBDASEXP);
  const arma::vec e = as_column(eSEXP);
  result = Rcpp::wrap(gls_compute_sigma2_error(e, LAMBDA));
  return result;
  SORVANE_END_RCPP
}

// M and lambda follow rho at the end of the list, in the order that create_B and omega_error also
// use.
extern "C" SEXP _sorvane_pnam_ll_fixed_error_find(SEXP ySEXP, SEXP XSEXP, SEXP WSEXP, SEXP NSEXP, SEXP TSEXP, SEXP rhoSEXP, SEXP MSEXP, SEXP lambdaSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double lambda = as_double(lambdaSEXP);
  const arma::mat M = as_matrix(MSEXP);
  const arma::vec rho = as_column(rhoSEXP);
  const double T = as_double(TSEXP);
  const double N = as_double(NSEXP);
  const NetworkList W = as_network_list(WSEXP);
  const arma::mat X = as_matrix(XSEXP);
  const arma::vec y = as_column(ySEXP);
  result = Rcpp::wrap(pnam_ll_fixed_error_find(y, X, W, N, T, rho, M, lambda));
  return result;
  SORVANE_END_RCPP
}

// S and B are both copied and both copies live until the wrapper returns. For two 2000 x 2000
// matrices that is 2 * 2000 * 2000 * 8 bytes, or 64 MB, before the operation allocates anything.
extern "C" SEXP _sorvane_pnam_ll_fixed_error(SEXP SSEXP, SEXP BSEXP, SEXP sigma2SEXP, SEXP eSEXP, SEXP NSEXP, SEXP TSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double T = as_double(TSEXP);
  const double N = as_double(NSEXP);
  const arma::vec e = as_column(eSEXP);
  const double sigma2 = as_double(sigma2SEXP);
  const arma::mat B = as_matrix(BSEXP);
  const arma::mat S = as_matrix(SSEXP);
  result = Rcpp::wrap(pnam_ll_fixed_error(S, B, sigma2, e, N, T));
  return result;
  SORVANE_END_RCPP
}

extern "C" SEXP _sorvane_omega_error(SEXP phiSEXP, SEXP NSEXP, SEXP TSEXP, SEXP MSEXP, SEXP lambdaSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double lambda = as_double(lambdaSEXP);
  const arma::mat M = as_matrix(MSEXP);
  const double T = as_double(TSEXP);
  const double N = as_double(NSEXP);
  const double phi = as_double(phiSEXP);
  result = Rcpp::wrap(omega_error(phi, N, T, M, lambda));
  return result;
  SORVANE_END_RCPP
}

// The longest argument list of the table, nine entries: phi stands between rho and M, so the tail
// reads rho, phi, M, lambda.
extern "C" SEXP _sorvane_pnam_ll_random_error_find(SEXP ySEXP, SEXP XSEXP, SEXP WSEXP, SEXP NSEXP, SEXP TSEXP, SEXP rhoSEXP, SEXP phiSEXP, SEXP MSEXP, SEXP lambdaSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double lambda = as_double(lambdaSEXP);
  const arma::mat M = as_matrix(MSEXP);
  const double phi = as_double(phiSEXP);
  const arma::vec rho = as_column(rhoSEXP);
  const double T = as_double(TSEXP);
  const double N = as_double(NSEXP);
  const NetworkList W = as_network_list(WSEXP);
  const arma::mat X = as_matrix(XSEXP);
  const arma::vec y = as_column(ySEXP);
  result = Rcpp::wrap(pnam_ll_random_error_find(y, X, W, N, T, rho, phi, M, lambda));
  return result;
  SORVANE_END_RCPP
}

// Takes the matrix Omega in fourth place, before N and T, where _sorvane_pnam_ll_random takes the
// scalar phi last.
extern "C" SEXP _sorvane_pnam_ll_random_error(SEXP SSEXP, SEXP sigma2SEXP, SEXP vSEXP, SEXP OmegaSEXP, SEXP NSEXP, SEXP TSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double T = as_double(TSEXP);
  const double N = as_double(NSEXP);
  const arma::mat Omega = as_matrix(OmegaSEXP);
  const arma::vec v = as_column(vSEXP);
  const double sigma2 = as_double(sigma2SEXP);
  const arma::mat S = as_matrix(SSEXP);
  result = Rcpp::wrap(pnam_ll_random_error(S, sigma2, v, Omega, N, T));
  return result;
  SORVANE_END_RCPP
}

// Each entry gives the name R looks up, the function and its number of SEXP parameters. The cast
// to DL_FUNC hides the real signature from the compiler, so the count must be kept right by hand:
// R checks a .Call against it, and a wrong one either rejects correct calls or lets through calls
// with missing arguments. A new parameter means changing the wrapper, its count and the R caller
// together. The all-NULL entry ends the table; R reads up to it, so new entries go before it.
static const R_CallMethodDef call_routines[] = {
    {"_sorvane_netfilter", (DL_FUNC)&_sorvane_netfilter, 2},
    {"_sorvane_gls_compute_v", (DL_FUNC)&_sorvane_gls_compute_v, 4},
    {"_sorvane_gls_compute_beta", (DL_FUNC)&_sorvane_gls_compute_beta, 5},
    {"_sorvane_gls_compute_sigma2", (DL_FUNC)&_sorvane_gls_compute_sigma2, 3},
    {"_sorvane_inv_omega", (DL_FUNC)&_sorvane_inv_omega, 3},
    {"_sorvane_det_omega", (DL_FUNC)&_sorvane_det_omega, 3},
    {"_sorvane_pnam_ll_random_find", (DL_FUNC)&_sorvane_pnam_ll_random_find, 7},
    {"_sorvane_pnam_ll_random", (DL_FUNC)&_sorvane_pnam_ll_random, 6},
    {"_sorvane_pnam_ll_fixed_find", (DL_FUNC)&_sorvane_pnam_ll_fixed_find, 6},
    {"_sorvane_pnam_ll_fixed", (DL_FUNC)&_sorvane_pnam_ll_fixed, 5},
    {"_sorvane_create_B", (DL_FUNC)&_sorvane_create_B, 2},
    {"_sorvane_create_LAMBDA", (DL_FUNC)&_sorvane_create_LAMBDA, 1},
    {"_sorvane_gls_compute_e", (DL_FUNC)&_sorvane_gls_compute_e, 5},
    {"_sorvane_gls_compute_beta_error", (DL_FUNC)&_sorvane_gls_compute_beta_error, 4},
    {"_sorvane_gls_compute_sigma2_error", (DL_FUNC)&_sorvane_gls_compute_sigma2_error, 2},
    {"_sorvane_pnam_ll_fixed_error_find", (DL_FUNC)&_sorvane_pnam_ll_fixed_error_find, 8},
    {"_sorvane_pnam_ll_fixed_error", (DL_FUNC)&_sorvane_pnam_ll_fixed_error, 6},
    {"_sorvane_omega_error", (DL_FUNC)&_sorvane_omega_error, 5},
    {"_sorvane_pnam_ll_random_error_find", (DL_FUNC)&_sorvane_pnam_ll_random_error_find, 9},
    {"_sorvane_pnam_ll_random_error", (DL_FUNC)&_sorvane_pnam_ll_random_error, 6},
    {NULL, NULL, 0}};

// R runs this when it loads the library and finds it by name, R_init_ followed by the library's
// name, so renaming either one alone would leave the table unregistered. The NULL arguments say
// that there are no .C, .Fortran or .External routines. With dynamic symbols turned off, a lookup
// in this library finds registered names only, so a wrapper left out of call_routines cannot be
// called from R even though it is exported.
extern "C" void R_init_sorvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
