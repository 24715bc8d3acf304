#' Simulate a panel from a network autoregressive model
#'
#' Draws `y = S^{-1} (intercept + X beta + mu + u)`, `S = I - sum_k rho_k W_k`,
#' for `N` units over `T` periods: the regressors `x1, ..., xp` are standard
#' normal, the unit effects `mu_i` are normal with variance `phi * sigma2`
#' and the errors `u` are independent normal with variance `sigma2`, or
#' follow `u = lambda M u + eps` when `M` is given.  With
#' `effects = "fixed"` the regressors are correlated with the unit effects
#' (`x = z + 0.5 mu`), the situation in which only the fixed-effects
#' estimator is consistent; with `"random"` they are independent of them.
#'
#' Time-invariant `N x N` networks (base or sparse Matrix matrices, or spdep
#' `listw` objects) are solved period by period, with sparse factorisations
#' for sparse matrices, so large `N` is cheap; `n x n` networks are solved
#' for the stacked panel at once.
#'
#' @param N,T numbers of units (at least 2) and periods (at least 1).
#' @param W one network or a list of networks, `N x N` or `n x n`
#'   (`n = N*T`), as in [pnam()].
#' @param rho the network coefficients, one per network.
#' @param beta the coefficients of the regressors `x1, ..., xp`
#'   (`p = length(beta)`, possibly zero).
#' @param effects `"fixed"` or `"random"`, see Details.
#' @param phi the ratio of the unit-effect variance to `sigma2`.
#' @param M `NULL` or the error network (`N x N` or `n x n`).
#' @param lambda the error-network coefficient.
#' @param sigma2 the innovation variance.
#' @param intercept a constant added to every observation.
#' @param drop the share of (unit, period) pairs left out at random, for an
#'   unbalanced design (every unit keeps at least one period and every
#'   period at least one unit); or an `N x T` logical matrix of the pairs
#'   to keep.  The model is drawn on the observed pairs only, with every
#'   network restricted to the units present in each period (see
#'   [pnam_frame()]).
#'
#' @section Networks that change over time:
#' `W` and `M` may be given per period (see [pnam_network()]); the filter is
#' then solved period by period.  Per-period networks, like every network of
#' an unbalanced design, link units within periods only.
#' @return A data.frame with columns `unit`, `period`, `y` and `x1, ..., xp`,
#'   sorted by unit then period (ready for `pnam(y ~ x1 + ..., data)`).
#'   Units are the row names of an `N x N` `W` when it has them, else
#'   `1:N`.  The attribute `"parameters"` records the values used.
#' @seealso [pnam()]
#' @export
#' @examples
#' set.seed(1)
#' N <- 6
#' w <- matrix(1, N, N); diag(w) <- 0; w <- w / rowSums(w)
#' d <- pnam_simulate(N, T = 3, W = w, rho = 0.3, beta = c(1, -1),
#'                    effects = "random", phi = 0.5, M = w, lambda = 0.2)
#' head(d)
pnam_simulate <- function(N, T, W, rho, beta, effects = c("fixed", "random"),
                          phi = 1, M = NULL, lambda = 0, sigma2 = 1,
                          intercept = 0, drop = 0) {
  effects <- choose_arg(effects, c("fixed", "random"), "effects")
  count <- function(x, nm, min) {
    if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) || x < min)
      stop(sprintf("'%s' must be a whole number of at least %d", nm, min), call. = FALSE)
    as.integer(x)
  }
  N <- count(N, "N", 2L)
  T <- count(T, "T", 1L)
  n <- N * T
  num <- function(x, nm, len = 1L) {
    if (!is.numeric(x) || (!is.na(len) && length(x) != len) || !all(is.finite(x)))
      stop(sprintf("'%s' must be %s", nm,
                   if (is.na(len)) "a numeric vector of finite values"
                   else if (len == 1L) "a finite number"
                   else sprintf("%d finite numbers", len)), call. = FALSE)
    as.numeric(x)
  }
  units <- as.character(seq_len(N))
  nets <- if (is.matrix(W) || inherits(W, "Matrix") || !is.list(W)) list(W) else W
  for (w in nets)                          # unit names from the first named N x N network
    if ((is.matrix(w) || inherits(w, "Matrix")) && nrow(w) == N && !is.null(rownames(w))) {
      units <- rownames(w)
      break
    }
  periods <- as.character(seq_len(T))
  Wl <- normalise_networks(W, N, T, units, what = "W", periods = periods)
  K <- length(Wl)
  rho <- num(rho, "rho", K)
  beta <- num(beta, "beta", NA)
  phi <- num(phi, "phi")
  lambda <- num(lambda, "lambda")
  sigma2 <- num(sigma2, "sigma2")
  intercept <- num(intercept, "intercept")
  if (phi < 0) stop("'phi' must be non-negative", call. = FALSE)
  if (sigma2 <= 0) stop("'sigma2' must be positive", call. = FALSE)
  Ml <- if (!is.null(M)) normalise_networks(M, N, T, units, what = "M",
                                            periods = periods)[[1L]]
  present <- simulate_present(drop, N, T)
  nets <- periodic_networks(Wl, Ml, N, T, present)
  Wl <- nets$W
  Ml <- nets$M
  n <- sum(present)
  row_unit <- row(present)[present]                  # period-major stacking
  row_period <- col(present)[present]

  p <- length(beta)
  mu <- stats::rnorm(N, sd = sqrt(phi * sigma2))
  Z <- matrix(stats::rnorm(n * p), n, p)
  if (effects == "fixed" && p) Z <- Z + 0.5 * mu[row_unit]
  eps <- stats::rnorm(n, sd = sqrt(sigma2))
  solve_nets <- function(nets, coef, b) {
    if (inherits(nets[[1L]], "pnam_periodic")) solve_periodic(nets, coef, b, row_period)
    else solve_filter(nets, coef, b, N, T)
  }
  u <- if (is.null(Ml)) eps else solve_nets(list(Ml), lambda, eps)
  rhs <- intercept + as.numeric(Z %*% beta) + mu[row_unit] + u
  y <- solve_nets(Wl, rho, rhs)

  ord <- order(row_unit, row_period)                 # unit-major
  unit <- if (identical(units, as.character(seq_len(N)))) seq_len(N) else units
  out <- data.frame(unit = unit[row_unit][ord], period = row_period[ord],
                    y = y[ord])
  if (p) out <- cbind(out, stats::setNames(as.data.frame(Z[ord, , drop = FALSE]),
                                           paste0("x", seq_len(p))))
  attr(out, "parameters") <- list(rho = stats::setNames(rho, names(Wl)), beta = beta,
                                  effects = effects, phi = phi, lambda = lambda,
                                  sigma2 = sigma2, intercept = intercept)
  out
}

# Solves (I - sum_k coef_k W_k) x = b for a stacked vector b.  When every
# network is N x N the filter is block diagonal, one N x N block per period.
solve_filter <- function(nets, coef, b, N, T) {
  n <- N * T
  per_period <- all(vapply(nets, nrow, 0L) == N) && N != n
  size <- if (per_period) N else n
  sparse <- any(vapply(nets, inherits, NA, what = "sparseMatrix"))
  S <- if (sparse) Matrix::Diagonal(size) else diag(size)
  for (k in seq_along(nets)) {
    w <- nets[[k]]
    if (!per_period && nrow(w) == N) w <- if (sparse) Matrix::kronecker(Matrix::Diagonal(T), w)
                                         else kronecker(diag(T), as.matrix(w))
    S <- S - coef[k] * (if (sparse) w else as.matrix(w))
  }
  B <- if (per_period) matrix(b, N, T) else matrix(b, n, 1L)
  x <- tryCatch(if (sparse) Matrix::solve(S, B) else solve(S, B),
                error = function(e)
                  stop("the network filter is singular at the given coefficients: ",
                       conditionMessage(e), call. = FALSE))
  as.numeric(as.matrix(x))
}
