# Covariance matrices of the estimates: "observed" (the inverse of minus the
# numerical Hessian of the log-likelihood, R/fit.R), "expected" (the inverse
# of the analytic Fisher information under normality) and "robust" (the
# quasi-maximum-likelihood sandwich of Lee, 2004, valid for non-normal
# innovations).
#
# ---- the model as the information sees it --------------------------------
#
# Every variant is, on the panel the likelihood is written for (demeaned
# under fixed effects, as the engines fit it),
#
#   S y = X beta + u,   S = I - sum_k rho_k W_k,   u ~ N(0, sigma2 Omega),
#
# Omega = I (fixed effects, pooled), (A'A)^-1 with A = I - lambda M (network
# errors), I + phi Z Z' (random effects, Z the unit dummies) or
# phi Z Z' + (A'A)^-1.  With G_k = W_k S^-1, tau = (phi, lambda) and
# Omega_tau = dOmega/dtau, the log-likelihood
#   l = -n/2 ln(2 pi sigma2) - 1/2 ln|Omega| + ln|S| - u'Omega^-1 u / (2 sigma2)
# has the scores
#   d l/d beta    = X'Omega^-1 u / sigma2
#   d l/d rho_k   = (G_k X beta)'Omega^-1 u / sigma2 + u'G_k'Omega^-1 u / sigma2 - tr G_k
#   d l/d tau     = u'Omega^-1 Omega_tau Omega^-1 u / (2 sigma2) - tr(Omega^-1 Omega_tau) / 2
#   d l/d sigma2  = u'Omega^-1 u / (2 sigma2^2) - n / (2 sigma2)
# (W_k y = G_k X beta + G_k u).  Whiten with R, R'R = Omega^-1: e = R u has
# independent components of variance sigma2, and every score is a linear-
# quadratic form  a_j'e + e'B_j e - E[.]  with
#   beta_j:  a = R x_j / sigma2,              B = 0
#   rho_k:   a = R G_k X beta / sigma2,       B = R G_k R^-1 / sigma2
#   tau:     a = 0,                           B = R Omega_tau R' / (2 sigma2)
#   sigma2:  a = 0,                           B = I / (2 sigma2^2).
# For e ~ N(0, sigma2 I), Cov(a_i'e + e'B_i e, a_j'e + e'B_j e)
#   = sigma2 a_i'a_j + 2 sigma2^2 tr(B_i^s B_j^s),   B^s = (B + B')/2,
# and this is the expected information (the information equality).  Written
# out it is Lee's (2004) matrix for the lag model, with its panel forms:
#   I(rho_k, rho_l) = tr(G_k G_l) + tr(Omega^-1 G_l Omega G_k')
#                     + (G_k X beta)'Omega^-1 (G_l X beta) / sigma2
#   I(rho_k, beta)  = (G_k X beta)'Omega^-1 X / sigma2
#   I(rho_k, tau)   = tr(G_k Omega_tau Omega^-1)
#   I(rho_k, sigma2) = tr(G_k) / sigma2
#   I(tau, tau')    = tr(Omega^-1 Omega_tau Omega^-1 Omega_tau') / 2
#   I(tau, sigma2)  = tr(Omega^-1 Omega_tau) / (2 sigma2)
#   I(beta, beta)   = X'Omega^-1 X / sigma2,   I(sigma2, sigma2) = n / (2 sigma2^2),
# and zero between beta and tau or sigma2.  For the error network,
# R = A and R Omega_lambda R' = H + H' with H = M A^-1, which gives the
# familiar tr(H^2) + tr(H'H).
#
# ---- blocks ----------------------------------------------------------------
#
# The traces are never taken on n x n matrices when the structure allows
# smaller ones.  The panel splits into blocks: the stacked operators act on
# block b as the same m_b x m_b matrices on c_b columns of data, so that the
# traces are c_b times traces of m_b x m_b matrices and the data terms sums
# over the columns:
#   * N x N networks, the same in every period, no random effects: one block
#     of size N, the data an N x T matrix (units by periods), c = T ld_scale:
#     T in the direct approach (n = NT, the within-transformed X, as splm's
#     spml() computes it), T - 1 for the Lee-Yu transformation of unit
#     effects; under Lee-Yu with period effects the networks are the
#     recentred Q_N w Q_N, whose traces are those of the transformed
#     (N - 1)-dimensional networks, and I is Q_N;
#   * the same with random effects: Omega = kron(P_T, Omega_1) +
#     kron(Q_T, Omega_0), P_T = J_T / T, Q_T = I - P_T, Omega_1 =
#     T phi I + (a'a)^-1 and Omega_0 = (a'a)^-1 (a = I - lambda m, or I):
#     a block of the unit means (data sqrt(T) times the row means, c = 1)
#     and one of the deviations from them (c = T - 1);
#   * networks per period (or an unbalanced panel), no random effects: one
#     block per period, of the units present in it;
#   * anything else (n x n networks, random effects on per-period networks
#     or unbalanced panels): one dense block of size n.
# A block is dense up to getOption("sorvane.vcov_dense_max", 3000) rows: its
# G_k = w_k s^-1 comes from a dense inverse, so the traces are exact.  Larger
# blocks of models without random effects (and without the Lee-Yu
# recentring, whose networks are dense) keep their networks sparse: the
# products with G_k, A and their inverses come from sparse LU factors and
# the traces from Hutchinson's estimator (see sparse_block()); the sandwich
# is then refused (it needs the diagonals of G_k), and so are larger blocks
# of the other models.
#
# ---- robust ------------------------------------------------------------------
#
# For innovations that are independent with variance sigma2, third moment
# mu3 and fourth moment mu4 (not necessarily normal), the covariance of two
# linear-quadratic forms gains (Lee 2004, Econometrica 72, lemma A.12)
#   (mu4 - 3 sigma2^2) sum_r B_i[r,r] B_j[r,r]
#     + mu3 sum_r (a_i[r] B_j[r,r] + a_j[r] B_i[r,r]),
# while the expected Hessian is unchanged (it involves second moments only).
# The estimator is therefore  V = I^-1 (I + Delta) I^-1 = I^-1 + I^-1 Delta I^-1,
# I the expected information above and Delta the sum above, with mu3 and
# mu4 estimated from the whitened residuals.  The sums run over the
# innovations themselves: when the likelihood's errors are a linear map
# L eps of the innovations eps (demeaning), the diagonals are those of
# L'B L and the vectors L'a.  For the unit-demeaning Q_T this multiplies
# each diagonal by (T - 1)/T (and the third-moment term vanishes, the
# demeaned a summing to zero over each unit's periods); the moments are
# recovered from those of the demeaned residuals, E e^2 = sigma2 s2,
# E e^3 = mu3 s3, E e^4 = (mu4 - 3 sigma2^2) s4 + 3 sigma2^2 s2^2, with
# s_k = sum_s q_s^k over a row q of the demeaning matrix.
#
# The sandwich needs a likelihood whose Gaussian score variance is its
# information, that is errors that are the innovations up to an orthonormal
# map: pooled models, the Lee-Yu transformations, and, through them, the
# direct approach with unit effects and time-invariant networks (its rho,
# beta are exactly the Lee-Yu estimates and its sigma2 is (T - 1)/T times
# theirs: the sandwich is computed for the Lee-Yu likelihood and sigma2's
# row and column are scaled by (T - 1)/T).  Random effects (whose unit
# effects have moments of their own), the direct approach with period or
# two-way effects and with networks that change over time, and unbalanced
# fixed-effects panels are refused.

vcov_types <- c("observed", "expected", "robust")

vcov_phrase <- list(
  observed = "observed information (numerical Hessian of the log-likelihood)",
  expected = "expected (Fisher) information under normality",
  robust = "QML sandwich for non-normal innovations (Lee 2004)")

vcov_dense_max <- function() {
  v <- getOption("sorvane.vcov_dense_max", 3000L)
  if (!is.numeric(v) || length(v) != 1L || is.na(v) || v < 1) 3000L else v
}

# The kind of covariance recorded in a fit (older fits: observed).
fit_vcov_type <- function(fit) if (is.null(fit$vcov_type)) "observed" else fit$vcov_type

# The covariance matrix of all estimates c(theta, beta, sigma2) of the kind
# asked for: the fit's own when none is named (NA when it was fitted with
# se = FALSE) or when it is of that kind, else computed now.
fit_vcov <- function(fit, type = NULL) {
  if (is.null(type)) return(fit$vcov)
  type <- choose_arg(type, vcov_types, "vcov")
  if (identical(type, fit_vcov_type(fit)) && !is.null(fit$vcov) && !all(is.na(fit$vcov)))
    return(fit$vcov)
  if (is.null(fit$frame) || is.null(fit$engine))
    stop("the fit does not hold its model frame and engine; refit to get other standard errors",
         call. = FALSE)
  est <- c(fit$theta, fit$beta, sigma2 = fit$sigma2)
  V <- switch(type,
              observed = vcov_observed(fit$engine, fit$frame, fit$bounds, fit$theta,
                                       fit$beta, fit$sigma2)$vcov,
              expected = vcov_expected(fit$frame, fit$engine, fit$theta, fit$beta, fit$sigma2),
              robust = vcov_robust(fit$frame, fit$engine, fit$theta, fit$beta, fit$sigma2))
  dimnames(V) <- list(names(est), names(est))
  V
}

# The observed-information covariance: the Hessian of the full
# log-likelihood (the engine's, or numerical; R/fit.R) and its inverse.
vcov_observed <- function(engine, frame, bounds, theta, beta, sigma2, r = 2L) {
  sc <- hessian_scale(frame, bounds, unname(theta), unname(beta), sigma2)
  H <- pnam_hessian(engine, unname(theta), unname(beta), sigma2, scale = sc, r = r,
                    bounds = bounds)
  nm <- c(names(theta), names(beta), "sigma2")
  dimnames(H) <- list(nm, nm)
  c(pnam_vcov(H), list(hessian = H))
}

#' @noRd
vcov_expected <- function(frame, engine, theta, beta, sigma2) {
  why <- expected_refusal(frame)
  if (!is.null(why))
    stop("the expected information is not available for ", why, call. = FALSE)
  st <- info_structure(frame, theta)
  inf <- info_matrix(st, frame, theta, beta, sigma2)
  info_inverse(inf$info)
}

#' @noRd
vcov_robust <- function(frame, engine, theta, beta, sigma2, mu3 = NULL, mu4 = NULL) {
  why <- robust_refusal(frame)
  if (!is.null(why))
    stop("the robust (QML sandwich) covariance is not available for ", why, call. = FALSE)
  direct_unit <- identical(frame$effects, "fixed") && !isTRUE(frame$lee_yu)
  T <- frame$T
  # the direct approach with unit effects through its Lee-Yu twin
  s2 <- if (direct_unit) sigma2 * T / (T - 1) else sigma2
  st <- info_structure(frame, theta, lee_yu_weights = direct_unit)
  inf <- info_matrix(st, frame, theta, beta, s2, keep = TRUE)
  mom <- innovation_moments(st, engine$gls(unname(theta))$residuals)
  if (!is.null(mu3)) mom$mu3 <- mu3
  k4 <- if (is.null(mu4)) mom$kappa4 else mu4 - 3 * s2^2
  q <- ncol(inf$info)
  Delta <- matrix(0, q, q)
  for (b in seq_along(st$blocks)) {
    blk <- st$blocks[[b]]
    kb <- inf$kept[[b]]
    dB <- kb$diagB * blk$dfac                  # diagonals in the innovations
    rs <- kb$rowlin                            # a summed over each unit's periods
    Delta <- Delta + k4 * blk$ecols * crossprod(dB) +
      mom$mu3 * (crossprod(rs, dB) + crossprod(dB, rs))
  }
  Vi <- info_inverse(inf$info)
  V <- Vi + Vi %*% Delta %*% Vi
  V <- (V + t(V)) / 2
  if (direct_unit) {
    j <- q
    V[j, ] <- V[j, ] * (T - 1) / T
    V[, j] <- V[, j] * (T - 1) / T
  }
  attr(V, "moments") <- c(mu3 = mom$mu3, kappa4 = k4, sigma2 = s2)
  V
}

# Why the expected information is not available for this frame (NULL when
# it is).  With fixed effects concentrated out exactly (R/concentrate.R) the
# information of (theta, beta, sigma2) is that of the dummy-variable model
# with the dummies partialled out: the data terms are P⊥ A G_k (X beta + D c)
# and P⊥ A X on the untransformed panel.  The blocks above use A G_k (Q X)
# beta and A (Q X) instead, which is the same only where Q commutes with the
# networks and A D spans D: unit effects with networks that are the same in
# every period of a balanced panel.  Elsewhere (period or two-way effects,
# networks per period, unbalanced panels, n x n networks) the difference is
# of the order of the standard errors' own size on small panels.
expected_refusal <- function(frame) {
  if (!fe_direct(frame)) return(NULL)
  static <- all(frame_net_kinds(frame) == "static")
  balanced <- layout_of(frame)$balanced
  if (identical(frame$effects, "fixed") && static && balanced) return(NULL)
  what <- if (frame$effects != "fixed")
    paste(if (frame$effects == "time") "period" else "two-way", "fixed effects")
  else if (!balanced) "unit fixed effects on an unbalanced panel"
  else "unit fixed effects with networks that change over time or link periods"
  paste0(what, " concentrated out exactly (its analytic form covers unit effects with ",
         "networks that are the same in every period of a balanced panel); use ",
         "vcov = \"observed\"", if (frame$effects != "fixed" && static && balanced)
           " or lee_yu = TRUE")
}

# Why the sandwich is not available for this frame (NULL when it is).
robust_refusal <- function(frame) {
  eff <- frame$effects
  if (identical(eff, "random"))
    return(paste0("random effects: the unit effects' own third and fourth moments enter it; ",
                  "use vcov = \"expected\" or \"observed\", or a bootstrap (pnam_bootstrap())"))
  if (eff %in% c("fixed", "time", "twoways") && !layout_of(frame)$balanced)
    return("fixed effects on an unbalanced panel; use vcov = \"expected\" or \"observed\"")
  if (eff %in% c("time", "twoways") && !isTRUE(frame$lee_yu))
    return(paste0("the direct approach with ", if (eff == "time") "period" else "two-way",
                  " effects (its demeaned errors are not the innovations up to an ",
                  "orthonormal map); fit with lee_yu = TRUE"))
  if (eff == "fixed" && !isTRUE(frame$lee_yu) && !all(frame_net_kinds(frame) == "static"))
    return(paste0("the direct approach with unit effects and networks that change over ",
                  "time or link periods; use vcov = \"expected\" or \"observed\""))
  NULL
}

# The kinds (see net_kind()) of the lag and error networks of a frame, or
# of the networks `nets` among them.
frame_net_kinds <- function(frame, nets = c(frame$W, list(frame$M)))
  vapply(nets[!vapply(nets, is.null, NA)], net_kind, "", N = frame$N)

# Inverse of an information matrix, scaled to unit diagonal first (the
# parameters live on very different scales).
info_inverse <- function(info) {
  d <- sqrt(abs(diag(info)))
  d[!is.finite(d) | d == 0] <- 1
  Is <- info / outer(d, d)
  V <- tryCatch(solve(Is), error = function(e) NULL)
  if (is.null(V))
    stop("the information matrix is singular at the estimate (a parameter is not identified)",
         call. = FALSE)
  V <- V / outer(d, d)
  dimnames(V) <- dimnames(info)
  (V + t(V)) / 2
}

# ---- the block structure -------------------------------------------------------

# The blocks of the model at theta (see the comment at the top): for each,
# the dense G_k, the whitening R and its inverse, the whitened derivatives
# R Omega_tau R', the identity of its space, the trace weight c, the map D
# from a stacked vector to its m x c data, and for the sandwich the number
# of innovation columns and the factor of the diagonals.
info_structure <- function(frame, theta, lee_yu_weights = FALSE) {
  frame <- frame_validate(frame)
  layout <- frame$layout
  N <- frame$N
  T <- frame$T
  n <- length(frame$y)
  K <- length(frame$W)
  rho <- if (K) unname(theta[names(frame$W)]) else numeric(0)
  random <- identical(frame$effects, "random")
  errors <- !is.null(frame$M)
  phi <- if (random) unname(theta[["phi"]]) else 0
  lambda <- if (errors) unname(theta[["lambda"]]) else 0
  tau <- c(if (random) "phi", if (errors) "lambda")
  nets <- c(frame$W, if (errors) list(frame$M))
  kinds <- frame_net_kinds(frame, nets)
  periodic <- length(nets) && all(kinds == "periodic")
  static <- all(kinds == "static")          # (without networks too: the SLX model)
  lim <- vcov_dense_max()
  too_big <- function(m, what)
    stop(sprintf(paste0("the expected information needs dense %d x %d matrices (%s), more ",
                        "than the limit of %d (option sorvane.vcov_dense_max); use ",
                        "vcov = \"observed\""), m, m, what, lim), call. = FALSE)
  dense <- function(w) { w <- as.matrix(w); storage.mode(w) <- "double"; dimnames(w) <- NULL; w }
  recentre <- function(w) if (isTRUE(frame$recentre)) net_recentred(w) else w
  # the filters of one block of m rows from its networks
  filters <- function(ws, ms, m) {
    g <- list()
    if (length(ws)) {
      Si <- solve(net_filter(ws, rho, m))
      g <- lapply(ws, function(w) w %*% Si)
    }
    a <- ai <- NULL
    if (!is.null(ms)) {
      a <- net_filter(list(ms), lambda, m)
      ai <- solve(a)
    }
    list(m = m, g = g, a = a, ai = ai, ms = ms)
  }
  # whitening and whitened derivatives, from Omega (NULL: identity) and its
  # derivatives
  whiten <- function(Om, dOm) {
    if (is.null(Om)) return(list(R = NULL, Ri = NULL, dOw = dOm))
    R <- chol(solve(Om))
    list(R = R, Ri = backsolve(R, diag(nrow(R))),
         dOw = lapply(dOm, function(d) R %*% d %*% t(R)))
  }
  block <- function(f, wh, c, D, Ib = NULL, ecols = 1, dfac = 1)
    c(f, wh, list(c = c, D = D, Ib = Ib, ecols = ecols, dfac = dfac))
  # error-network pieces of a block: Omega = (a'a)^-1, R = a, R Omega_l R' = H + H'
  error_white <- function(f) {
    H <- f$ms %*% f$ai
    list(R = f$a, Ri = f$ai, dOw = list(lambda = H + t(H)))
  }
  dOmega_lambda <- function(f) {                 # d (a'a)^-1 / d lambda
    H <- f$ai %*% f$ms
    B <- f$ai %*% t(f$ai)
    H %*% B + B %*% t(H)
  }
  blocks <- list()
  # a block beyond the dense limit: its traces by Hutchinson's estimator on
  # sparse factorisations (fixed effects and pooled models, no recentring)
  big_block <- function(ws, ms, c, D, ecols, dfac, m, what) {
    if (random || isTRUE(frame$recentre)) too_big(m, what)
    sparse_block(lapply(ws, .st_as_sparse), if (!is.null(ms)) .st_as_sparse(ms), rho, lambda,
                 c = c, D = D, ecols = ecols, dfac = dfac, m = m)
  }
  if (static && N > lim) {
    ld <- if (lee_yu_weights) (T - 1) / T else frame$ld_scale
    unit_demeaned <- frame$effects %in% c("fixed", "twoways") &&
      (isTRUE(frame$lee_yu) || lee_yu_weights)
    blocks[[1L]] <- big_block(unname(frame$W), frame$M, c = T * ld,
                              D = function(v) matrix(v, N, T), ecols = T,
                              dfac = if (unit_demeaned) (T - 1) / T else 1, m = N,
                              what = "N x N")
  } else if (static) {
    ws <- lapply(frame$W, function(w) recentre(dense(w)))
    ms <- if (errors) recentre(dense(frame$M))
    f <- filters(unname(ws), ms, N)
    Ib <- if (isTRUE(frame$recentre)) diag(N) - 1 / N else NULL
    unit_demeaned <- (identical(frame$effects, "fixed") || identical(frame$effects, "twoways")) &&
      (isTRUE(frame$lee_yu) || lee_yu_weights)
    ld <- if (lee_yu_weights) (T - 1) / T else frame$ld_scale
    ew <- if (errors) error_white(f)
    if (!random) {
      wh <- if (errors) ew else list(R = NULL, Ri = NULL, dOw = list())
      blocks[[1L]] <- block(f, wh, c = T * ld, D = function(v) matrix(v, N, T), Ib = Ib,
                            ecols = T, dfac = if (unit_demeaned) (T - 1) / T else 1)
    } else {
      B0 <- if (errors) f$ai %*% t(f$ai) else diag(N)
      dl <- if (errors) dOmega_lambda(f)
      O1 <- T * phi * diag(N) + B0
      d1 <- c(list(phi = T * diag(N)), if (errors) list(lambda = dl))
      d0 <- c(list(phi = matrix(0, N, N)), if (errors) list(lambda = dl))
      blocks[[1L]] <- block(f, whiten(O1, d1), c = 1,
                            D = function(v) matrix(rowMeans(matrix(v, N, T)) * sqrt(T), N, 1L))
      wh0 <- if (errors) c(ew[c("R", "Ri")], list(dOw = list(
        phi = matrix(0, N, N), lambda = ew$dOw$lambda)))
             else list(R = NULL, Ri = NULL, dOw = d0)
      blocks[[2L]] <- block(f, wh0, c = T - 1, D = function(v) {
        V <- matrix(v, N, T); V - rowMeans(V) })
    }
  } else if (periodic && !random) {
    for (t in seq_len(T)) {
      rows <- layout$rows[[t]]
      if (!length(rows)) next
      Dt <- local({ r <- rows; function(v) matrix(v[r], ncol = 1L) })
      if (length(rows) > lim) {
        blocks[[length(blocks) + 1L]] <- big_block(
          unname(lapply(frame$W, net_block, t = t)), if (errors) net_block(frame$M, t), c = 1,
          D = Dt, ecols = 1, dfac = 1, m = length(rows), what = sprintf("period %d", t))
        next
      }
      ws <- lapply(frame$W, function(w) dense(net_block(w, t)))
      ms <- if (errors) dense(net_block(frame$M, t))
      f <- filters(unname(ws), ms, length(rows))
      wh <- if (errors) error_white(f) else list(R = NULL, Ri = NULL, dOw = list())
      blocks[[length(blocks) + 1L]] <- block(f, wh, c = 1, D = Dt)
    }
  } else {
    if (n > lim) too_big(n, "n x n, the stacked panel")
    ws <- lapply(frame$W, function(w) dense(net_stacked(w, N, T, dense = TRUE)))
    ms <- if (errors) dense(net_stacked(frame$M, N, T, dense = TRUE))
    f <- filters(unname(ws), ms, n)
    if (!random) {
      wh <- if (errors) error_white(f) else list(R = NULL, Ri = NULL, dOw = list())
    } else {
      ru <- layout$row_unit
      ZZ <- outer(ru, ru, "==") + 0
      B0 <- if (errors) f$ai %*% t(f$ai) else diag(n)
      wh <- whiten(phi * ZZ + B0, c(list(phi = ZZ), if (errors) list(lambda = dOmega_lambda(f))))
    }
    blocks[[1L]] <- block(f, wh, c = 1, D = function(v) matrix(v, ncol = 1L))
  }
  list(blocks = blocks, K = K, tau = tau, random = random,
       n_obs = frame$n_obs,
       lee_yu_weights = lee_yu_weights)
}

# The expected information (see the top of the file) from the blocks, in
# the order c(rho, phi, lambda, beta, sigma2).  With keep = TRUE each block
# also returns, per parameter, the diagonal of B and the rows sums of the
# data columns of a, for the sandwich.
info_matrix <- function(st, frame, theta, beta, sigma2, keep = FALSE) {
  X <- frame$X
  p <- ncol(X)
  K <- st$K
  ntau <- length(st$tau)
  pn <- c(frame_params(frame), colnames(X), "sigma2")
  q <- length(pn)
  xb <- if (p) drop(X %*% beta) else numeric(length(frame$y))
  info <- matrix(0, q, q, dimnames = list(pn, pn))
  kept <- vector("list", length(st$blocks))
  white <- function(R, Z) if (is.null(R)) Z else R %*% Z
  for (b in seq_along(st$blocks)) {
    blk <- st$blocks[[b]]
    m <- blk$m
    XB <- blk$D(xb)
    if (isTRUE(blk$sparse)) {
      if (keep)
        stop(sprintf(paste0("the robust covariance needs the diagonals of G_k = W_k S^-1, ",
                            "which are not estimated for blocks of more than %d units ",
                            "(option sorvane.vcov_dense_max); use vcov = \"expected\""),
                     vcov_dense_max()), call. = FALSE)
      info <- info + sparse_block_info(blk, XB, X, K, ntau, pn, sigma2)
      next
    }
    # the vectors a: one m x c matrix per parameter (NULL for zero)
    lin <- vector("list", q)
    for (k in seq_len(K)) lin[[k]] <- white(blk$R, blk$g[[k]] %*% XB) / sigma2
    for (j in seq_len(p)) lin[[K + ntau + j]] <- white(blk$R, blk$D(X[, j])) / sigma2
    # the matrices B, symmetrised
    Bs <- vector("list", q)
    for (k in seq_len(K)) {
      Bk <- if (is.null(blk$R)) blk$g[[k]] else blk$R %*% blk$g[[k]] %*% blk$Ri
      Bs[[k]] <- (Bk + t(Bk)) / (2 * sigma2)
    }
    for (j in seq_len(ntau)) Bs[[K + j]] <- blk$dOw[[st$tau[j]]] / (2 * sigma2)
    Bs[[q]] <- (if (is.null(blk$Ib)) diag(m) else blk$Ib) / (2 * sigma2^2)
    for (i in seq_len(q)) for (j in seq_len(i)) {
      v <- 0
      if (!is.null(lin[[i]]) && !is.null(lin[[j]])) v <- v + sigma2 * sum(lin[[i]] * lin[[j]])
      if (!is.null(Bs[[i]]) && !is.null(Bs[[j]])) v <- v + 2 * sigma2^2 * blk$c * sum(Bs[[i]] * Bs[[j]])
      info[i, j] <- info[i, j] + v
      if (i != j) info[j, i] <- info[j, i] + v
    }
    if (keep) {
      kept[[b]] <- list(
        diagB = vapply(Bs, function(B) if (is.null(B)) numeric(m) else diag(B), numeric(m)),
        rowlin = vapply(lin, function(a) if (is.null(a)) numeric(m) else rowSums(a), numeric(m)))
      if (m == 1L) kept[[b]] <- lapply(kept[[b]], function(x) matrix(x, 1L))
    }
  }
  # sigma2: the observations the likelihood counts (the recentred blocks'
  # identity already has the rank of the transformed panel)
  list(info = info, kept = kept)
}

# Moments of the innovations from the whitened residuals of every block:
# sigma2, mu3 and kappa4 = mu4 - 3 sigma2^2, undoing the demeaning (see the
# top of the file).
innovation_moments <- function(st, resid) {
  e <- unlist(lapply(st$blocks, function(blk) {
    E <- blk$D(resid)
    as.numeric(if (is.null(blk$R)) E else blk$R %*% E)
  }))
  blk <- st$blocks[[1L]]
  T <- blk$ecols
  sums <- function(len) {                       # a row of I - J/len
    if (len <= 1) return(c(1, 1, 1))
    qd <- 1 - 1 / len; qo <- -1 / len
    c(qd^2 + (len - 1) * qo^2, qd^3 + (len - 1) * qo^3, qd^4 + (len - 1) * qo^4)
  }
  s <- c(1, 1, 1)
  if (blk$dfac != 1) s <- s * sums(T)                    # unit demeaning
  if (!is.null(blk$Ib)) s <- s * sums(nrow(blk$Ib))      # recentring across units
  m2 <- mean(e^2); m3 <- mean(e^3); m4 <- mean(e^4)
  sigma2 <- m2 / s[1L]
  list(sigma2 = sigma2,
       mu3 = if (abs(s[2L]) > 1e-8) m3 / s[2L] else 0,
       kappa4 = (m4 - 3 * sigma2^2 * s[1L]^2) / s[3L])
}

# ---- R-squared -------------------------------------------------------------

# R-squared as panel packages print it: under fixed effects the within
# R-squared 1 - RSS / TSS of the demeaned response (RSS of the residuals
# S y - X beta of the demeaned panel, TSS its sum of squares); for pooled
# and random-effects fits the squared correlation of the response and the
# fitted values y - (S y - X beta) = sum_k rho_k W_k y + X beta.
pnam_r_squared <- function(fit) {
  fr <- fit$frame
  if (is.null(fr) || is.null(fit$residuals)) return(NULL)
  res <- fit$residuals[!is.na(fit$residuals)]
  if (fit$effects %in% c("fixed", "time", "twoways")) {
    tss <- sum(fr$y^2)
    val <- if (tss > 0) 1 - sum(res^2) / tss else NA_real_
    def <- "within: 1 - RSS/TSS of the demeaned response"
  } else {
    fv <- fit$fitted.values[!is.na(fit$fitted.values)]
    yy <- fv + res
    val <- if (stats::sd(yy) > 0 && stats::sd(fv) > 0) stats::cor(yy, fv)^2 else NA_real_
    def <- "squared correlation of observed and fitted values"
  }
  structure(c(value = val), definition = def)
}

# ---- standard errors of the fixed effects ------------------------------------

# The effects of effects.pnam() are deviations mu_i = c_i - a of the levels
# c_i = mean over unit i's rows of r = y - sum_k rho_k W_k y - x' beta (raw
# panel) from their mean a (the intercept); period effects likewise.  With
# r = c_i (+ tau_t) + u, u the model's errors, the estimation error is
#   mu_i^ - mu_i = (ubar_i - ubar) - (d_i - dbar)'(psi^ - psi),
# d_i the unit means of (W_k y, x) and psi = (rho, beta): its variance is the
# variance of the mean errors, sigma2 (1 - 2/N)/T_i + sigma2 sum_j (1/T_j) / N^2
# (sigma2 (1/T - 1/(NT)) when balanced; with a time-invariant error network
# sigma2/T diag(Q_N (a'a)^-1 Q_N)), plus the delta-method part
# (d_i - dbar)' V (d_i - dbar) with V the fit's covariance of (rho, beta).
# The two are uncorrelated to first order (the demeaned errors that drive
# psi^ are orthogonal to the unit means).  sigma2 is the innovation variance
# (the direct approach's sigma2 rescaled by n / (n - number of effects)).
# The levels c_i = a + mu_i have the variance sigma2/T_i (sigma2/T
# diag((a'a)^-1) with an error network) plus d_i' V d_i: splm's formula
# for its unit effects, with the network coefficients' part added.
# Returns NULL (no standard errors) where this is not available: two-way
# effects on an unbalanced panel, error networks that change over time.
effects_se <- function(object) {
  fr <- object$frame
  N <- fr$N
  T <- fr$T
  eff <- object$effects
  layout <- layout_of(fr)
  balanced <- layout$balanced
  errors <- !is.null(fr$M)
  if ((!balanced && eff == "twoways") ||
      (errors && frame_net_kinds(fr, list(fr$M)) != "static"))
    return(NULL)
  V <- tryCatch(fit_vcov(object), error = function(e) NULL)
  if (is.null(V)) return(NULL)
  y <- fr$y_raw
  n <- length(y)
  Dm <- cbind(net_apply_all(fr$W, y, N, T, layout), fr$X_raw)
  colnames(Dm) <- c(names(fr$W), colnames(fr$X_raw))
  Vd <- V[colnames(Dm), colnames(Dm), drop = FALSE]
  if (anyNA(Vd)) return(NULL)
  absorbed <- switch(eff, fixed = N, time = T, twoways = N + T - 1)
  s2 <- if (isTRUE(object$lee_yu)) object$sigma2 else object$sigma2 * object$nobs / (n - absorbed)
  ru <- layout$row_unit
  rp <- layout$row_period
  a <- if (errors) net_filter(list(as.matrix(fr$M)), object$theta[["lambda"]], N)
  C <- if (errors) { ai <- solve(a); ai %*% t(ai) }
  dbar_of <- function(G) colMeans(G)
  prop <- function(G, dbar) {
    Dd <- sweep(G, 2L, dbar)
    rowSums((Dd %*% Vd) * Dd)
  }
  group <- function(g, ng) {
    cnt <- tabulate(g, ng)
    G <- rowsum(Dm, g, reorder = TRUE) / cnt
    list(cnt = cnt, G = G)
  }
  out <- list(intercept = NULL, unit = NULL, period = NULL)
  gu <- group(ru, N)
  gp <- group(rp, T)
  # period effects under an error network are GLS fits on a1 = a 1 in each
  # period, c_t = a1'(a r)_t / a1'a1: the innovation part of their variance
  # is sigma2 / a1'a1 and the delta-method rows are the a'a1-weighted sums
  # of the period's rows of (W y, x) (the plain means, and sigma2 1'C1 / N^2,
  # only when a'a1 is constant, a doubly stochastic M)
  if (errors && eff != "fixed") {
    a1 <- rowSums(a)
    aa <- sum(a1^2)
    wgt <- drop(crossprod(a, a1)) / aa
    gp$G <- rowsum(Dm * wgt[ru], rp, reorder = TRUE)
  }
  main <- if (eff == "time") gp else gu
  dbar <- dbar_of(main$G)
  ng <- length(main$cnt)
  # the intercept a = mean of the levels of the effects of the main kind
  ve_int <- if (is.null(C)) s2 * sum(1 / main$cnt) / ng^2
            else if (eff == "time") s2 / (T * aa) else s2 * sum(C) / (N^2 * T)
  out$intercept <- sqrt(ve_int + drop(dbar %*% Vd %*% dbar))
  if (eff != "time") {
    ve <- if (is.null(C)) s2 * ((1 - 2 / N) / gu$cnt + sum(1 / gu$cnt) / N^2)
          else { Q <- diag(N) - 1 / N; s2 / T * diag(Q %*% C %*% Q) }
    out$unit <- stats::setNames(sqrt(ve + prop(gu$G, dbar_of(gu$G))), fr$units)
    vl <- if (is.null(C)) s2 / gu$cnt else s2 / T * diag(C)
    out$unit_level <- stats::setNames(sqrt(vl + prop(gu$G, numeric(ncol(Dm)))), fr$units)
  }
  if (eff != "fixed") {
    ve <- if (is.null(C)) s2 * ((1 - 2 / T) / gp$cnt + sum(1 / gp$cnt) / T^2)
          else rep(s2 / aa * (1 - 1 / T), T)
    out$period <- stats::setNames(sqrt(ve + prop(gp$G, dbar_of(gp$G))), fr$periods)
    vl <- if (is.null(C)) s2 / gp$cnt else rep(s2 / aa, T)
    out$period_level <- stats::setNames(sqrt(vl + prop(gp$G, numeric(ncol(Dm)))), fr$periods)
  }
  out
}

# ---- blocks beyond the dense limit ------------------------------------------

# A block of sparse networks (no random effects): products with G_k, A and
# their inverses by sparse LU solves (Matrix::solve), and the traces of the
# information by Hutchinson's estimator,
#   tr(B_i B_j) ~ mean over probes z of (B_i' z)'(B_j z),
#   tr(B_i' B_j) ~ mean of (B_i z)'(B_j z),   tr(B_i) ~ mean of z'B_i z,
# with `probes` Rademacher vectors drawn from a locally seeded generator
# (option sorvane.vcov_probes, default 200).  The data terms are exact.
sparse_block <- function(ws, ms, rho, lambda, c, D, ecols, dfac,
                         m = if (length(ws)) nrow(ws[[1L]]) else nrow(ms)) {
  if (length(ws)) {
    Sf <- .st_as_sparse(net_filter(ws, rho, m))
    Stf <- Matrix::t(Sf)
  }
  sol <- function(f, Z) as.matrix(Matrix::solve(f, Z))   # sparse LU of f
  g <- function(k, Z) as.matrix(ws[[k]] %*% sol(Sf, Z))
  gt <- function(k, Z) sol(Stf, as.matrix(Matrix::crossprod(ws[[k]], Z)))
  a <- at <- ai <- ait <- function(Z) Z
  if (!is.null(ms)) {
    A <- .st_as_sparse(net_filter(list(ms), lambda, m))
    Af <- A
    Atf <- Matrix::t(A)
    a <- function(Z) as.matrix(A %*% Z)
    at <- function(Z) as.matrix(Matrix::crossprod(A, Z))
    ai <- function(Z) sol(Af, Z)
    ait <- function(Z) sol(Atf, Z)
  }
  list(sparse = TRUE, m = m, K = length(ws), errors = !is.null(ms),
       g = g, gt = gt, a = a, at = at, ai = ai, ait = ait, ms = ms,
       c = c, D = D, ecols = ecols, dfac = dfac)
}

sparse_block_info <- function(blk, XB, X, K, ntau, pn, sigma2) {
  q <- length(pn)
  p <- ncol(X)
  m <- blk$m
  P <- getOption("sorvane.vcov_probes", 200L)
  Z <- .ld_probes(m, P, 20261L)
  # B_i z and B_i' z for the network coefficients, lambda (H = M A^-1, whose
  # symmetric part is the whitened derivative) and sigma2
  BZ <- BtZ <- vector("list", q)
  for (k in seq_len(K)) {
    BZ[[k]] <- blk$a(blk$g(k, blk$ai(Z))) / sigma2
    BtZ[[k]] <- blk$ait(blk$gt(k, blk$at(Z))) / sigma2
  }
  if (blk$errors) {
    j <- K + ntau                                 # lambda is the last of tau
    BZ[[j]] <- as.matrix(blk$ms %*% blk$ai(Z)) / sigma2
    BtZ[[j]] <- blk$ait(as.matrix(Matrix::crossprod(blk$ms, Z))) / sigma2
  }
  lin <- vector("list", q)
  for (k in seq_len(K)) lin[[k]] <- blk$a(blk$g(k, XB)) / sigma2
  for (j in seq_len(p)) lin[[K + ntau + j]] <- blk$a(blk$D(X[, j])) / sigma2
  info <- matrix(0, q, q)
  for (i in seq_len(q)) for (j in seq_len(i)) {
    v <- 0
    if (!is.null(lin[[i]]) && !is.null(lin[[j]])) v <- sigma2 * sum(lin[[i]] * lin[[j]])
    tr <- NULL
    if (i == q && j == q) tr <- m / (4 * sigma2^4)
    else if (i == q && !is.null(BZ[[j]])) tr <- mean(colSums(Z * BZ[[j]])) / (2 * sigma2^2)
    else if (!is.null(BZ[[i]]) && !is.null(BZ[[j]]))
      tr <- (mean(colSums(BtZ[[i]] * BZ[[j]])) + mean(colSums(BZ[[i]] * BZ[[j]]))) / 2
    if (!is.null(tr)) v <- v + 2 * sigma2^2 * blk$c * tr
    info[i, j] <- info[i, j] + v
    if (i != j) info[j, i] <- info[j, i] + v
  }
  info
}
