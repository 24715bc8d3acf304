# Unbalanced panels (the networks given per period are converted in
# R/network.R).
#
# The layout of an unbalanced panel is carried by the frame: `present`, the
# N x T logical matrix of observed (unit, period) pairs, and for each stacked
# row its unit (`row_unit`) and period (`row_period`).  Rows are stacked
# period-major over the present units only, so n = sum(present).

# ---- layout helpers -----------------------------------------------------------

# Is the frame's panel balanced?
frame_balanced <- function(frame) is.null(frame$present) || all(frame$present)

# Stacked row ranges of each period (rows are period-major).
period_rows <- function(frame) {
  if (!is.null(frame$row_period)) split(seq_along(frame$y), factor(frame$row_period, seq_len(frame$T)))
  else lapply(seq_len(frame$T), function(t) (t - 1L) * frame$N + seq_len(frame$N))
}

# Unit of each stacked row.
frame_row_unit <- function(frame) {
  if (!is.null(frame$row_unit)) frame$row_unit else rep(seq_len(frame$N), frame$T)
}

# One line about the layout, for print methods.
panel_note <- function(present) {
  if (is.null(present) || all(present)) return(NULL)
  Ti <- rowSums(present)
  sprintf("unbalanced panel: %d of %d (unit, period) pairs observed; %d to %d periods per unit",
          sum(present), length(present), min(Ti), max(Ti))
}

# ---- rows of the data: subset and missing values ---------------------------

# Applies `subset` (a logical vector over the rows of `data`, NA counting as
# FALSE, or row numbers) and `na.action` (na.fail, the default, or na.omit
# over the index columns and the model's variables).  Returns the rows kept
# and how many each step dropped.
frame_rows <- function(data, formula, index, subset = NULL, na.action = NULL) {
  n0 <- nrow(data)
  drop_subset <- 0L
  if (!is.null(subset)) {
    if (is.logical(subset) && length(subset) == n0) {
      keep <- which(subset %in% TRUE)
    } else if (is.numeric(subset) && !anyNA(subset) && all(subset == round(subset)) &&
               (all(subset >= 1 & subset <= n0) || all(subset <= -1 & subset >= -n0))) {
      keep <- seq_len(n0)[subset]
    } else {
      stop(sprintf(paste0("'subset' must be a logical vector with one value per row ",
                          "of 'data' (%d) or row numbers of 'data'"), n0), call. = FALSE)
    }
    if (!length(keep)) stop("'subset' selects no rows of 'data'", call. = FALSE)
    drop_subset <- n0 - length(keep)
    data <- data[keep, , drop = FALSE]
  }
  how <- na_action_name(na.action)
  drop_na <- 0L
  if (how == "na.omit") {
    vars <- intersect(c(index, all.vars(formula)), names(data))
    ok <- stats::complete.cases(data[vars])
    drop_na <- sum(!ok)
    if (!any(ok)) stop("every row of 'data' has a missing value in the model's variables",
                       call. = FALSE)
    data <- data[ok, , drop = FALSE]
  }
  list(data = data, dropped = c(subset = drop_subset, na = drop_na))
}

na_action_name <- function(na.action) {
  if (is.null(na.action)) return("na.fail")
  if (is.character(na.action) && length(na.action) == 1L &&
      na.action %in% c("na.fail", "na.omit")) return(na.action)
  if (identical(na.action, stats::na.fail)) return("na.fail")
  if (identical(na.action, stats::na.omit)) return("na.omit")
  stop(paste0("'na.action' must be na.fail (missing values are refused) or na.omit ",
              "(rows with missing values are dropped, which may leave the panel unbalanced)"),
       call. = FALSE)
}

# A note on the rows that subset and na.action dropped.
rows_note <- function(dropped) {
  if (is.null(dropped) || !any(dropped > 0)) return(NULL)
  parts <- c(if (dropped[["subset"]] > 0) sprintf("%d by 'subset'", dropped[["subset"]]),
             if (dropped[["na"]] > 0) sprintf("%d with missing values (na.omit)", dropped[["na"]]))
  sprintf("rows dropped: %s", paste(parts, collapse = ", "))
}

# ---- simulation -------------------------------------------------------------

# The observed pairs of a simulated design: a share `drop` of the N x T pairs
# left out at random (every unit keeps a period, every period a unit), or a
# given N x T logical matrix.
simulate_present <- function(drop, N, T) {
  if (is.matrix(drop) && is.logical(drop)) {
    if (!identical(dim(drop), c(as.integer(N), as.integer(T))) || anyNA(drop))
      stop(sprintf("'drop' as a matrix must be an N x T (%d x %d) logical matrix of the pairs to keep, without NA",
                   N, T), call. = FALSE)
    if (any(rowSums(drop) == 0) || any(colSums(drop) == 0))
      stop("'drop' leaves a unit or a period without observations", call. = FALSE)
    return(drop)
  }
  if (!is.numeric(drop) || length(drop) != 1L || !is.finite(drop) || drop < 0 || drop >= 1)
    stop("'drop' must be a share in [0, 1) of (unit, period) pairs to leave out, or an N x T logical matrix",
         call. = FALSE)
  present <- matrix(TRUE, N, T)
  if (drop > 0) {
    present[] <- stats::runif(N * T) >= drop
    for (i in which(rowSums(present) == 0)) present[i, sample.int(T, 1L)] <- TRUE
    for (t in which(colSums(present) == 0)) present[sample.int(N, 1L), t] <- TRUE
  }
  present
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
  sums <- function(Z, g, m) {
    out <- matrix(0, m, ncol(Z))
    out[sort(unique(g)), ] <- rowsum(Z, g, reorder = TRUE)
    out
  }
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
