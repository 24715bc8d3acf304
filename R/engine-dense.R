# The dense engine: the model's objectives evaluated by the native routines
# on n x n matrices of the whole stacked panel (n = N*T).  Time-invariant
# N x N networks are expanded to kron(I_T, w) once, when the engine is built.

#' Dense likelihood engine
#'
#' Builds the closures that [pnam()] optimises, evaluated by the native
#' routines ([pnam_ll_fixed_find()] and relatives) on dense `n x n`
#' matrices of the stacked panel, `n = N*T`.  Every `N x N` network of the
#' frame is expanded to `kronecker(diag(T), w)` once.  Memory grows as `n^2`
#' and each evaluation costs `O(n^3)`: this engine suits panels up to a few
#' thousand observations and any network, including `n x n` ones that
#' change over time.
#'
#' The model variant follows the frame: fixed or random effects, with or
#' without an error network `M`.  Its nonlinear parameters, in order, are
#' the network coefficients (the names of `frame$W`), then `phi` for random
#' effects, then `lambda` when `M` is given.
#'
#' @param frame a model frame from [pnam_frame()].
#' @return A list with
#' \describe{
#'   \item{`name`}{`"dense"`.}
#'   \item{`params`}{names of the nonlinear parameters, in order.}
#'   \item{`objective(theta)`}{minus the profile log-likelihood at the
#'     unnamed parameter vector `theta` (in `params` order), with `beta` and
#'     `sigma2` at their GLS estimates.}
#'   \item{`gls(theta)`}{a list with the GLS coefficients `beta` (named),
#'     the maximum-likelihood variance `sigma2`, the `residuals`
#'     `S y - X beta` and the `fitted` values `y - residuals`, all in the
#'     stacked order of the frame.}
#'   \item{`loglik(theta, beta, sigma2)`}{the Gaussian log-likelihood at all
#'     parameters.}
#' }
#' At any `theta`, `loglik(theta, g$beta, g$sigma2)` equals
#' `-objective(theta)` for `g <- gls(theta)`.
#' @seealso [pnam_frame()], [pnam()]
#' @export
#' @examples
#' set.seed(1)
#' w <- matrix(0, 5, 5); w[cbind(1:5, c(2:5, 1))] <- 1   # a directed ring
#' d <- pnam_simulate(N = 5, T = 4, W = w, rho = 0.4, beta = 1)
#' eng <- engine_dense(pnam_frame(y ~ x1, d, W = w))
#' eng$params
#' opt <- optimize(eng$objective, c(-0.99, 0.99))
#' g <- eng$gls(opt$minimum)
#' c(rho = opt$minimum, g$beta, sigma2 = g$sigma2)
#' all.equal(eng$loglik(opt$minimum, g$beta, g$sigma2), -opt$objective)
engine_dense <- function(frame) {
  if (!inherits(frame, "pnam_frame"))
    stop("'frame' must be a model frame from pnam_frame()", call. = FALSE)
  N <- frame$N
  T <- frame$T
  n <- N * T
  if (!is.null(frame$present) && !all(frame$present))
    stop(paste0("the dense engine needs a balanced panel (every unit in every ",
                "period); fit this unbalanced panel with engine_block()"), call. = FALSE)
  if (n > 65535)
    stop(sprintf(paste0("the stacked panel has n = %d observations, more than ",
                        "the dense engine's n x n matrices can hold (65535); ",
                        "use N x N networks with engine = \"structured\""), n),
         call. = FALSE)
  e <- new.env(parent = topenv())
  e$frame <- frame
  e$N <- N
  e$T <- T
  e$n <- n
  dense_setup(e)
  dense_direct(e)
  dense_native(e)
  dense_loglik(e)
  list(name = "dense", params = e$params, objective = e$objective, gls = e$gls,
       loglik = e$loglik)
}

# The dense engine's parts, each run in the engine's environment `e`.
# The stacked n x n networks, the likelihood's count and weights, the
# parameters.
dense_setup <- function(e) eval(quote({
  y <- frame$y
  X <- frame$X
  xnames <- colnames(X)
  # Lee-Yu transformation (see R/variants.R): the likelihood counts n_obs
  # observations and ld_scale times the log-determinants of the stacked
  # panel; with period effects every network acts as Q_N w Q_N, whose
  # log-determinant is ln|S_N| - ln(1 - sum rho) in each period.
  lee_yu <- isTRUE(frame$lee_yu)
  n_obs <- frame$n_obs
  ld_scale <- frame$ld_scale
  recentre <- isTRUE(frame$recentre)
  centre <- if (recentre) net_recentred else identity
  W <- lapply(frame$W, function(w) net_stacked(centre(w), N, T, dense = TRUE))
  names(W) <- NULL
  K <- length(W)
  # fixed effects concentrated out by the direct approach (R/concentrate.R):
  # the lags of the response are Q (W_k y), and with an error network the
  # dummies D are removed by their GLS projection off A D; the likelihood is
  # evaluated here from the natives' filters and log-determinants
  direct <- fe_direct(frame)
  if (direct) {
    R0 <- cbind(y, fe_response_lags(frame, function(z)
      matrix(vapply(W, function(w) drop(w %*% z), numeric(n)), n, K)))
  }
  # an error-only model: the natives take one network with coefficient 0
  if (!K) W <- list(matrix(0, n, n))
  random <- identical(frame$effects, "random")
  Mn <- if (!is.null(frame$M)) net_stacked(centre(frame$M), N, T, dense = TRUE)
  errors <- !is.null(Mn)
  params <- frame_params(frame)
  q <- length(params)

  unpack <- function(theta) {
    theta <- as.numeric(theta)
    if (length(theta) != q || anyNA(theta))
      stop(sprintf("theta must hold %d numbers (%s)", q, paste(params, collapse = ", ")),
           call. = FALSE)
    list(rho = if (K) theta[seq_len(K)] else 0,
         phi = if (random) theta[K + 1L] else 0,
         lambda = if (errors) theta[q] else 0)
  }
  as_beta <- function(b) stats::setNames(as.numeric(b), xnames)
}), e)

# The direct approach at one theta: ln|S| + ln|A| from the natives'
# filters, and the GLS step of the structured and block engines: least
# squares of S y on X (the frame is demeaned), or with an error network
# of P⊥ A S y on P⊥ A X, P⊥ the projection off A D (R/concentrate.R).
dense_direct <- function(e) eval(quote({
  if (!direct) return(invisible())
  if (errors) {
    D <- cbind(if (frame$effects != "time") kronecker(rep(1, T), diag(N)),
               if (frame$effects != "fixed") kronecker(diag(T), rep(1, N)))
    MR0 <- Mn %*% R0
    MX <- Mn %*% X
    MD <- Mn %*% D
  } else {
    XtX <- crossprod(X)
    XtR0 <- crossprod(X, R0)
  }
  state_direct <- function(theta) {
    p <- unpack(theta)
    st <- list(ldS = pnam_ll_fixed(netfilter(W, p$rho), 1, numeric(0), 0, 0), ldB = 0, ldO = 0)
    a <- c(1, -p$rho[seq_len(K)])
    Sy <- drop(R0 %*% a)
    if (!errors) return(gls_state_plain(st, X, XtX, XtR0, a, Sy))
    l <- p$lambda
    st$ldB <- pnam_ll_fixed(netfilter(list(Mn), l), 1, numeric(0), 0, 0)
    qd <- qr(D - l * MD)
    P <- list(resid = function(V) qr.resid(qd, V),
              dc = function(w) {
                cf <- qr.coef(qd, w)
                cf[is.na(cf)] <- 0
                drop(D %*% cf)
              })
    gls_state_projected(st, X, MX, R0, MR0, a, Sy, l, P)
  }
  pcd <- profile_closures(state_direct, y, ncol(X), xnames, n_obs)
}), e)

# The objective and the GLS step from the native routines (the direct
# approach: from its profile closures).
dense_native <- function(e) eval(quote({
  objective <- function(theta) {
    p <- unpack(theta)
    if (direct) return(pcd$objective(theta))
    if (lee_yu) {
      g <- gls(theta)
      return(-loglik(theta, g$beta, g$sigma2))
    }
    if (!random && !errors) pnam_ll_fixed_find(y, X, W, N, T, p$rho)
    else if (random && !errors) pnam_ll_random_find(y, X, W, N, T, p$rho, p$phi)
    else if (!random) pnam_ll_fixed_error_find(y, X, W, N, T, p$rho, Mn, p$lambda)
    else pnam_ll_random_error_find(y, X, W, N, T, p$rho, p$phi, Mn, p$lambda)
  }

  gls <- function(theta) {
    p <- unpack(theta)
    if (direct) return(pcd$gls(theta))
    S <- netfilter(W, p$rho)
    if (!random && !errors) {
      beta <- gls_compute_beta(S, S, X, y, FALSE)
      v <- gls_compute_v(S, beta, X, y)
      sigma2 <- sum(v^2) / n_obs
    } else if (!errors) {
      Oi <- inv_omega(p$phi, N, T)
      beta <- gls_compute_beta(S, Oi, X, y, TRUE)
      v <- gls_compute_v(S, beta, X, y)
      sigma2 <- gls_compute_sigma2(v, Oi, TRUE)
    } else if (!random) {
      B <- create_B(Mn, p$lambda)
      L <- create_LAMBDA(B)
      beta <- gls_compute_beta_error(S, L, X, y)
      v <- gls_compute_v(S, beta, X, y)
      e <- gls_compute_e(S, beta, B, X, y)
      sigma2 <- sum(e^2) / n_obs             # e = inv(B) v, so e'e = v' LAMBDA v
    } else {
      Oi <- solve(omega_error(p$phi, N, T, Mn, p$lambda))
      beta <- gls_compute_beta(S, Oi, X, y, TRUE)
      v <- gls_compute_v(S, beta, X, y)
      sigma2 <- gls_compute_sigma2(v, Oi, TRUE)
    }
    v <- as.numeric(v)
    list(beta = as_beta(beta), sigma2 = as.numeric(sigma2),
         residuals = v, fitted = y - v)
  }
}), e)

# The full log-likelihood is
#   c0(theta) + h log(sigma2) - |z(theta) - Z(theta) beta|^2 / (2 sigma2),
# h = -n/2, where c0 holds h ln(2 pi) and the log-determinants, and z, Z
# whiten S y and X: z = S y, Z = X (fixed effects); z = inv(B) S y,
# Z = inv(B) X (error network); z = R S y, Z = R X with R'R the inverse
# error covariance (random effects).  These pieces depend on theta only,
# so they are kept for the 16 most recently used theta (numerical Hessians
# revisit a handful of theta with many beta and sigma2): a new beta and
# sigma2 then cost O(n p).  c0 comes from the native log-likelihoods at
# sigma2 = 1 and a zero residual (for fixed effects the log-determinant
# alone, so that the terms add up in the natives' order).  Only scalars,
# n-vectors and n x p matrices are kept.
dense_loglik <- function(e) eval(quote({
  zero <- numeric(n)
  zero_beta <- numeric(ncol(X))
  chol_or_null <- function(A) tryCatch(chol(A), error = function(e) NULL)
  pieces_at <- .st_memo(function(rho, phi, lambda)
    pieces(list(rho = rho, phi = phi, lambda = lambda)), size = 16L)
  # Without a Cholesky factor (a covariance that is not positive definite,
  # off the admissible region) the pieces are not kept: such theta are
  # evaluated directly by loglik_direct().
  pieces <- function(p) {
    S <- netfilter(W, p$rho)
    Sy <- as.numeric(gls_compute_v(S, zero_beta, X, y))   # S y, as the natives form it
    if (!errors && !random) {
      # h ln(2 pi) + h ln(sigma2) + logdet(S) - q / (2 sigma2), in the
      # natives' order of operations
      list(c0 = 0, ld = ld_scale * pnam_ll_fixed(S, 1, numeric(0), 0, 0), z = Sy, Z = X)
    } else if (lee_yu) {
      # fixed effects with network errors under Lee-Yu: the log-determinants
      # of S and I - lambda M, weighted, and the whitened panel
      ld <- pnam_ll_fixed(S, 1, numeric(0), 0, 0) +
        pnam_ll_fixed(netfilter(list(Mn), p$lambda), 1, numeric(0), 0, 0)
      B <- create_B(Mn, p$lambda)
      rm(S)
      e <- solve(B, cbind(Sy, X))
      list(c0 = 0, ld = ld_scale * ld, z = e[, 1L], Z = e[, -1L, drop = FALSE])
    } else if (!errors) {
      c0 <- pnam_ll_random(S, 1, zero, N, T, p$phi)
      R <- chol_or_null(inv_omega(p$phi, N, T))
      if (is.null(R)) return(NULL)
      list(c0 = c0, z = as.numeric(R %*% Sy), Z = R %*% X)
    } else if (!random) {
      B <- create_B(Mn, p$lambda)
      c0 <- pnam_ll_fixed_error(S, B, 1, zero, N, T)
      rm(S)
      e <- solve(B, cbind(Sy, X))
      list(c0 = c0, z = e[, 1L], Z = e[, -1L, drop = FALSE])
    } else {
      Omega <- omega_error(p$phi, N, T, Mn, p$lambda)
      c0 <- pnam_ll_random_error(S, 1, zero, Omega, N, T)
      rm(S)
      R <- chol_or_null(solve(Omega))
      if (is.null(R)) return(NULL)
      list(c0 = c0, z = as.numeric(R %*% Sy), Z = R %*% X)
    }
  }

  loglik_direct <- function(p, beta, sigma2) {
    S <- netfilter(W, p$rho)
    if (!errors) {
      v <- gls_compute_v(S, beta, X, y)
      pnam_ll_random(S, sigma2, v, N, T, p$phi)
    } else {
      v <- gls_compute_v(S, beta, X, y)
      pnam_ll_random_error(S, sigma2, v, omega_error(p$phi, N, T, Mn, p$lambda), N, T)
    }
  }

  loglik <- function(theta, beta, sigma2) {
    p <- unpack(theta)
    beta <- as.numeric(beta)
    if (length(beta) != ncol(X))
      stop(sprintf("beta must hold %d numbers", ncol(X)), call. = FALSE)
    if (direct) return(suppressWarnings(pcd$loglik(theta, beta, sigma2)))
    pc <- pieces_at(p$rho, p$phi, p$lambda)
    if (is.null(pc)) return(loglik_direct(p, beta, sigma2))
    r <- pc$z - as.numeric(pc$Z %*% beta)
    q <- sum(r^2)
    h <- -n_obs * 0.5
    if (is.null(pc$ld))
      pc$c0 + h * suppressWarnings(log(sigma2)) - (1 / (2 * sigma2)) * q
    else
      h * log(2 * pi) + h * suppressWarnings(log(sigma2)) + pc$ld - (1 / (2 * sigma2)) * q
  }
}), e)
