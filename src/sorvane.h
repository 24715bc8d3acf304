// sorvane: the operations of the native library.
//
// Every vector of observations is stacked period-major: position t*N + i
// holds unit i in period t, so n = N*T and every n x n matrix acts on the
// whole stacked panel.  The operations are plain functions of their
// arguments; they modify nothing they are given (the call wrappers hand each
// of them a private copy of every R argument), keep no state and report
// failures as exceptions.
#ifndef SORVANE_H
#define SORVANE_H

// Armadillo's own warnings are silenced: the library prints the solve
// warnings itself, with fixed wording (see linalg.cpp).
#ifndef ARMA_WARN_LEVEL
#define ARMA_WARN_LEVEL 1
#endif

// Armadillo takes its memory through sorvane::mem_acquire() and
// sorvane::mem_release() (memory.cpp): blocks of n x n size are offered
// transparent huge pages.  Every file of the library must include this
// header before any Armadillo header, so that all of them agree.
#include <cstddef>
namespace sorvane {
void* mem_acquire(std::size_t n_bytes);
void mem_release(void* p);
}  // namespace sorvane
#define ARMA_ALIEN_MEM_ALLOC_FUNCTION sorvane::mem_acquire
#define ARMA_ALIEN_MEM_FREE_FUNCTION sorvane::mem_release

#include <RcppArmadillo.h>

#include <memory>
#include <string>

// A list of n x n network matrices; elements are read when used.
typedef Rcpp::List NetworkList;

// ---- model matrices ---------------------------------------------------------
arma::mat netfilter(const NetworkList& W, const arma::vec& rho);
double det_omega(double phi, double N, double T);
arma::mat inv_omega(double phi, double N, double T);
arma::mat create_B(const arma::mat& M, double lambda);
arma::mat create_LAMBDA(const arma::mat& M);
arma::mat omega_error(double phi, double N, double T, const arma::mat& M,
                      double lambda);

// ---- GLS steps ----------------------------------------------------------------
arma::vec gls_compute_beta(const arma::mat& S, const arma::mat& Omega_inv,
                           const arma::mat& X, const arma::vec& y,
                           bool weighted);
arma::vec gls_compute_v(const arma::mat& S, const arma::vec& beta,
                        const arma::mat& X, const arma::vec& y);
double gls_compute_sigma2(const arma::vec& v, const arma::mat& Omega_inv,
                          bool weighted);
arma::vec gls_compute_beta_error(const arma::mat& S, const arma::mat& LAMBDA,
                                 const arma::mat& X, const arma::vec& y);
arma::vec gls_compute_e(const arma::mat& S, const arma::vec& beta,
                        const arma::mat& B, const arma::mat& X,
                        const arma::vec& y);
double gls_compute_sigma2_error(const arma::vec& e, const arma::mat& LAMBDA);

// ---- likelihoods ------------------------------------------------------------
double pnam_ll_fixed(const arma::mat& S, double sigma2, const arma::vec& v,
                     double N, double T);
double pnam_ll_fixed_find(const arma::vec& y, const arma::mat& X,
                          const NetworkList& W, double N, double T,
                          const arma::vec& rho);
double pnam_ll_random(const arma::mat& S, double sigma2, const arma::vec& v,
                      double N, double T, double phi);
double pnam_ll_random_find(const arma::vec& y, const arma::mat& X,
                           const NetworkList& W, double N, double T,
                           const arma::vec& rho, double phi);
double pnam_ll_fixed_error(const arma::mat& S, const arma::mat& B,
                           double sigma2, const arma::vec& e, double N,
                           double T);
double pnam_ll_fixed_error_find(const arma::vec& y, const arma::mat& X,
                                const NetworkList& W, double N, double T,
                                const arma::vec& rho, const arma::mat& M,
                                double lambda);
double pnam_ll_random_error(const arma::mat& S, double sigma2,
                            const arma::vec& v, const arma::mat& Omega,
                            double N, double T);
double pnam_ll_random_error_find(const arma::vec& y, const arma::mat& X,
                                 const NetworkList& W, double N, double T,
                                 const arma::vec& rho, double phi,
                                 const arma::mat& M, double lambda);

namespace sorvane {

// ---- conversions of R objects (convert.cpp) ---------------------------------
arma::mat as_matrix(SEXP x);
arma::vec as_column(SEXP x);
double as_double(SEXP x);
bool as_flag(SEXP x);
NetworkList as_network_list(SEXP x);

// A read-only view of a numeric R matrix: no copy for double storage, one
// coerced copy otherwise.  Used for the network matrices, which are read
// once per evaluation.
class MatrixArg {
public:
  explicit MatrixArg(SEXP x);
  const arma::mat& get() const { return *view_; }
private:
  Rcpp::RObject held_;
  std::unique_ptr<arma::mat> view_;
};

// ---- dense linear algebra (linalg.cpp) ------------------------------------------
extern const double LN_2PI;

// Throws std::logic_error "<op>: incompatible matrix dimensions: RxC and RxC".
[[noreturn]] void size_error(const char* op, arma::uword r1, arma::uword c1,
                             arma::uword r2, arma::uword c2);
// Product conformance check, left operand r1 x c1, right r2 x c2.
void check_mul(arma::uword r1, arma::uword c1, arma::uword r2, arma::uword c2);
// ln|det(A)|, NaN when the factorisation fails.
double logdet(const arma::mat& A);
// The general (LU) inverse; "inv(): matrix is singular" on failure.
arma::mat inverse(const arma::mat& A);
// The same two results, computed in the storage of A, which is left
// overwritten (by LU factors, or by the inverse): for a matrix the caller no
// longer needs, saving the copy that logdet() and inverse() make.
double logdet_destroy(arma::mat& A);
void inverse_inplace(arma::mat& A);
// Both at once from one LU factorisation, as they would come separately:
// ld = logdet(A) and A = inverse(A) ("inv(): matrix is singular" on
// failure).  False, with A untouched, for a matrix that the library treats
// apart (diagonal, triangular, 2 x 2 or smaller).
bool logdet_inverse_inplace(arma::mat& A, double& ld);
// v' * A * v with its conformance checks.
double quad_form(const arma::vec& v, const arma::mat& A);
// Solve G * b = c with the condition check and least-squares fallback.
arma::vec solve_system(const arma::mat& G, const arma::vec& c);
// Throws Armadillo's size-limit error (std::logic_error).
[[noreturn]] void size_limit_error();
// Refuses an n x n matrix too large for 32-bit element counts, before
// anything is allocated, with Armadillo's message.
void check_square_size(arma::uword n);
// A count (matrix size) from a double: truncated toward zero.
arma::uword size_count(double x, const char* what, const char* caller);
// ln(pow(T*phi + 1, N)), with N * ln(T*phi + 1) where the power overflows
// or underflows.
double log_det_omega(double phi, double N, double T);

}  // namespace sorvane

#endif
