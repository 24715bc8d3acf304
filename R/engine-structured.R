# The structured evaluation engine: the four profile likelihoods for networks
# that are the same in every period.
#
# With W_k = kron(I_T, w_k) and M = kron(I_T, m) for N x N matrices w_k and m,
# every n x n object of the stacked panel (n = N*T) is a Kronecker product
# with I_T or with a T x T period matrix, and every determinant and solve
# reduces to one of size N:
#
#   S = kron(I_T, S_N),        S_N = I_N - sum_k rho_k w_k,   ln|S| = T ln|S_N|
#   I - lambda M = kron(I_T, A_N),   A_N = I_N - lambda m
#   Omega^-1 = kron(Q, I_N) + kron(P, I_N) / (1 + T phi)           (random)
#   Omega^-1 = kron(Q, A_N'A_N) + kron(P, G),                       (random + M)
#     G = (T phi I_N + C)^-1,  C = (A_N'A_N)^-1,
#
# with P = J_T / T the projection on the unit means and Q = I_T - P.  A vector
# of the panel is handled as the N x T matrix V of its periods; S v is
# vec(S_N V), and the weighted cross-products split into a within part (VQ)
# and a mean part (the unit means m_V = V 1_T / T):
#
#   u' Omega^-1 v = <A U Q, A V Q> + T (A m_U)' H^-1 (A m_V),
#   H = I_N + T phi A_N A_N',
#
# which follows from G = A'A (I + T phi A'A)^-1 and
# A (I + T phi A'A)^-1 = (I + T phi AA')^-1 A.  In the same way
# |Omega| = |T phi I + C| |C|^(T-1) = |H| / |A_N|^(2T), by Sylvester's
# determinant identity.  H is sparse whenever m is, so no variant needs a dense
# N x N matrix when the networks are sparse.
#
# The filtered response is linear in the coefficients, S y = y - sum_k rho_k
# W_k y, and A_N is linear in lambda, so the products W_k y, M y, M W_k y and
# M X are formed once, when the engine is built; an evaluation then costs
# O(n (p + K)) plus one factorisation of each N x N matrix that depends on the
# parameters.  Log-determinants are remembered per coefficient value, since
# numerical Hessians revisit the same network coefficients many times.

#' Can the structured engine fit this panel?
#'
#' The structured engine of [pnam()] evaluates the likelihoods through the
#' Kronecker structure of networks that are the same in every period.  It
#' applies when the panel is balanced and every lag network, and the error
#' network if there is one, is given as an `N x N` matrix (acting as
#' `kron(I_T, w)` on the stacked panel).
#'
#' @param frame a model frame: a list with the stacked response `y`
#'   (length `N*T`, period-major), the regressor matrix `X`, the counts `N`
#'   and `T`, the named list `W` of lag networks, the error network `M` (or
#'   `NULL`) and `effects` (`"fixed"`, `"random"`, `"twoways"`, `"time"`
#'   or `"pooled"`), as built by [pnam_frame()].  `W` may be an empty list
#'   when `M` is given (network errors only).  The optional elements
#'   `n_obs`, `ld_scale` and `recentre` of [pnam_frame()] select the Lee-Yu
#'   likelihood; without them the likelihood counts `N*T` observations.
#' @return `structured_applies()`: `TRUE` or `FALSE`.
#' @seealso [engine_structured()]
#' @export
#' @examples
#' N <- 5; T <- 3
#' w <- matrix(0, N, N); w[cbind(1:N, c(2:N, 1))] <- 1   # a directed ring
#' frame <- list(y = rnorm(N * T), X = cbind(x = rnorm(N * T)), N = N, T = T,
#'               W = list(rho = w), M = NULL, effects = "fixed")
#' structured_applies(frame)                           # TRUE
#' frame$W$rho <- kronecker(diag(T), w)                # the stacked n x n form
#' structured_applies(frame)                           # FALSE
structured_applies <- function(frame) {
  ok <- tryCatch({
    N <- .st_count(frame$N)
    T <- .st_count(frame$T)
    nets <- c(frame$W, if (!is.null(frame$M)) list(frame$M))
    is.list(frame$W) &&
      is.numeric(frame$y) && length(frame$y) == N * T &&
      all(vapply(nets, .st_is_square_network, logical(1), size = N))
  }, error = function(e) FALSE)
  isTRUE(ok)
}

#' The structured likelihood engine
#'
#' Builds the evaluation engine that [pnam()] uses for panels whose networks
#' are the same in every period (see [structured_applies()]).  It evaluates
#' the same profile objectives as the native routines [pnam_ll_fixed_find()],
#' [pnam_ll_random_find()], [pnam_ll_fixed_error_find()] and
#' [pnam_ll_random_error_find()] on the stacked panel with every network
#' expanded to `kron(I_T, w)`, but never forms an `N*T x N*T` matrix: all
#' determinants and solves are of size `N`, products are taken period by
#' period, and the random-effects structures are applied through unit means.
#'
#' Sparse networks (Matrix-package classes) stay sparse.  The
#' log-determinant of the filter `S_N = I_N - sum_k rho_k w_k` comes from a
#' sparse LU factorisation when its factors stay sparse (networks with
#' spatially coherent links, such as nearest neighbours); when they would
#' fill in, from the supernodal Cholesky factor of `S_N' S_N`, which is
#' several times faster there (the LU takes over again for nearly singular
#' filters); symmetric networks are factorised by Cholesky directly.  With
#' random effects and network errors, the covariance enters through
#' `I_N + T phi A_N A_N'` (`A_N = I_N - lambda m`), also sparse and
#' factorised by Cholesky.  Every Cholesky factorisation reuses one symbolic
#' analysis across evaluations, and log-determinants are remembered per
#' parameter value.  Dense networks use base R's LAPACK.
#'
#' The cost of an evaluation is `O(n (p + K))` plus the factorisations of
#' size `N`; memory grows linearly in `n` for sparse networks.
#'
#' @inheritParams structured_applies
#' @param storage `"sparse"` or `"dense"` arithmetic for the `N x N`
#'   matrices; `"auto"` (the default) takes sparse arithmetic when the
#'   networks together fill at most a tenth of an `N x N` matrix, whatever
#'   class they come in.
#' @param logdet `"auto"`, `"exact"` or `"approximate"` log-determinants,
#'   as in [pnam()] (section Log-determinants); `"approximate"` implies
#'   sparse storage.
#' @param logdet_control a list of `probes`, `steps` and `seed` of the
#'   approximate route (`NULL` elements take the defaults).
#' @return A list with elements
#'   \describe{
#'   \item{`name`}{`"structured"`;}
#'   \item{`storage`}{`"sparse"` or `"dense"`;}
#'   \item{`factorisation`}{how the filter's log-determinant is computed:
#'     `"dense LU"`, `"sparse LU"`, `"sparse Cholesky"` (symmetric networks)
#'     or `"sparse Cholesky of the Gram matrix"` (see Details), or the
#'     stochastic Lanczos quadrature of the approximate route;}
#'   \item{`logdet_route`}{a sentence naming the log-determinant route;}
#'   \item{`logdet_accuracy(theta)`}{the Monte-Carlo standard error
#'     (`se`) and the truncation bound (`truncation`) of the error that
#'     approximate log-determinants put into the log-likelihood at `theta`,
#'     and `estimated` (1 when the spectrum interval behind the bound was
#'     estimated); zeros on the exact route;}
#'   \item{`params`}{names of the nonlinear parameters: the network
#'     coefficients, then `"phi"` (random effects), then `"lambda"` (error
#'     network);}
#'   \item{`objective(theta)`}{minus the profile log-likelihood at the
#'     parameters `theta` (in the order of `params`); `Inf` at a singular
#'     filter or covariance, `NaN` where the likelihood is undefined;}
#'   \item{`gls(theta)`}{the profiled coefficients: a list with `beta`,
#'     `sigma2` (the maximum-likelihood variance), `residuals` (`S y - X beta`)
#'     and `fitted` (`y - residuals`), stacked period-major;}
#'   \item{`loglik(theta, beta, sigma2)`}{the Gaussian log-likelihood at all
#'     parameters;}
#'   \item{`gradient(theta, accurate = FALSE)`}{the gradient of `objective`
#'     (analytic in the residuals, with the derivatives of the exact
#'     log-determinants from forward differences of their factorisations,
#'     relative error about `1e-7`; central ones with `accurate = TRUE`,
#'     about `1e-10`), which [pnam()] hands to its optimiser; `NULL` on the
#'     approximate route.}
#'   }
#' @seealso [structured_applies()], [pnam()]
#' @export
#' @examples
#' set.seed(1)
#' N <- 8; T <- 3; n <- N * T
#' w <- matrix(runif(N * N), N); diag(w) <- 0; w <- w / rowSums(w)
#' frame <- list(y = rnorm(n), X = cbind(x = rnorm(n)), N = N, T = T,
#'               W = list(rho = w), M = NULL, effects = "random")
#' eng <- engine_structured(frame)
#' eng$params                                   # "rho" "phi"
#' eng$objective(c(0.3, 0.5))
#' # the same value as the native routine on the stacked panel
#' pnam_ll_random_find(frame$y, frame$X, list(kronecker(diag(T), w)),
#'                     N, T, 0.3, 0.5)
#' fit <- eng$gls(c(0.3, 0.5))
#' eng$loglik(c(0.3, 0.5), fit$beta, fit$sigma2)  # minus the objective
engine_structured <- function(frame, storage = c("auto", "sparse", "dense"),
                              logdet = c("auto", "exact", "approximate"),
                              logdet_control = list()) {
  storage <- match.arg(storage)
  logdet <- match.arg(logdet)
  if (logdet == "approximate" && storage == "dense")
    stop("approximate log-determinants work on sparse networks: use storage = \"sparse\" or \"auto\"",
         call. = FALSE)
  if (!is.list(frame)) stop("'frame' must be a model frame (a list)", call. = FALSE)
  effects <- engine_effects(frame)
  N <- .st_count(frame$N, "N")
  T <- .st_count(frame$T, "T")
  n <- N * T
  if (!is.null(frame$present) && !all(frame$present))
    stop(paste0("the structured engine needs a balanced panel (every unit in every ",
                "period); fit this unbalanced panel with engine_block()"), call. = FALSE)

  y <- frame$y
  if (!is.numeric(y) || length(y) != n)
    stop(sprintf("'y' must be numeric of length N*T = %.0f", n), call. = FALSE)
  y <- as.numeric(y)
  X <- frame$X
  if (is.null(X)) X <- matrix(0, n, 0L)
  if (!is.matrix(X) || !is.numeric(X) || nrow(X) != n)
    stop(sprintf("'X' must be a numeric matrix with N*T = %.0f rows", n),
         call. = FALSE)
  storage.mode(X) <- "double"
  if (!all(is.finite(y)) || !all(is.finite(X)))
    stop("'y' and 'X' must hold finite values only", call. = FALSE)
  p <- ncol(X)
  xnames <- colnames(X)
  if (is.null(xnames)) xnames <- if (p) paste0("x", seq_len(p)) else character(0)

  W <- frame$W
  has_M <- !is.null(frame$M)
  if (is.null(W)) W <- list()
  if (!is.list(W))
    stop("'W' must be a list of networks (empty for a model without lag networks)",
         call. = FALSE)
  K <- length(W)
  rho_names <- names(W)
  if (K && (is.null(rho_names) || any(!nzchar(rho_names))))
    rho_names <- if (K == 1L) "rho" else paste0("rho", seq_len(K))
  if (!K) rho_names <- character(0)
  # the likelihood's count of observations and log-determinant weights
  # (Lee-Yu transformation, see R/models.R)
  n_obs <- if (is.null(frame$n_obs)) n else frame$n_obs
  ld_scale <- if (is.null(frame$ld_scale)) 1 else frame$ld_scale
  recentre <- isTRUE(frame$recentre)
  random <- effects == "random"
  nets <- c(W, if (has_M) list(frame$M))
  for (k in seq_along(nets)) {
    what <- if (k <= K) sprintf("network '%s'", rho_names[k]) else "error network 'M'"
    if (!.st_is_square_network(nets[[k]], N))
      stop(sprintf("%s must be an N x N matrix (N = %.0f) for the structured engine",
                   what, N), call. = FALSE)
  }
  nets <- lapply(nets, .st_as_sparse)
  for (k in seq_along(nets))
    if (!all(is.finite(nets[[k]]@x)))
      stop(sprintf("%s holds non-finite values",
                   if (k <= K) sprintf("network '%s'", rho_names[k]) else "error network 'M'"),
           call. = FALSE)
  if (storage == "auto") {
    storage <- if (logdet == "approximate" || .st_density(nets, N) <= 0.1) "sparse" else "dense"
  }
  sparse <- storage == "sparse"
  if (!sparse) nets <- lapply(nets, as.matrix)
  w <- nets[seq_len(K)]
  m <- if (has_M) nets[[K + 1L]]

  params <- c(rho_names, if (random) "phi", if (has_M) "lambda")

  # ---- products formed once ------------------------------------------------
  # R0 = [y, W_1 y, ..., W_K y], so that S y = R0 %*% c(1, -rho).
  # Under Lee-Yu with period effects the networks act as Q_N w Q_N on panels
  # already demeaned across units: every product is demeaned again, and
  # ln|I - sum rho Q w Q| = ln|S_N| - ln(1 - sum rho).
  rc <- if (recentre) function(Z) .st_within_periods(Z, N, T) else identity
  R0 <- cbind(y, rc(fe_response_lags(frame, function(z) net_apply_all(w, z, N, T))))
  colnames(R0) <- NULL
  if (K) {
    filt_S <- .ld_setup(w, N, sparse, logdet = logdet, control = logdet_control)
    ldS_N <- .st_memo(function(rho) {
      ld <- .ld_evaluate(filt_S, 1, -rho)
      if (recentre) ld - log(1 - sum(rho)) else ld
    })
  } else {
    filt_S <- list(route = "none (no lag network)", approximate = FALSE)
    ldS_N <- function(rho) 0
  }
  project_at <- NULL
  if (has_M) {
    filt_A <- .ld_setup(list(m), N, sparse, logdet = logdet, control = logdet_control)
    ldA_N <- .st_memo(function(lambda) {
      ld <- .ld_evaluate(filt_A, 1, -lambda)
      if (recentre) ld - log(1 - lambda) else ld
    })
    MR0 <- rc(net_apply(m, R0, N, T))
    MX <- rc(net_apply(m, X, N, T))
    # period and two-way effects concentrated out under the error filter:
    # in each period the projection off a = A_N 1 (R/concentrate.R); unit
    # effects need none, as A commutes with the within transformation
    if (fe_direct(frame) && effects != "fixed") {
      m_rows <- rep(as.numeric(Matrix::rowSums(m)), T)
      row_period <- rep(seq_len(T), each = N)
      project_at <- function(l) {
        ap <- 1 - l * m_rows
        list(resid = function(V) project_periods(V, ap, row_period, T),
             dc = function(w) drop(project_periods(w, ap, row_period, T, coef = TRUE))[row_period])
      }
    }
  }
  if (random) {
    # within (V Q) and mean (V 1_T / T) parts of everything weighted later
    R0b <- .st_umean(R0, N, T); R0w <- .st_within(R0, R0b, N, T)
    Xb <- .st_umean(X, N, T);   Xw <- .st_within(X, Xb, N, T)
    if (has_M) {
      MR0b <- .st_umean(MR0, N, T); MR0w <- .st_within(MR0, MR0b, N, T)
      MXb <- .st_umean(MX, N, T);   MXw <- .st_within(MX, MXb, N, T)
      # H = I + T phi A A' = (1 + t) I - t lambda (m + m') + t lambda^2 m m'
      filt_H <- .ld_setup(list(m + Matrix::t(m), Matrix::tcrossprod(m)), N,
                          sparse, symmetric = TRUE, logdet = logdet,
                          control = logdet_control,
                          lower = function(d, coef) if (d >= 1) 1 else -Inf)  # I + t A A' >= I
      factor_H <- .st_memo(function(t, lambda)
        filt_H$factor(1 + t, c(-t * lambda, t * lambda^2)), size = 4L)
    } else {
      Gw <- crossprod(Xw); Gb <- crossprod(Xb)
      cw <- crossprod(Xw, R0w); cb <- crossprod(Xb, R0b)
    }
  } else if (!has_M) {
    XtX <- crossprod(X); XtR0 <- crossprod(X, R0)
  }

  split_theta <- theta_splitter(params, K, random, has_M)

  # ln|Omega| of the random-effects covariance, as ln((1 + T phi)^N) with
  # N ln(1 + T phi) where the power leaves the range of doubles.
  ld_omega_re <- function(phi) {
    base <- T * phi + 1
    pw <- base^N
    if (base > 0 && (is.infinite(pw) || pw == 0)) N * log(base) else log(pw)
  }

  # Everything an evaluation needs at one parameter point: the log-determinant
  # terms and a function that, for a coefficient vector, returns the residual
  # v = S y - X beta and its weighted square q = v' Omega^-1 v (for the error
  # model without random effects, q = e'e with e = A v).  `solve_beta()`
  # gives the GLS coefficients.
  state <- function(theta) {
    pt <- split_theta(theta)
    if (!pt$finite) return(NULL)
    a <- c(1, -pt$rho)
    Sy <- drop(R0 %*% a)
    st <- list(ldS = ld_scale * T * ldS_N(pt$rho), ldB = 0, ldO = 0, Sy = Sy)
    if (!random && !has_M) {
      st <- gls_state_plain(st, X, XtX, XtR0, a, Sy)
    } else if (random && !has_M) {
      g <- 1 / (1 + T * pt$phi)
      if (!is.finite(g)) return(NULL)
      st$ldO <- ld_omega_re(pt$phi)
      st$solve_beta <- function() .st_solve(Gw + (T * g) * Gb, (cw + (T * g) * cb) %*% a)
      st$resid <- function(beta) {
        v <- Sy - drop(X %*% beta)
        vb <- .rowMeans(v, N, T)
        vw <- v - rep.int(vb, T)
        list(v = v, q = sum(vw * vw) + T * g * sum(vb * vb))
      }
    } else if (!random && has_M) {
      l <- pt$lambda
      st$ldB <- ld_scale * T * ldA_N(l)
      st <- if (!is.null(project_at))
        gls_state_projected(st, X, MX, R0, MR0, a, Sy, l, project_at(l))
      else gls_state_error(st, X, MX, R0, MR0, a, Sy, l)
    } else {
      l <- pt$lambda
      t <- T * pt$phi
      fH <- factor_H(t, l)
      st$ldO <- fH$logdet - 2 * T * ldA_N(l)
      if (!is.finite(st$ldO)) return(st)   # singular covariance: no GLS step
      AXw <- Xw - l * MXw
      AXb <- Xb - l * MXb
      ASyw <- drop((R0w - l * MR0w) %*% a)
      ASyb <- drop((R0b - l * MR0b) %*% a)
      HiAXb <- fH$solve(AXb)
      HiASyb <- drop(fH$solve(ASyb))
      st$solve_beta <- function()
        .st_solve(crossprod(AXw) + T * crossprod(AXb, HiAXb),
                  crossprod(AXw, ASyw) + T * crossprod(AXb, HiASyb))
      st$resid <- function(beta) {
        beta <- as.numeric(beta)
        vw <- ASyw - drop(AXw %*% beta)
        vb <- ASyb - drop(AXb %*% beta)
        Hvb <- HiASyb - drop(HiAXb %*% beta)
        list(v = Sy - drop(X %*% beta), q = sum(vw * vw) + T * sum(vb * Hvb))
      }
    }
    st
  }

  pc <- profile_closures(state, y, p, xnames, n_obs)

  # Which log-determinant route ran, and a bound on the error it puts into
  # ln L at theta (zero on the exact routes): the error of each approximate
  # log-determinant (Monte-Carlo standard error + truncation bound) times its
  # weight in ln L (T for ln|S_N| and ln|A_N|, 1/2 for ln|H|).
  # (an error-only model has no ln|S_N|: its route is that of ln|A_N|)
  fams <- c(if (K) list(S = filt_S), if (has_M) list(A = filt_A),
            if (has_M && random) list(H = filt_H))
  approx <- vapply(fams, function(f) isTRUE(f$approximate), logical(1))
  labels <- c(S = "ln|S_N|", A = "ln|A_N|", H = "ln|I + T phi A A'|")[names(fams)]
  logdet_route <- if (!any(approx)) paste0("exact (", fams[[1L]]$route, ")") else
    paste0("approximate: ", paste(sprintf("%s by %s", labels,
                                          vapply(fams, `[[`, "", "route")),
                                  collapse = "; "))
  # ln|S_N| and ln|A_N| enter ln L with the weight ld_scale * T (Lee-Yu:
  # T - 1 under unit effects); the recentring term ln(1 - sum rho) is exact
  logdet_accuracy <- function(theta) {
    pt <- split_theta(theta)
    parts <- list()
    if (K) parts$S <- c(ld_scale * T, filt_S$accuracy(1, -pt$rho))
    if (has_M) parts$A <- c(ld_scale * T, filt_A$accuracy(1, -pt$lambda))
    if (has_M && random) {
      t <- T * pt$phi
      parts$H <- c(0.5, filt_H$accuracy(1 + t, c(-t * pt$lambda, t * pt$lambda^2)))
    }
    out <- colSums(do.call(rbind, lapply(parts, function(x) x[1L] * x[-1L])))
    c(se = out[["se"]], truncation = out[["truncation"]],
      estimated = as.numeric(out[["estimated"]] > 0))
  }

  list(name = "structured", storage = storage, factorisation = filt_S$route,
       logdet_route = logdet_route, logdet_accuracy = logdet_accuracy,
       params = params, objective = pc$objective, gls = pc$gls, loglik = pc$loglik,
       gradient = structured_gradient(environment()))
}


# Deviations from the period means across units (columns of a stacked matrix).
.st_within_periods <- function(Z, N, T) {
  Z <- as.matrix(Z)
  for (j in seq_len(ncol(Z))) {
    V <- matrix(Z[, j], N, T)
    Z[, j] <- V - rep(colMeans(V), each = N)
  }
  Z
}
