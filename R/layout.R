# The layout of the panel: which unit and period each stacked row holds.
#
# Rows are stacked period-major over the observed (unit, period) pairs:
# the units present in period 1 in sorted order, then those of period 2,
# and so on, so that n = sum(present) (n = N*T on a balanced panel).  The
# frame builds its layout once (frame$layout); everything that sums,
# averages or projects over units and periods reads it:
#
#   N, T, n       units, periods, stacked rows;
#   present       the N x T logical matrix of observed pairs;
#   row_unit      unit of each stacked row (1..N);
#   row_period    period of each stacked row (1..T);
#   rows          the stacked rows of each period (a list of T index
#                 vectors: period-major stacking keeps them contiguous);
#   Ti, Nt        periods of each unit, units of each period;
#   balanced      every unit in every period.
#
# The fields row_unit and row_period are those that the network operations
# (net_period_rows(), net_apply(), net_solve()) take.

panel_layout <- function(N, T, present = NULL, row_unit = NULL, row_period = NULL) {
  N <- as.integer(N)
  T <- as.integer(T)
  if (is.null(present)) present <- matrix(TRUE, N, T)
  if (is.null(row_unit)) row_unit <- rep.int(seq_len(N), T)
  if (is.null(row_period)) row_period <- rep(seq_len(T), each = N)
  Nt <- tabulate(row_period, T)
  rows <- if (!is.unsorted(row_period)) {
    start <- cumsum(c(0L, Nt[-T]))
    lapply(seq_len(T), function(t) start[t] + seq_len(Nt[t]))
  } else split(seq_along(row_period), factor(row_period, seq_len(T)))
  names(rows) <- NULL
  structure(list(N = N, T = T, n = length(row_unit), present = present,
                 row_unit = row_unit, row_period = row_period, rows = rows,
                 Ti = tabulate(row_unit, N), Nt = Nt, balanced = all(present)),
            class = "pnam_layout")
}

# The layout of a frame: the one the constructor built, else (hand-built
# frames, frames of older fits) one from the frame's counts and, where it
# has them, its observed pairs and the unit and period of its rows.
layout_of <- function(frame) {
  if (inherits(frame$layout, "pnam_layout")) return(frame$layout)
  panel_layout(frame$N, frame$T, frame$present, frame$row_unit, frame$row_period)
}

# Sums of the rows of Z by the group g (1..m) of each row: an m x ncol(Z)
# matrix, zero for groups without rows.  The unit sums of a panel take
# g = row_unit, m = N; the period sums g = row_period, m = T.
group_sums <- function(Z, g, m) {
  Z <- as.matrix(Z)
  out <- matrix(0, m, ncol(Z))
  if (nrow(Z)) out[sort(unique(g)), ] <- rowsum(Z, g, reorder = TRUE)
  out
}

unit_sums <- function(Z, layout) group_sums(Z, layout$row_unit, layout$N)
period_sums <- function(Z, layout) group_sums(Z, layout$row_period, layout$T)

# ---- layout helpers -----------------------------------------------------------

# One line about the layout, for print methods.
panel_note <- function(present) {
  if (is.null(present) || all(present)) return(NULL)
  Ti <- rowSums(present)
  sprintf("unbalanced panel: %d of %d (unit, period) pairs observed; %d to %d periods per unit",
          sum(present), length(present), min(Ti), max(Ti))
}

# ---- demeaning ---------------------------------------------------------------

# Demeaning of the columns of a stacked (period-major) matrix.
demean_panel <- function(Z, effects, N, T, layout = NULL) {
  Z <- as.matrix(Z)
  if (effects %in% c("random", "pooled") || !ncol(Z)) return(Z)
  if (!is.null(layout) && nrow(Z) != N * T) {
    # an unbalanced panel: each unit demeaned over the periods it is observed
    # in, each period over its units, or the least-squares projection off
    # both sets of dummies (dummy_projection())
    if (effects == "fixed")
      return(apply(Z, 2L, within_transform, unit = layout$row_unit, N = N))
    return(dummy_projection(Z, layout$row_unit, layout$row_period, N, T, effects)$resid)
  }
  out <- Z
  for (j in seq_len(ncol(Z))) {
    V <- matrix(Z[, j], N, T)                     # units in rows, periods in columns
    um <- rowMeans(V)
    pm <- colMeans(V)
    out[, j] <- switch(effects,
                       fixed = V - um,
                       time = sweep(V, 2L, pm),
                       twoways = sweep(V - um, 2L, pm) + mean(V))
  }
  out
}

# Demeaning across units within each period (the Lee-Yu recentring).
recentre_periods <- function(Z, N, T) demean_panel(Z, "time", N, T)

# Unit demeaning of a stacked vector (unit id of each stacked row in `unit`).
# Each unit is demeaned over its own periods (unbalanced panels too).
within_transform <- function(x, unit, N) {
  x - unname(rowsum(x, unit, reorder = TRUE)[, 1L] / tabulate(unit, N))[unit]
}

# ---- effects on unbalanced panels ---------------------------------------------

# Least-squares fit of the columns of Z (rows of an unbalanced panel, unit
# and period of each row in `unit` and `period`) on unit dummies ("fixed"),
# period dummies ("time") or both ("twoways").  Returns the residuals (the
# within projection, what the demeaning of a balanced panel computes), the
# coefficients `unit` (N x q) and `period` (T x q) of one solution of the
# normal equations, and `components`, the number of connected components of
# the bipartite graph of units and periods (the dummies of a two-way fit
# have rank N + T - components).
#
# Two-way effects solve the normal equations of the N + T dummies: with
# T_i the periods of unit i, N_t the units of period t and P the N x T
# matrix of observed pairs, eliminating the unit effects leaves the
#   (diag(N_t) - P' diag(1/T_i) P) tau = s_t - P' diag(1/T_i) s_u
# of size T (s_u, s_t unit and period sums); it is singular (its null space
# holds one constant vector per component) and consistent, and is solved by
# its eigendecomposition.  Any solution gives the same residuals; a second
# pass on the residuals removes what rounding left.
dummy_projection <- function(Z, unit, period, N, T, effects) {
  Z <- as.matrix(Z)
  q <- ncol(Z)
  Tu <- tabulate(unit, N)
  Nt <- tabulate(period, T)
  sums <- group_sums
  per <- function(x, cnt) x / ifelse(cnt > 0, cnt, 1)
  one_pass <- function(Z) {
    if (effects == "fixed") {
      mu <- per(sums(Z, unit, N), Tu)
      return(list(mu = mu, tau = matrix(0, T, ncol(Z))))
    }
    if (effects == "time") {
      tau <- per(sums(Z, period, T), Nt)
      return(list(mu = matrix(0, N, ncol(Z)), tau = tau))
    }
    su <- sums(Z, unit, N)
    st <- sums(Z, period, T)
    tau <- sys$solve(st - crossprod(P, per(su, Tu)))
    list(mu = per(su - P %*% tau, Tu), tau = tau)
  }
  components <- 1L
  if (effects == "twoways") {
    P <- matrix(0, N, T)
    P[cbind(unit, period)] <- 1
    C <- diag(Nt, T) - crossprod(P, per(P, Tu))
    e <- eigen((C + t(C)) / 2, symmetric = TRUE)
    keep <- e$values > max(e$values, 1) * T * 1e-12
    components <- as.integer(sum(!keep))
    V <- e$vectors[, keep, drop = FALSE]
    sys <- list(solve = function(b) V %*% (crossprod(V, b) / e$values[keep]))
  }
  if (!q) return(list(resid = Z, unit = matrix(0, N, 0L), period = matrix(0, T, 0L),
                     components = components))
  fit <- one_pass(Z)
  R <- Z - fit$mu[unit, , drop = FALSE] - fit$tau[period, , drop = FALSE]
  again <- one_pass(R)
  R <- R - again$mu[unit, , drop = FALSE] - again$tau[period, , drop = FALSE]
  list(resid = R, unit = fit$mu + again$mu, period = fit$tau + again$tau,
       components = components)
}
