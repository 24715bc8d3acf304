# Thin R entry points to the twenty native routines.  Each passes its
# arguments unchanged to .Call(); conversion and checking happen at the C++
# boundary, whose errors carry the classes c(<C++ exception class>,
# "C++Error", "error", "condition").

#' Network filter
#'
#' Builds the network filter \eqn{S = I_n - \sum_k \rho_k W_k}{S = I_n - sum_k rho_k W_k}
#' of the stacked panel.
#'
#' @param W a list of `n x n` numeric network matrices (any object that is not
#'   a list is turned into one with [as.list()]).
#' @param rho numeric vector of network coefficients, at least one per matrix;
#'   values after the K-th are ignored.
#' @return The `n x n` numeric matrix `S`.
#' @family native routines
#' @export
#' @examples
#' W <- matrix(c(0, 1, 1, 0), 2)
#' netfilter(list(W), 0.5)
netfilter <- function(W, rho) .Call(`_sorvane_netfilter`, W, rho)

#' Random-effects covariance
#'
#' Closed forms for the random-effects covariance
#' \eqn{\Omega = (I_T + \phi J_T) \otimes I_N}{Omega = kron(I_T + phi J_T, I_N)} of a panel
#' of `N` units over `T` periods (in units of the idiosyncratic variance):
#' `det_omega()` returns its determinant \eqn{(1 + T\phi)^N}{(1 + T phi)^N},
#' `inv_omega()` its inverse `kron(I_T - w J_T, I_N)` with
#' `w = phi / (1 + T phi)`.  Neither forms or inverts `Omega` numerically.
#' Where the power overflows or underflows (`N = 1100`, `T = 2`,
#' `phi = 0.5` gives `2^1100`) the log-likelihoods take its logarithm as
#' `N ln(1 + T phi)`, so that they stay finite.
#'
#' @param phi ratio of the random-effect variance to the idiosyncratic one.
#' @param N,T numbers of units and periods.  As matrix sizes they are
#'   truncated toward zero; negative, infinite or missing values are refused.
#' @return `det_omega()`: a number; `inv_omega()`: an `NT x NT` matrix.
#' @family native routines
#' @export
#' @examples
#' det_omega(1, N = 2, T = 3)     # 16
#' inv_omega(1, N = 2, T = 3)     # 0.75 on the diagonal, -0.25 within a unit
det_omega <- function(phi, N, T) .Call(`_sorvane_det_omega`, phi, N, T)

#' @rdname det_omega
#' @export
inv_omega <- function(phi, N, T) .Call(`_sorvane_inv_omega`, phi, N, T)

#' Network-error matrices
#'
#' Matrices of the network-error process `u = lambda M u + eps`:
#' `create_B()` returns `B = inv(I - lambda M)`, `create_LAMBDA()` returns
#' `H' H` with `H = inv(M)` (called with `B` it gives the GLS weight
#' `LAMBDA = inv(B)' inv(B)`), and `omega_error()` the covariance of the
#' random-effects model with network errors,
#' `phi kron(J_T, I_N) + B B'`.
#'
#' @param M a square numeric matrix (`n x n`, with `n = N*T` in `omega_error()`).
#' @param lambda the network-error coefficient.
#' @inheritParams det_omega
#' @return A numeric matrix.
#' @family native routines
#' @export
#' @examples
#' M <- matrix(c(0, 1, 1, 0), 2)
#' B <- create_B(M, 0.5)            # [[4/3, 2/3], [2/3, 4/3]]
#' create_LAMBDA(B)                 # [[1.25, -1], [-1, 1.25]]
#' omega_error(1, N = 1, T = 2, M, 0.5)
create_B <- function(M, lambda) .Call(`_sorvane_create_B`, M, lambda)

#' @rdname create_B
#' @export
create_LAMBDA <- function(M) .Call(`_sorvane_create_LAMBDA`, M)

#' @rdname create_B
#' @export
omega_error <- function(phi, N, T, M, lambda) {
  .Call(`_sorvane_omega_error`, phi, N, T, M, lambda)
}

#' GLS steps
#'
#' The generalised-least-squares steps of the profile likelihoods.
#' `gls_compute_beta()` solves the (weighted) normal equations of `S y` on
#' `X`; `gls_compute_v()` returns the residual `S y - X beta`;
#' `gls_compute_sigma2()` its (weighted) mean square, dividing by `n`.
#' The error-model versions weight by `LAMBDA`; `gls_compute_e()` returns the
#' whitened residual `inv(B) (S y - X beta)`, solved with `B`.
#'
#' A singular or ill-conditioned system in the coefficient step prints a
#' warning on the error console and falls back to the minimum-norm
#' least-squares solution.
#'
#' @param S the `n x n` network filter ([netfilter()]).
#' @param Omega_inv the `n x n` GLS weight; not read when `weighted` is false.
#' @param LAMBDA the `n x n` error-model weight ([create_LAMBDA()]).
#' @param B the `n x n` error matrix ([create_B()]).
#' @param X the `n x p` regressor matrix.
#' @param y the stacked response, length `n`.
#' @param beta coefficient vector, length `p`.
#' @param v,e residual vectors, length `n`.
#' @param weighted logical: weight by `Omega_inv`?
#' @return `beta`, `v` and `e` as one-column matrices; `sigma2` as a number.
#' @family native routines
#' @export
#' @examples
#' set.seed(1)
#' X <- cbind(1, rnorm(6)); y <- rnorm(6)
#' S <- diag(6)
#' b <- gls_compute_beta(S, S, X, y, FALSE)       # equals coef(lm(y ~ X - 1))
#' v <- gls_compute_v(S, b, X, y)
#' gls_compute_sigma2(v, S, FALSE)
gls_compute_beta <- function(S, Omega_inv, X, y, weighted) {
  .Call(`_sorvane_gls_compute_beta`, S, Omega_inv, X, y, weighted)
}

#' @rdname gls_compute_beta
#' @export
gls_compute_v <- function(S, beta, X, y) {
  .Call(`_sorvane_gls_compute_v`, S, beta, X, y)
}

#' @rdname gls_compute_beta
#' @export
gls_compute_sigma2 <- function(v, Omega_inv, weighted) {
  .Call(`_sorvane_gls_compute_sigma2`, v, Omega_inv, weighted)
}

#' @rdname gls_compute_beta
#' @export
gls_compute_beta_error <- function(S, LAMBDA, X, y) {
  .Call(`_sorvane_gls_compute_beta_error`, S, LAMBDA, X, y)
}

#' @rdname gls_compute_beta
#' @export
gls_compute_e <- function(S, beta, B, X, y) {
  .Call(`_sorvane_gls_compute_e`, S, beta, B, X, y)
}

#' @rdname gls_compute_beta
#' @export
gls_compute_sigma2_error <- function(e, LAMBDA) {
  .Call(`_sorvane_gls_compute_sigma2_error`, e, LAMBDA)
}

#' Log-likelihoods and profile objectives
#'
#' Gaussian log-likelihoods of the four model variants at given parameters
#' (`pnam_ll_fixed()`, `pnam_ll_random()`, `pnam_ll_fixed_error()`,
#' `pnam_ll_random_error()`), and their profile objectives (the `_find`
#' functions), which build the filter from `W` and `rho`, replace `beta` and
#' `sigma2` by their GLS estimates and return minus the log-likelihood, ready
#' for minimisation.
#'
#' All matrices are those of the whole stacked panel (`n = N*T`); `N` and
#' `T` enter the constant `-N*T/2` as given.
#'
#' @inheritParams gls_compute_beta
#' @inheritParams netfilter
#' @inheritParams create_B
#' @param sigma2 the innovation variance.
#' @param N,T numbers of units and periods.
#' @param phi ratio of the random-effect variance to `sigma2`.
#' @param Omega the `n x n` error covariance in units of `sigma2`
#'   ([omega_error()]).
#' @return A number: the log-likelihood, or for the `_find` functions minus
#'   the profile log-likelihood.
#' @family native routines
#' @export
#' @examples
#' set.seed(2)
#' N <- 10; T <- 3; n <- N * T
#' w <- matrix(runif(N * N), N); diag(w) <- 0; w <- w / rowSums(w)
#' W <- list(kronecker(diag(T), w))
#' X <- cbind(1, rnorm(n)); y <- rnorm(n)
#' pnam_ll_fixed_find(y, X, W, N, T, 0.3)
#' optimize(function(r) pnam_ll_fixed_find(y, X, W, N, T, r), c(-0.9, 0.9))
pnam_ll_fixed <- function(S, sigma2, v, N, T) {
  .Call(`_sorvane_pnam_ll_fixed`, S, sigma2, v, N, T)
}

#' @rdname pnam_ll_fixed
#' @export
pnam_ll_fixed_find <- function(y, X, W, N, T, rho) {
  .Call(`_sorvane_pnam_ll_fixed_find`, y, X, W, N, T, rho)
}

#' @rdname pnam_ll_fixed
#' @export
pnam_ll_random <- function(S, sigma2, v, N, T, phi) {
  .Call(`_sorvane_pnam_ll_random`, S, sigma2, v, N, T, phi)
}

#' @rdname pnam_ll_fixed
#' @export
pnam_ll_random_find <- function(y, X, W, N, T, rho, phi) {
  .Call(`_sorvane_pnam_ll_random_find`, y, X, W, N, T, rho, phi)
}

#' @rdname pnam_ll_fixed
#' @export
pnam_ll_fixed_error <- function(S, B, sigma2, e, N, T) {
  .Call(`_sorvane_pnam_ll_fixed_error`, S, B, sigma2, e, N, T)
}

#' @rdname pnam_ll_fixed
#' @export
pnam_ll_fixed_error_find <- function(y, X, W, N, T, rho, M, lambda) {
  .Call(`_sorvane_pnam_ll_fixed_error_find`, y, X, W, N, T, rho, M, lambda)
}

#' @rdname pnam_ll_fixed
#' @export
pnam_ll_random_error <- function(S, sigma2, v, Omega, N, T) {
  .Call(`_sorvane_pnam_ll_random_error`, S, sigma2, v, Omega, N, T)
}

#' @rdname pnam_ll_fixed
#' @export
pnam_ll_random_error_find <- function(y, X, W, N, T, rho, phi, M, lambda) {
  .Call(`_sorvane_pnam_ll_random_error_find`, y, X, W, N, T, rho, phi, M,
        lambda)
}
