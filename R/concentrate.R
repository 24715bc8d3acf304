# Fixed effects concentrated out of the likelihood (the direct approach).
#
# The model with fixed effects is
#
#   A (S y - X beta - D c) = eps,   eps ~ N(0, sigma2 I_n),
#
# with S = I - sum_k rho_k W_k, A = I - lambda M (A = I without an error
# network), and D the n x d matrix of dummies: unit dummies Z (unit
# effects), period dummies P (period effects) or [Z, P] (two-way effects),
# restricted to the observed rows of an unbalanced panel.  With
# r = S y - X beta, the log-likelihood is
#
#   ln L = -n/2 ln(2 pi sigma2) + ln|S| + ln|A| - |A (r - D c)|^2 / (2 sigma2),
#
# and the ML value of c, for given theta and beta, is the GLS fit
#
#   c = (D'A'A D)^- D'A'A r,     A (r - D c) = P⊥ A r,
#
# P⊥ the orthogonal projection off the column space of A D.  The
# concentrated log-likelihood keeps ln|S| + ln|A| (summed over the periods
# for per-period networks) and all n observed rows, with the residual sum of
# squares |P⊥ A (S y - X beta)|^2.  Since P⊥ A D = 0, any term D c' of y or X
# drops out: the response and regressors may be demeaned first (by Q, the
# least-squares projection off D, R/layout.R), and P⊥ A Q r = P⊥ A r.
#
# Without an error network, P⊥ = Q, and the residual is
#
#   Q (S y - X beta) = Q y - sum_k rho_k Q (W_k y) - (Q X) beta,
#
# the demeaned *lag* of the response, Q (W_k y), and for Durbin terms the
# demeaned lag of the regressor, Q (W_k x).  This equals the lag of the
# demeaned response, W_k (Q y), only where W_k and Q commute: a network that
# is the same in every period of a balanced panel under unit effects
# (W = I_T x w, Q = Q_T x I_N), or under period effects when w has equal row
# and column sums.  With networks that change over time, on an unbalanced
# panel (networks restricted and re-normalised per period), or with period
# effects and a row-normalised but not doubly stochastic network, W (Q y)
# belongs to another, inconsistent estimator.
#
# With an error network the projection depends on lambda:
#
#  - unit effects: A D = A Z, and with H = Z'A'A Z = sum_t P_t' A_t'A_t P_t
#    (P_t selects the units of period t; an N x N matrix as sparse as m'm),
#      c = H^-1 Z'A'A r,   i.e. c = (sum_t A_t'A_t)^-1 sum_t A_t'A_t r_t
#    on a balanced panel.  For a network that is the same in every period of
#    a balanced panel, A = I_T x A_N and A Z = Z A_N span the unit dummies,
#    so P⊥ = Q and P⊥ A r = A Q r: the within transformation.
#  - period effects: A D is block diagonal with the column a_t = A_t 1 in
#    period t, so P⊥ removes from each period its projection on a_t,
#      c_t = a_t'(A r)_t / a_t'a_t.
#    Where m_t is row-normalised, a_t = (1 - lambda) 1 and this is the
#    demeaning across units of A r.
#  - two-way effects: the projection on [A Z, A P]: first off A Z as above,
#    then off the residual of the period columns B = A P,
#      B~ = B - A Z H^-1 Z'A'B,   (n x T),
#    by least squares (a pivoted QR: B~ has rank T - 1 when the panel is
#    connected, D having one redundant column per connected component of
#    the units and periods).  The dummy coefficients are c_P = the fit on
#    B~ and c_Z = H^-1 Z'A'(A r - B c_P).
#    For a network that is the same in every period of a balanced panel
#    the projection is Q_T x (I - a a'/a'a), a = A_N 1, and P⊥ A r of a
#    two-way demeaned r is the per-period projection off a.
#
# The concentrated residual reported by the engines (the residuals of a fit,
# from which the fitted values are formed) is r - D c, whose A-filter is
# P⊥ A r; its sum of squares after filtering gives sigma2 = e'e / n.
#
# The Lee-Yu transformation (balanced panels, the same network in every
# period) is another likelihood and is kept as it is (R/variants.R); random
# effects and the pooled model have no dummies.

# Does the frame concentrate fixed effects out by the direct approach?  A
# frame built by hand, without the untransformed response `y_raw` of
# pnam_frame(), is taken as given: its y and X are lagged and filtered as
# they are.
fe_direct <- function(frame) {
  isTRUE(frame$effects %in% c("fixed", "time", "twoways")) && !isTRUE(frame$lee_yu) &&
    !is.null(frame$y_raw)
}

# The lags of the response for R0 = [y, W_1 y, ..., W_K y]: `lags(z)` gives
# the n x K matrix [W_1 z, ..., W_K z].  Under fixed effects (direct
# approach) they are the demeaned lags of the untransformed response,
# Q (W_k y); otherwise the lags of the frame's response (the Lee-Yu
# transformation lags the demeaned response, which there is the same thing).
fe_response_lags <- function(frame, lags) {
  if (!fe_direct(frame)) return(as.matrix(lags(frame$y)))
  demean_panel(lags(as.numeric(frame$y_raw)), frame$effects, frame$N, frame$T,
               layout_of(frame))
}

# Projection off period columns a (one column per period, `period` the
# period of each row, or its factor over the T periods): for every column v
# of V, each period's part loses its least-squares fit on a there.  Returns
# the residuals and, with `coef = TRUE`, the coefficients (T x ncol(V)).
project_periods <- function(V, a, period, T, coef = FALSE) {
  V <- as.matrix(V)
  if (!is.factor(period)) period <- factor(period, seq_len(T))
  den <- rowsum(a * a, period, reorder = TRUE)[, 1L]
  num <- rowsum(a * V, period, reorder = TRUE)
  ct <- num / ifelse(den > 0, den, 1)
  if (coef) return(ct)
  V - a * ct[as.integer(period), , drop = FALSE]
}

# Z'(M + M')Z and Z'M'MZ for error networks m (Z the unit indicators of the
# stacked rows, `rows` the rows of each period): N x N matrices as sparse as
# m'm, summed over the periods; T (m + m') and T m'm for a static network
# on a balanced panel.
unit_error_grams <- function(m, unit, rows, N, T = length(rows)) {
  if (!net_is_periodic(m)) {
    ms <- .st_as_sparse(m)
    return(list(L1 = T * (ms + Matrix::t(ms)), L2 = T * Matrix::crossprod(ms)))
  }
  lift <- function(a, t) {
    a <- methods::as(.st_as_sparse(a), "TsparseMatrix")
    idx <- unit[rows[[t]]]
    Matrix::sparseMatrix(i = idx[a@i + 1L], j = idx[a@j + 1L], x = a@x, dims = c(N, N))
  }
  L1 <- L2 <- Matrix::sparseMatrix(i = integer(0), j = integer(0), x = numeric(0),
                                   dims = c(N, N))
  for (t in seq_along(rows)) if (length(rows[[t]])) {
    mt <- .st_as_sparse(m[[t]])
    L1 <- L1 + lift(mt + Matrix::t(mt), t)
    L2 <- L2 + lift(Matrix::crossprod(mt), t)
  }
  list(L1 = L1, L2 = L2)
}

# H = Z'A'AZ = diag(T_i) - lambda Z'(M + M')Z + lambda^2 Z'M'MZ, from the
# grams `L` of unit_error_grams(): function(lambda) giving its factor
# (logdet and solve; remembered for the last few lambda).  The GLS
# projection off A Z solves with it: the unit effects under an error network.
unit_gram_factor <- function(L, Ti, N, sparse) {
  fam <- .st_family(list(Matrix::Diagonal(x = as.numeric(Ti)), L$L1, L$L2), N,
                    sparse, symmetric = TRUE)
  .st_memo(function(lambda) fam$factor(0, c(1, -lambda, lambda^2)), size = 4L)
}

# The GLS projection off A D for per-period error networks under period or
# two-way effects (block engine; for static networks on a balanced panel
# the engine asks for the period projection alone, see R/engine-block.R;
# unit effects alone take the block engine's route through H = Z'A'AZ and
# the products formed once).  `m` is the error network,
# `apply_net(m, V, trans)` applies it to the stacked rows,
# `usum(V)` sums rows by unit (N x q), `unit` and `period` index the rows,
# Ti counts the periods of each unit.  Returns function(lambda), giving NULL
# where Z'A'AZ is singular, else list(resid(V)) projecting A-filtered
# columns and dc(w), the fitted dummies D c (unfiltered) for one A-filtered
# column w.
fe_error_projector <- function(effects, m, apply_net, usum, unit, period, N, T,
                               Ti, sparse) {
  twoways <- effects == "twoways"
  n <- length(unit)
  s <- drop(apply_net(m, matrix(1, n, 1L)))          # row sums of the m_t
  pf <- factor(period, seq_len(T))
  if (twoways)
    gram <- unit_gram_factor(unit_error_grams(m, unit, split(seq_len(n), pf), N), Ti, N, sparse)
  function(lambda) {
    A <- function(V) V - lambda * apply_net(m, V)
    At <- function(V) V - lambda * apply_net(m, V, TRUE)
    AZ <- function(C) A(C[unit, , drop = FALSE])
    a <- 1 - lambda * s
    if (twoways) {
      fH <- gram(lambda)
      if (is.null(fH$solve) || !is.finite(fH$logdet)) return(NULL)
      unit_coef <- function(V) as.matrix(fH$solve(usum(At(V))))
      B <- matrix(0, n, T)
      B[cbind(seq_len(n), period)] <- a
      Cb <- unit_coef(B)
      qB <- qr(B - AZ(Cb))
    }
    resid <- function(V) {
      V <- as.matrix(V)
      if (!twoways) return(project_periods(V, a, pf, T))
      qr.resid(qB, V - AZ(unit_coef(V)))
    }
    dc <- function(w) {
      w <- as.matrix(w)
      if (!twoways) return(drop(project_periods(w, a, pf, T, coef = TRUE))[period])
      cu <- unit_coef(w)
      ct <- qr.coef(qB, w - AZ(cu))
      ct[is.na(ct)] <- 0
      drop(cu - Cb %*% ct)[unit] + drop(ct)[period]
    }
    list(resid = resid, dc = dc)
  }
}

# The GLS step of fixed effects with an error network, the effects removed
# by the projection `P` (from fe_error_projector() or the like): least
# squares of P⊥ A S y on P⊥ A X, with R0, MR0, X, MX as in gls_state_error().
# The residual v = S y - X beta - D c is formed only when asked for.
gls_state_projected <- function(st, X, MX, R0, MR0, a, Sy, l, P) {
  AR0 <- R0 - l * MR0
  AX <- X - l * MX
  PX <- P$resid(AX)
  PSy <- drop(P$resid(AR0 %*% a))
  st$solve_beta <- function() .st_solve(crossprod(PX), crossprod(PX, PSy))
  st$normal <- function() crossprod(PX)
  st$resid <- function(beta) {
    beta <- as.numeric(beta)
    e <- PSy - drop(PX %*% beta)
    v <- function() {
      u <- Sy - drop(X %*% beta)
      u - P$dc(drop(AR0 %*% a) - drop(AX %*% beta))
    }
    list(v = v, q = sum(e * e))
  }
  st
}
