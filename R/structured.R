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
#'   `NULL`) and `effects` (`"fixed"` or `"random"`), as built by [pnam()].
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
    is.list(frame$W) && length(frame$W) > 0L &&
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
#' @return A list with elements
#'   \describe{
#'   \item{`name`}{`"structured"`;}
#'   \item{`storage`}{`"sparse"` or `"dense"`;}
#'   \item{`factorisation`}{how the filter's log-determinant is computed:
#'     `"dense LU"`, `"sparse LU"`, `"sparse Cholesky"` (symmetric networks)
#'     or `"sparse Cholesky of the Gram matrix"` (see Details);}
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
#'     parameters.}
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
engine_structured <- function(frame, storage = c("auto", "sparse", "dense")) {
  storage <- match.arg(storage)
  if (!is.list(frame)) stop("'frame' must be a model frame (a list)", call. = FALSE)
  effects <- frame$effects
  if (!(is.character(effects) && length(effects) == 1L &&
        effects %in% c("fixed", "random")))
    stop("'frame$effects' must be \"fixed\" or \"random\"", call. = FALSE)
  N <- .st_count(frame$N, "N")
  T <- .st_count(frame$T, "T")
  n <- N * T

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
  if (!is.list(W) || length(W) == 0L)
    stop("'W' must be a non-empty list of networks", call. = FALSE)
  K <- length(W)
  rho_names <- names(W)
  if (is.null(rho_names) || any(!nzchar(rho_names)))
    rho_names <- if (K == 1L) "rho" else paste0("rho", seq_len(K))
  has_M <- !is.null(frame$M)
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
    storage <- if (.st_density(nets, N) <= 0.1) "sparse" else "dense"
  }
  sparse <- storage == "sparse"
  if (!sparse) nets <- lapply(nets, as.matrix)
  w <- nets[seq_len(K)]
  m <- if (has_M) nets[[K + 1L]]

  params <- c(rho_names, if (random) "phi", if (has_M) "lambda")
  npar <- length(params)
  h <- (-N) * T * 0.5
  ln2pi <- 1.8378770664093453

  # ---- products formed once ------------------------------------------------
  # R0 = [y, W_1 y, ..., W_K y], so that S y = R0 %*% c(1, -rho).
  R0 <- cbind(y, .st_apply_all(w, y, N, T))
  colnames(R0) <- NULL
  filt_S <- .st_family(w, N, sparse)
  ldS_N <- .st_memo(function(rho) filt_S$logdet(1, -rho))
  if (has_M) {
    filt_A <- .st_family(list(m), N, sparse)
    ldA_N <- .st_memo(function(lambda) filt_A$logdet(1, -lambda))
    MR0 <- .st_apply(m, R0, N, T)
    MX <- .st_apply(m, X, N, T)
  }
  if (random) {
    # within (V Q) and mean (V 1_T / T) parts of everything weighted later
    R0b <- .st_umean(R0, N, T); R0w <- .st_within(R0, R0b, N, T)
    Xb <- .st_umean(X, N, T);   Xw <- .st_within(X, Xb, N, T)
    if (has_M) {
      MR0b <- .st_umean(MR0, N, T); MR0w <- .st_within(MR0, MR0b, N, T)
      MXb <- .st_umean(MX, N, T);   MXw <- .st_within(MX, MXb, N, T)
      # H = I + T phi A A' = (1 + t) I - t lambda (m + m') + t lambda^2 m m'
      filt_H <- .st_family(list(m + Matrix::t(m), Matrix::tcrossprod(m)), N,
                           sparse, symmetric = TRUE)
      factor_H <- .st_memo(function(t, lambda)
        filt_H$factor(1 + t, c(-t * lambda, t * lambda^2)), size = 4L)
    } else {
      Gw <- crossprod(Xw); Gb <- crossprod(Xb)
      cw <- crossprod(Xw, R0w); cb <- crossprod(Xb, R0b)
    }
  } else if (!has_M) {
    XtX <- crossprod(X); XtR0 <- crossprod(X, R0)
  }

  split_theta <- function(theta) {
    if (!is.numeric(theta) || length(theta) != npar)
      stop(sprintf("'theta' must be numeric of length %d (%s)", npar,
                   paste(params, collapse = ", ")), call. = FALSE)
    theta <- as.numeric(theta)
    list(rho = theta[seq_len(K)],
         phi = if (random) theta[K + 1L] else 0,
         lambda = if (has_M) theta[npar] else 0,
         finite = all(is.finite(theta)))
  }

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
    st <- list(ldS = T * ldS_N(pt$rho), ldB = 0, ldO = 0, Sy = Sy)
    if (!random && !has_M) {
      st$solve_beta <- function() .st_solve(XtX, XtR0 %*% a)
      st$resid <- function(beta) {
        v <- Sy - drop(X %*% beta)
        list(v = v, q = sum(v * v))
      }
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
      st$ldB <- T * ldA_N(l)
      AX <- X - l * MX
      ASy <- drop((R0 - l * MR0) %*% a)
      st$solve_beta <- function() .st_solve(crossprod(AX), crossprod(AX, ASy))
      st$resid <- function(beta) {
        e <- ASy - drop(AX %*% beta)
        list(v = Sy - drop(X %*% beta), q = sum(e * e))
      }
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

  # ln L from its pieces; the terms of the four variants.
  loglik_value <- function(st, sigma2, q) {
    (-0.5 * st$ldO) + (h * ln2pi + h * log(sigma2)) + st$ldS + st$ldB -
      (1 / (2 * sigma2)) * q
  }

  profile <- function(theta) {
    st <- state(theta)
    if (is.null(st)) return(NULL)
    if (is.null(st$solve_beta)) return(list(st = st, beta = rep(NaN, p)))
    beta <- st$solve_beta()
    r <- st$resid(beta)
    list(st = st, beta = beta, v = r$v, q = r$q, sigma2 = r$q / n)
  }

  objective <- function(theta) {
    pr <- profile(theta)
    if (is.null(pr)) return(NaN)
    if (is.null(pr$q)) return(Inf)
    -loglik_value(pr$st, pr$sigma2, pr$q)
  }

  gls <- function(theta) {
    pr <- profile(theta)
    if (is.null(pr) || is.null(pr$q)) {
      beta <- rep(NaN, p); sigma2 <- NaN; v <- rep(NaN, n)
    } else {
      beta <- pr$beta; sigma2 <- pr$sigma2; v <- pr$v
    }
    names(beta) <- xnames
    list(beta = beta, sigma2 = sigma2, residuals = v, fitted = y - v)
  }

  loglik <- function(theta, beta, sigma2) {
    if (!is.numeric(beta) || length(beta) != p)
      stop(sprintf("'beta' must be numeric of length %d", p), call. = FALSE)
    if (!is.numeric(sigma2) || length(sigma2) != 1L)
      stop("'sigma2' must be a number", call. = FALSE)
    st <- state(theta)
    if (is.null(st) || !all(is.finite(beta))) return(NaN)
    if (is.null(st$resid)) return(-Inf)
    r <- st$resid(as.numeric(beta))
    loglik_value(st, as.numeric(sigma2), r$q)
  }

  list(name = "structured", storage = storage, factorisation = filt_S$route,
       params = params, objective = objective, gls = gls, loglik = loglik)
}

# ---- helpers ------------------------------------------------------------------

# A count of units or periods: one positive whole number.
.st_count <- function(x, what = "count") {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < 1 || x != round(x))
    stop(sprintf("'%s' must be a positive whole number", what), call. = FALSE)
  as.numeric(x)
}

.st_is_square_network <- function(x, size) {
  d <- dim(x)
  (is.matrix(x) && (is.numeric(x) || is.logical(x)) || methods::is(x, "Matrix")) &&
    length(d) == 2L && d[1L] == size && d[2L] == size
}

# Any accepted network as a general numeric column-compressed sparse matrix
# with explicit zeros removed.
.st_as_sparse <- function(x) {
  if (is.matrix(x)) {
    storage.mode(x) <- "double"
    x <- Matrix::Matrix(x, sparse = TRUE)
  }
  x <- methods::as(x, "CsparseMatrix")
  if (!methods::is(x, "dMatrix")) x <- methods::as(x, "dMatrix")
  if (!methods::is(x, "generalMatrix")) x <- methods::as(x, "generalMatrix")
  x <- Matrix::drop0(x)
  dimnames(x) <- list(NULL, NULL)
  x
}

# Share of the N x N positions that the identity and the networks together fill.
.st_density <- function(nets, N) {
  keys <- unique(c((0:(N - 1)) * (N + 1), unlist(lapply(nets, .st_keys))))
  length(keys) / (N * N)
}

# Column-major linear positions (0-based, as doubles) of the stored entries.
.st_keys <- function(x) {
  N <- nrow(x)
  j <- rep.int(seq_len(ncol(x)) - 1, diff(x@p))
  j * N + x@i
}

# Apply an N x N network to every column of a stacked n x q matrix, period by
# period: the columns are reshaped to N x (T q) and multiplied at once.
.st_apply <- function(w, Z, N, T) {
  Z <- as.matrix(Z)
  q <- ncol(Z)
  if (q == 0L) return(Z)
  out <- as.matrix(w %*% matrix(Z, N, T * q))
  dim(out) <- c(N * T, q)
  out
}

# [W_1 z, ..., W_K z] for one stacked vector z.
.st_apply_all <- function(w, z, N, T) {
  out <- vapply(w, function(wk) drop(.st_apply(wk, z, N, T)), numeric(N * T))
  matrix(out, N * T, length(w))
}

# Unit means over the periods (N x q) and within-unit deviations (n x q).
.st_umean <- function(Z, N, T) {
  Z <- as.matrix(Z)
  out <- matrix(0, N, ncol(Z))
  for (j in seq_len(ncol(Z))) out[, j] <- .rowMeans(Z[, j], N, T)
  out
}
.st_within <- function(Z, Zb, N, T) {
  Z - Zb[rep.int(seq_len(N), T), , drop = FALSE]
}

# The GLS normal equations, solved as the native routines do: an LU solve,
# or the minimum-norm least-squares solution when the system is singular or
# its reciprocal condition number falls below the machine epsilon.
.st_solve <- function(G, b) {
  G <- as.matrix(G)
  b <- as.numeric(b)
  p <- nrow(G)
  if (p == 0L) return(numeric(0))
  if (!all(is.finite(G)) || !all(is.finite(b))) return(rep(NaN, p))
  rc <- rcond(G)
  if (is.finite(rc) && rc >= .Machine$double.eps) return(drop(solve(G, b)))
  s <- svd(G)
  keep <- s$d > max(dim(G)) * s$d[1L] * .Machine$double.eps
  drop(s$v[, keep, drop = FALSE] %*%
         (crossprod(s$u[, keep, drop = FALSE], b) / s$d[keep]))
}

# Remember a function's values by the exact bits of its (numeric) arguments,
# keeping at most `size` of them.
.st_memo <- function(f, size = 256L) {
  env <- new.env(hash = TRUE, parent = emptyenv())
  count <- 0L
  function(...) {
    key <- paste(sprintf("%a", c(...)), collapse = " ")
    hit <- env[[key]]
    if (!is.null(hit)) return(hit)
    val <- f(...)
    if (count >= size) {
      rm(list = ls(env, all.names = TRUE), envir = env)
      count <<- 0L
    }
    assign(key, val, envir = env)
    count <<- count + 1L
    val
  }
}

# The family of N x N matrices d I + sum_k c_k L_k over fixed matrices L_k:
# `logdet(d, coef)` gives ln|det| of a member, `factor(d, coef)` (for
# symmetric families) its log-determinant and a solver.  Dense families use
# LAPACK.  Sparse ones keep a single matrix holding the union of the patterns
# and refill its values, so that every member has the same structure and a
# Cholesky factorisation reuses its symbolic analysis.
#
# Sparse symmetric members (symmetric networks; I + T phi A A') are
# factorised by Cholesky, falling back on LU where a member is not positive
# definite.  A non-symmetric member A takes one of two routes, chosen once
# from the fill that a symmetric ordering of A + A' predicts:
# - sparse LU, accurate and fast as long as the factors stay sparse;
# - when they would not (networks whose links are not spatially coherent),
#   the supernodal Cholesky factor of the Gram matrix
#     A'A = d^2 I + sum_k d c_k (L_k + L_k') + sum_{k,l} c_k c_l L_k' L_l,
#   another member of a symmetric family on a fixed pattern, with
#   ln|det A| = ln det(A'A) / 2.  The sparse LU works column by column
#   without dense kernels and its cost grows much faster with fill-in.  The
#   Gram matrix squares the condition number, so where its Cholesky pivots
#   reveal an ill-conditioned A (near the edge of the invertible region), or
#   it is not positive definite (A singular), the LU decides.
.st_family <- function(L, N, sparse, symmetric = FALSE,
                       lu_fill_max = .st_lu_fill_max) {
  K <- length(L)
  if (!sparse) {
    L <- lapply(L, as.matrix)
    value <- function(d, coef) {
      out <- diag(d, N)
      for (k in seq_len(K)) out <- out + coef[k] * L[[k]]
      out
    }
    logdet <- function(d, coef) .st_logdet_dense(value(d, coef))
    factor <- function(d, coef) {
      H <- value(d, coef)
      R <- tryCatch(chol(H), error = function(e) NULL)
      if (!is.null(R))
        return(list(logdet = 2 * sum(log(diag(R))),
                    solve = function(B) backsolve(R, backsolve(R, B, transpose = TRUE))))
      .st_general_factor(H)
    }
    return(list(logdet = logdet, factor = factor, route = "dense LU"))
  }

  L <- lapply(L, .st_as_sparse)
  if (!symmetric && K > 0L &&
      all(vapply(L, Matrix::isSymmetric, logical(1), tol = 0)))
    symmetric <- TRUE

  if (symmetric) {
    pat <- .st_pattern(L, N, symmetric = TRUE)
    chol_pat <- .st_chol(pat)
    factor <- function(d, coef) {
      Lf <- chol_pat$factor(d, coef)
      if (!is.null(Lf))
        return(list(logdet = 2 * sum(log(.st_chol_diag(Lf))),
                    solve = function(B) as.matrix(Matrix::solve(Lf, B, system = "A"))))
      .st_general_factor(methods::as(pat$value(d, coef), "generalMatrix"))
    }
    logdet <- function(d, coef) factor(d, coef)$logdet
    return(list(logdet = logdet, factor = factor, route = "sparse Cholesky"))
  }

  # A minimum-degree ordering of the symmetrised pattern, computed once: the
  # members are stored symmetrically permuted by it (which leaves their
  # determinants alone) and factorised in that order, so that no LU has to
  # order its matrix again.  The same analysis predicts the fill.
  sym_L <- .st_chol(.st_pattern(lapply(L, function(x) x + Matrix::t(x)), N, TRUE))$symbolic()
  perm <- sym_L@perm + 1L
  fill <- sum(sym_L@colcount) / N
  L <- lapply(L, function(x) x[perm, perm, drop = FALSE])
  pat <- .st_pattern(L, N, symmetric = FALSE)
  lu_logdet <- function(d, coef) .st_logdet_sparse(pat$value(d, coef), order = FALSE)
  if (fill <= lu_fill_max)
    return(list(logdet = lu_logdet, factor = NULL, route = "sparse LU"))

  # the Gram family: L_k + L_k' with coefficients d c_k, then L_k' L_l
  # (symmetrised for k < l) with coefficients c_k c_l
  gram_L <- lapply(L, function(x) x + Matrix::t(x))
  pairs <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
  for (r in seq_len(nrow(pairs))) {
    k <- pairs[r, 1L]; l <- pairs[r, 2L]
    gram_L[[length(gram_L) + 1L]] <- if (k == l) Matrix::crossprod(L[[k]]) else
      Matrix::crossprod(L[[k]], L[[l]]) + Matrix::crossprod(L[[l]], L[[k]])
  }
  gram <- .st_chol(.st_pattern(gram_L, N, symmetric = TRUE))
  logdet <- function(d, coef) {
    Lf <- gram$factor(d * d, c(d * coef, coef[pairs[, 1L]] * coef[pairs[, 2L]]))
    if (!is.null(Lf)) {
      dg <- .st_chol_diag(Lf)
      # pivots of A'A spread by more than 1e8: A is too ill-conditioned
      # for its Gram matrix
      if (min(dg) > 1e-4 * max(dg)) return(sum(log(dg)))
    }
    lu_logdet(d, coef)
  }
  list(logdet = logdet, factor = NULL, route = "sparse Cholesky of the Gram matrix")
}

# Largest mean column count of the Cholesky factor of the symmetrised
# pattern for which sparse LU is preferred to the Gram matrix's Cholesky
# factor (the two take about the same time there).
.st_lu_fill_max <- 50

# The union pattern of d I + sum_k c_k L_k (upper triangle only for a
# symmetric family) and the values of each L_k on it.
.st_pattern <- function(L, N, symmetric) {
  K <- length(L)
  diag_keys <- (0:(N - 1)) * (N + 1)
  ent <- lapply(L, function(x) {
    k <- .st_keys(x)
    if (symmetric) {
      upper <- x@i <= rep.int(seq_len(N) - 1L, diff(x@p))
      list(keys = k[upper], x = x@x[upper])
    } else list(keys = k, x = x@x)
  })
  keys <- sort(unique(c(diag_keys, unlist(lapply(ent, `[[`, "keys")))))
  ii <- as.integer(keys %% N)
  pp <- as.integer(c(0, cumsum(tabulate(keys %/% N + 1, nbins = N))))
  template <- if (symmetric) {
    methods::new("dsCMatrix", i = ii, p = pp, x = numeric(length(keys)),
                 Dim = as.integer(c(N, N)), uplo = "U")
  } else {
    methods::new("dgCMatrix", i = ii, p = pp, x = numeric(length(keys)),
                 Dim = as.integer(c(N, N)))
  }
  on_diag <- numeric(length(keys))
  on_diag[match(diag_keys, keys)] <- 1
  V <- matrix(0, length(keys), K)
  for (k in seq_len(K)) V[match(ent[[k]]$keys, keys), k] <- ent[[k]]$x
  value <- function(d, coef) {
    A <- template
    A@x <- d * on_diag + drop(V %*% coef)
    A
  }
  list(value = value, template = template, symmetric = symmetric)
}

# Cholesky factorisation of the members of a symmetric family, analysed once
# on the full pattern (every stored value 1, shifted by N I so as to be
# positive definite); `factor()` is NULL where a member is not positive
# definite.
.st_chol <- function(pat) {
  symbolic <- NULL
  analyse <- function() {
    if (is.null(symbolic)) {
      A0 <- pat$template
      A0@x <- rep(1, length(A0@x))
      symbolic <<- Matrix::Cholesky(A0, perm = TRUE, LDL = FALSE, super = NA,
                                    Imult = nrow(A0))
    }
    symbolic
  }
  list(symbolic = analyse,
       factor = function(d, coef) {
         tryCatch(Matrix::update(analyse(), pat$value(d, coef)),
                  warning = function(w) NULL, error = function(e) NULL)
       })
}

# The diagonal of a Cholesky factor L (A = P'LL'P), simplicial or supernodal.
.st_chol_diag <- function(Lf) {
  if (methods::is(Lf, "dCHMsuper")) {
    sup <- Lf@super
    ncol <- diff(sup)
    nrow <- diff(Lf@pi)
    k <- rep.int(seq_along(ncol), ncol)           # supernode of each column
    j <- sequence(ncol) - 1L                      # its place in the supernode
    Lf@x[Lf@px[k] + j * nrow[k] + j + 1L]
  } else {
    Lf@x[Lf@p[seq_len(Lf@Dim[1L])] + 1L]
  }
}

# ln|det(A)| of a dense or sparse matrix: -Inf when A is singular, NaN when it
# holds non-finite values.
.st_logdet_dense <- function(A) {
  if (!all(is.finite(A))) return(NaN)
  as.numeric(determinant(A, logarithm = TRUE)$modulus)
}
#
# The sparse LU uses threshold pivoting (a diagonal pivot is kept while it is
# at least a tenth of the largest candidate in its column), which lets the
# rows and columns be ordered alike by minimum degree on A + A' (here, with
# `order = FALSE`, the caller has already done so).  Network filters inside
# the stationary region are diagonally dominant, so the diagonal pivots are
# kept and the factors are about half as full as under partial pivoting.
.st_logdet_sparse <- function(A, order = TRUE) {
  if (!all(is.finite(A@x))) return(NaN)
  A@factors <- list()
  f <- tryCatch(suppressWarnings(
    Matrix::lu(A, order = order, tol = 0.1, errSing = FALSE)),
    error = function(e) NA)
  if (!methods::is(f, "sparseLU")) return(-Inf)
  sum(log(abs(Matrix::diag(f@U))))
}

# LU-based factorisation of a symmetric matrix that is not positive definite;
# a singular one has log-determinant -Inf and no solves.
.st_general_factor <- function(H) {
  ld <- if (methods::is(H, "Matrix")) .st_logdet_sparse(H) else .st_logdet_dense(H)
  if (!is.finite(ld)) return(list(logdet = ld, solve = NULL))
  list(logdet = ld, solve = function(B) as.matrix(Matrix::solve(H, B)))
}
