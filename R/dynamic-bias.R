# Bias corrections of dynamic fits with fixed effects.
#
# The model of the rows t = 1..T that have a previous period (T here is the
# number of those periods, the frame's T) on a balanced panel of N units
# with networks that are the same in every period is
#
#   S Y_t = tau Y_{t-1} + sum_k eta_k W_k Y_{t-1} + X_t beta + c + a_t 1 + R^-1 V_t,
#
# S = I - sum_k rho_k W_k, R = I - lambda M (R = I without an error
# network), c the unit effects, a_t the period effects, V_t iid (0, sigma2 I).
# The Durbin terms W_k X_t are columns of X_t: exogenous regressors like the
# others.  Its reduced form is Y_t = A Y_{t-1} + S^-1 (X_t beta + c + a_t 1 +
# R^-1 V_t), A = S^-1 B, B = tau I + sum_k eta_k W_k, so that, for a stable
# panel, the innovation V_t enters Y_s (s >= t) as A^(s-t) S^-1 R^-1 V_t.
#
# The direct approach maximises (R/concentrate.R)
#
#   ln L = -(NT/2) ln(2 pi sigma2) + T ln|S| + T ln|R| - |e|^2 / (2 sigma2),
#
# e the residual R(S Y - Z delta) with the effects at their ML values,
# Z_t = [Y_{t-1}, W_k Y_{t-1}, X_t], delta = (tau, eta, beta).  At the true
# parameters e_t = P (V_t - Vbar) with P = I - 1 1'/N under period effects
# (P = I without them; no error network then) and Vbar = sum_t V_t / T
# under unit effects (Vbar = 0 without them).  Write u = 1 with unit
# effects (else 0), p = 1 with period effects (else 0).  The scores are
#
#   d/d delta    = (1/sigma2) sum_t Z~_t' e_t,  Z~ the transformed regressors,
#   d/d rho_k    = -T tr(G_k) + (1/sigma2) sum_t (R W_k Y~_t)' e_t,  G_k = W_k S^-1,
#   d/d lambda   = -T tr(H) + (1/sigma2) sum_t (M u~_t)' e_t,  H = M R^-1,
#   d/d sigma2   = -NT / (2 sigma2) + |e|^2 / (2 sigma2^2),
#
# and their expectations are not zero.  With Psi = sum_h A^h S^-1 =
# (I - A)^-1 S^-1 = (S - B)^-1 = ((1 - tau) I - sum_k (rho_k + eta_k) W_k)^-1
# and, for an N x N matrix F, tr_P(F) = tr(P F) = tr(F) - p 1'F 1 / N:
#
#  * tau: sum_t Z~_t' e_t = sum_t Y_{t-1}' P V_t - T Ybar_{-1}' P Vbar; the
#    first sum has mean zero (Y_{t-1} is predetermined), the second
#    collects E[Y_{s-1}' P V_t] = sigma2 tr(P A^(s-1-t) S^-1) over s > t,
#    whose sum over t is sigma2 T tr_P(Psi) + O(1):
#      E d/d tau = -u tr_P(Psi) + O(1/T);
#  * eta_k, likewise with W_k Y_{s-1}:  E d/d eta_k = -u tr_P(W_k Psi);
#  * beta (and the Durbin terms): exogenous, E = 0;
#  * rho_k: the terms of the same period give T tr(P G_k) against
#    -T tr(G_k), leaving -p T 1'G_k 1 / N, and those of the unit means
#    -u tr_P(W_k Psi) as for eta_k:
#      E d/d rho_k = -u tr_P(W_k Psi) - p T 1'G_k 1 / N;
#  * lambda (unit effects only): E |sum_t (M u~_t)' e_t| = sigma2 (T - 1) tr(H),
#      E d/d lambda = -tr(H);
#    with an error network the traces of the other rows are those above
#    (tr(R F R^-1) = tr(F));
#  * sigma2: E |e|^2 = sigma2 (N - p)(T - u), so
#      E d/d sigma2 = -(u N + p T - u p) / (2 sigma2).
#
# With s the vector of minus these expectations (all of order N, zero for
# beta), theta_hat - theta0 = (-H)^-1 score + ... has the mean -V s, V =
# (-H)^-1 the inverse of the information of ln L (the fit's covariance).
# The corrected estimate is
#
#   theta_c = theta_hat + V s,
#
# which, with Sigma = -H / (NT) and s = N a, is theta_hat + Sigma^-1 a / T:
#  * unit effects (u = 1, p = 0): a = (1/N)(tr Psi, tr W_k Psi (eta_k and
#    rho_k alike), 0, tr H, N / (2 sigma2)), the correction of Yu, de Jong
#    and Lee (2008, J. Econometrics 146), whose a_lambda,
#    (1/N)(gamma tr(G Psi) + rho tr(G W Psi) + tr G) for one network, equals
#    (1/N) tr(W Psi) since W Psi = G + G B Psi;
#  * two-way effects (u = p = 1): the traces over the N - 1 dimensional
#    complement of 1 (Lee and Yu, 2010, Econometric Theory 26: period
#    effects removed by the orthonormal transformation across units, then
#    the same correction with N - 1), and the O(1/N) terms of the direct
#    approach, T 1'G_k 1 / N for rho_k and T / (2 sigma2) for sigma2 (for a
#    row-normalised network 1'G_k 1 / N = 1 / (1 - sum_k rho_k), their
#    b_theta / N);
#  * period effects only (u = 0, p = 1): only the O(1/N) terms; applied
#    when asked, not by default.
# After the correction sigma2 estimates the innovation variance (the
# uncorrected direct-approach sigma2 estimates (N - p)(T - u) / (NT) of it).
# The expansion needs a stable panel (the spectral radius of A below 1, so
# that Psi is the sum of the series), networks that are the same in every
# period of a balanced panel (A constant in time), and, with an error
# network, unit effects only: with period effects the projection off
# A_t 1 depends on lambda, and that case is not derived here.  An unstable
# QML estimate is not corrected; a corrected estimate that is not stable
# (by sampling error near the boundary, or a correction too large for a
# short panel) is reported with a warning.
#
# Traces: dense inverses for N up to the option sorvane.vcov_dense_max
# (3000), as the expected information; beyond, tr(Psi), tr(W_k Psi) and
# tr(H) by Hutchinson's estimator with sorvane.vcov_probes (200) Rademacher
# probes from a fixed seed (one sparse solve with the probes as right-hand
# sides), and the quadratic forms 1'F 1 exactly.  The spread of the
# per-probe scores gives the Monte Carlo covariance of s and so of the
# correction V s, reported beside its size.

# The correction a fit of `frame` gets, decided before the fit from the
# argument (NULL: where the theory gives one; TRUE; FALSE): NULL for a
# static fit, else list(apply, asked, why) with `why` the reason for not
# applying it.  An explicit TRUE that cannot be honoured is refused here.
dynamic_bias_plan <- function(frame, bias_correction) {
  mode <- if (is.null(frame$dynamic)) "none" else frame$dynamic$mode
  if (mode == "none") {
    if (isTRUE(bias_correction))
      stop(paste0("'bias_correction = TRUE' applies to dynamic fits (dynamic = TRUE or ",
                  "\"time\"): a static fit has no lagged response whose bias it could correct"),
           call. = FALSE)
    return(NULL)
  }
  if (isFALSE(bias_correction))
    return(list(apply = FALSE, asked = FALSE, why = "bias_correction = FALSE"))
  why <- dynamic_bias_refusal(frame)
  if (!is.null(why)) {
    if (isTRUE(bias_correction))
      stop("'bias_correction = TRUE' is not available for ", why,
           "; use bias_correction = FALSE (the uncorrected QML estimate)", call. = FALSE)
    return(list(apply = FALSE, asked = NULL, why = why))
  }
  if (is.null(bias_correction) && identical(frame$effects, "time"))
    return(list(apply = FALSE, asked = NULL,
                why = paste0("period effects only (bias_correction = TRUE applies the ",
                             "O(1/N) correction of the direct approach)")))
  list(apply = TRUE, asked = bias_correction, why = NULL)
}

# Why the correction does not apply to a dynamic frame (NULL when it does).
dynamic_bias_refusal <- function(frame) {
  eff <- frame$effects
  if (!(eff %in% c("fixed", "twoways", "time")))
    return(paste0(if (eff == "pooled") "pooled" else eff, " dynamic fits: without fixed ",
                  "effects the QML estimate conditional on the first period has no ",
                  "incidental-parameter bias of order 1/T or 1/N to correct"))
  nets <- c(frame$W, list(frame$M))
  nets <- nets[!vapply(nets, is.null, NA)]
  if (!layout_of(frame)$balanced ||
      any(vapply(nets, net_kind, "", N = frame$N) != "static"))
    return(paste0("networks that change over time or an unbalanced panel: the correction ",
                  "(Yu, de Jong and Lee, 2008; Lee and Yu, 2010) is derived for networks ",
                  "that are the same in every period of a balanced panel"))
  if (!is.null(frame$M) && eff != "fixed")
    return(paste0("an error network with ", if (eff == "time") "period" else "two-way",
                  " effects: the correction is derived for network errors with unit ",
                  "effects only (with period effects the projection off (I - lambda M) 1 ",
                  "depends on lambda)"))
  NULL
}

# Applies the plan to a fitted dynamic model: the corrected estimates,
# standard errors at them, residuals and fitted values, the uncorrected
# estimates in fit$uncorrected and the record in fit$dynamic$bias.
dynamic_bias_correct <- function(fit, plan, se = TRUE, vcov = "observed", control = list()) {
  if (is.null(plan)) return(fit)
  fit$dynamic$bias_correction <- FALSE
  keep <- function(why, warn = FALSE) {
    if (warn) warning("pnam: the bias correction is not applied: ", why, call. = FALSE)
    fit$dynamic$bias <- list(corrected = FALSE, why = why)
    fit
  }
  if (!plan$apply) return(keep(plan$why))
  asked <- isTRUE(plan$asked)
  st <- dynamic_stability(fit)
  if (identical(st$stable, FALSE))
    return(keep(sprintf(paste0("the QML estimate is not stable (spectral radius %.4g): ",
                               "the bias expansion needs a stable panel"), st$radius), asked))
  fr <- fit$frame
  theta <- fit$theta
  beta <- fit$beta
  est <- c(theta, beta, sigma2 = fit$sigma2)
  r <- if (is.null(control$hessian_r)) 2L else control$hessian_r
  # the inverse information at the estimate: the fit's own, else the
  # observed one now
  V <- fit$vcov
  if (!(fit$vcov_type %in% c("observed", "expected")) || anyNA(V)) {
    V <- tryCatch(vcov_observed(fit$engine, fr, fit$bounds, theta, beta, fit$sigma2, r)$vcov,
                  error = function(e) e)
    if (inherits(V, "error"))
      return(keep(paste("the information matrix could not be computed:",
                        conditionMessage(V)), TRUE))
  }
  sc <- tryCatch(dynamic_bias_score(fr, est, fit$dynamic$mode), error = function(e) e)
  if (inherits(sc, "error"))
    return(keep(paste("its traces could not be computed:", conditionMessage(sc)), TRUE))
  V <- V[names(est), names(est)]
  shift <- drop(V %*% sc$score)
  names(shift) <- names(est)
  new <- est + shift
  tc <- new[names(theta)]
  bc <- new[names(beta)]
  s2 <- new[["sigma2"]]
  ll <- if (s2 > 0) fit$engine$loglik(unname(tc), unname(bc), s2) else NaN
  if (!is.finite(ll))
    return(keep(paste0("the corrected estimate lies outside the parameter space (the ",
                       "network filter is singular there, or sigma2 <= 0)"), TRUE))
  # the corrected estimate of a stable panel may be unstable (by sampling
  # error near the boundary, or with a correction too large for a short
  # panel): it is reported, with the QML estimate's radius beside it
  probe <- fit
  probe$coefficients <- c(tc, bc)
  stc <- dynamic_stability(probe)
  if (identical(stc$stable, FALSE))
    warning(sprintf(paste0("pnam: the bias-corrected estimate is not stable (spectral radius ",
                           "%.4g; %.4g for the QML estimate, T = %d periods with a lag): ",
                           "bias_correction = FALSE keeps the QML estimate"),
                    stc$radius, st$radius, fr$T), call. = FALSE)
  # residuals at the corrected estimate: affine in beta at fixed theta,
  # v(beta) = v(beta_gls) + X~ (beta_gls - beta), X~ the transformed regressors
  g <- fit$engine$gls(unname(tc))
  v <- g$residuals + drop(fr$X %*% (g$beta[colnames(fr$X)] - bc[colnames(fr$X)]))
  Vc <- matrix(NA_real_, length(est), length(est), dimnames = list(names(est), names(est)))
  H <- NULL
  hok <- NA
  if (se) {
    out <- tryCatch(switch(vcov,
      observed = vcov_observed(fit$engine, fr, fit$bounds, tc, bc, s2, r),
      expected = list(vcov = vcov_expected(fr, fit$engine, tc, bc, s2)),
      robust = list(vcov = robust_corrected(fr, fit$engine, tc, bc, s2))),
      error = function(e) {
        warning(sprintf("pnam: no %s standard errors at the bias-corrected estimate: %s",
                        vcov, conditionMessage(e)), call. = FALSE)
        NULL
      })
    if (!is.null(out)) {
      Vc[] <- out$vcov
      H <- out$hessian
      hok <- if (is.null(out$ok)) NA else out$ok
      if (identical(hok, FALSE))
        warning(paste0("pnam: the Hessian of the log-likelihood is not negative definite at ",
                       "the bias-corrected estimate; standard errors are unreliable"),
                call. = FALSE)
    }
  }
  # Monte Carlo accuracy of estimated traces: the covariance of V s
  acc <- NULL
  if (!is.null(sc$cov)) {
    se_shift <- sqrt(pmax(diag(V %*% sc$cov %*% V), 0))
    ref <- sqrt(pmax(diag(V), 0))
    acc <- list(probes = sc$probes, se = se_shift,
                ratio = max(se_shift / ifelse(ref > 0, ref, 1)))
  }
  fit$uncorrected <- list(coefficients = fit$coefficients, theta = theta, beta = beta,
                          sigma2 = fit$sigma2, vcov = fit$vcov, hessian_ok = fit$hessian_ok,
                          residuals = fit$residuals, fitted.values = fit$fitted.values)
  fit$coefficients <- c(tc, bc)
  fit$theta <- tc
  fit$beta <- bc
  fit$sigma2 <- s2
  fit$vcov <- Vc
  fit$hessian <- H
  fit$hessian_ok <- hok
  res <- fit$residuals
  res[fr$order] <- v
  fit$residuals <- res
  fv <- fit$fitted.values
  fv[fr$order] <- fr$y_raw - v
  fit$fitted.values <- fv
  fit$dynamic$bias_correction <- TRUE
  fit$dynamic$bias <- list(corrected = TRUE,
                           method = if (fr$effects == "fixed") "Yu, de Jong and Lee (2008)"
                                    else if (fr$effects == "twoways") "Lee and Yu (2010)"
                                    else "direct-approach period effects (O(1/N))",
                           shift = shift, score = sc$score, traces = sc$method,
                           accuracy = acc, loglik = ll)
  fit$dynamic$stability <- NULL
  fit
}

# The corrected estimate of a refit (the replicates of pnam_bootstrap() of a
# corrected fit), by the rule of dynamic_bias_correct(): a QML estimate that
# is not stable is kept; otherwise est + V s, V the observed inverse
# information and s the bias score at the estimate.
dynamic_bias_refit <- function(engine, frame, bounds, est, theta_names, mode, r = 2L) {
  k <- length(theta_names)
  names(est)[seq_len(k)] <- theta_names
  theta <- est[seq_len(k)]
  beta <- est[-c(seq_len(k), length(est))]
  st <- dynamic_stability(list(dynamic = list(mode = mode), frame = frame,
                               coefficients = c(theta, beta)))
  if (identical(st$stable, FALSE)) return(est)
  V <- vcov_observed(engine, frame, bounds, theta, beta, est[["sigma2"]], r)$vcov
  sc <- dynamic_bias_score(frame, est, mode)
  est + drop(V[names(est), names(est)] %*% sc$score)
}

# The sandwich at the corrected estimate.  vcov_robust() takes the sigma2
# of the direct approach with unit effects ((T - 1)/T of the innovation
# variance) and scales its row and column to it; the corrected sigma2
# estimates the innovation variance itself.
robust_corrected <- function(frame, engine, theta, beta, sigma2) {
  T <- frame$T
  V <- vcov_robust(frame, engine, theta, beta, sigma2 * (T - 1) / T)
  j <- nrow(V)
  V[j, ] <- V[j, ] * T / (T - 1)
  V[, j] <- V[, j] * T / (T - 1)
  V
}

# The bias score s (minus the expected score of the log-likelihood at the
# estimate; see the top of the file), named like c(theta, beta, sigma2),
# with the Monte Carlo covariance of s when its traces are estimated.
dynamic_bias_score <- function(frame, est, mode) {
  N <- frame$N
  T <- frame$T
  u <- as.numeric(frame$effects %in% c("fixed", "twoways"))
  p <- as.numeric(frame$effects %in% c("time", "twoways"))
  rn <- names(frame$W)
  K <- length(rn)
  en <- if (mode == "full") sub("^rho", "eta", rn) else character(0)
  rho <- unname(est[rn])
  eta <- if (length(en)) unname(est[en]) else rep(0, K)
  lambda <- if (!is.null(frame$M)) est[["lambda"]]
  tr <- dynamic_bias_traces(frame$W, frame$M, rho, eta, est[["tau"]], lambda, N, p)
  score <- stats::setNames(numeric(length(est)), names(est))
  # per-probe values: one column per probe (one column when exact)
  pp <- matrix(0, length(est), ncol(tr$psi), dimnames = list(names(est), NULL))
  pp["tau", ] <- u * tr$psi
  for (k in seq_len(K)) {
    if (length(en)) pp[en[k], ] <- u * tr$wpsi[k, ]
    pp[rn[k], ] <- u * tr$wpsi[k, ] + p * T * tr$g1[k]
  }
  if (!is.null(lambda)) pp["lambda", ] <- u * tr$h
  pp["sigma2", ] <- (u * N + p * T - u * p) / (2 * est[["sigma2"]])
  score[] <- rowMeans(pp)
  list(score = score, cov = if (ncol(pp) > 1L) stats::cov(t(pp)) / ncol(pp),
       probes = if (ncol(pp) > 1L) ncol(pp), method = tr$method)
}

# The traces of the bias score: tr_P(Psi) and tr_P(W_k Psi) (rows of
# per-probe values when estimated), 1'G_k 1 / N and tr(M R^-1) (lambda
# given).  Psi = ((1 - tau) I - sum_k (rho_k + eta_k) W_k)^-1; P = I - p 1 1'/N.
dynamic_bias_traces <- function(W, M, rho, eta, tau, lambda, N, p) {
  K <- length(W)
  ones <- rep(1, N)
  if (abs(1 - tau) < 1e-10)
    stop("tau is 1: (1 - tau) I - sum (rho + eta) W has no inverse of this form", call. = FALSE)
  c_psi <- (rho + eta) / (1 - tau)            # Psi = (I - sum c_psi W)^-1 / (1 - tau)
  solve_psi <- function(b) net_solve(W, c_psi, b, N, 1L) / (1 - tau)
  psi1 <- solve_psi(ones)                     # Psi 1
  # 1'F 1 / N of F = Psi and W_k Psi, exactly
  q0 <- sum(psi1) / N
  qk <- vapply(W, function(w) sum(as.numeric(w %*% psi1)) / N, 0)
  g1 <- if (K) vapply(W, function(w)
    sum(as.numeric(w %*% net_solve(W, rho, ones, N, 1L))) / N, 0) else numeric(0)
  if (N <= vcov_dense_max()) {
    Wd <- lapply(W, as.matrix)
    B <- (1 - tau) * diag(N)
    for (k in seq_len(K)) B <- B - (rho[k] + eta[k]) * Wd[[k]]
    Psi <- solve(B)
    psi <- matrix(sum(diag(Psi)), 1L)
    wpsi <- matrix(vapply(Wd, function(w) sum(w * t(Psi)), 0), K, 1L)
    h <- if (!is.null(lambda)) {
      Md <- as.matrix(M)
      sum(Md * t(solve(diag(N) - lambda * Md)))
    }
    method <- "exact"
  } else {
    probes <- getOption("sorvane.vcov_probes", 200L)
    Z <- with_seed(20240611L, matrix(sample(c(-1, 1), N * probes, replace = TRUE), N, probes))
    X <- solve_psi(Z)
    psi <- matrix(colSums(Z * X), 1L)
    wpsi <- matrix(0, K, probes)
    for (k in seq_len(K))
      wpsi[k, ] <- colSums(as.matrix(Matrix::crossprod(W[[k]], Z)) * X)
    h <- if (!is.null(lambda))
      colSums(as.matrix(Matrix::crossprod(M, Z)) * net_solve(list(M), lambda, Z, N, 1L))
    method <- sprintf("Hutchinson's estimator, %d probes", probes)
  }
  list(psi = psi - p * q0, wpsi = wpsi - p * qk, g1 = g1, h = h, method = method)
}

# The line of print() and summary() on the bias correction of a dynamic fit.
dynamic_bias_note <- function(x) {
  d <- x$dynamic
  b <- d$bias
  fe <- isTRUE(x$effects %in% c("fixed", "twoways", "time"))
  if (is.null(b))
    return(if (fe) "QML estimate, not bias-corrected" else
      "QML estimate (no bias correction: no fixed effects)")
  if (!isTRUE(b$corrected))
    return(sprintf("QML estimate, not bias-corrected (%s)", b$why))
  acc <- if (!is.null(b$accuracy))
    sprintf("; traces by %s, Monte Carlo s.e. of the shift at most %.2g of the standard errors",
            b$traces, b$accuracy$ratio) else ""
  sprintf("bias-corrected (%s): the uncorrected QML estimate is in fit$uncorrected%s",
          b$method, acc)
}
