# The block engine: the four profile likelihoods for networks that link units
# within periods only, possibly different in every period, on balanced or
# unbalanced panels.  The kinds of effects reach it as the frame transformed
# them (R/models.R): unit, period and two-way fixed effects and the pooled
# model have independent errors on the transformed panel (the lags of the
# response demeaned after lagging, and with an error network the effects
# removed by their GLS projection: R/concentrate.R), random effects change
# the covariance; with no lag network (K = 0) only the error network
# remains.
#
# Stacked period-major, such a network is block diagonal, W_k =
# bdiag(w_k1, ..., w_kT), with w_kt of size N_t (the units present in period
# t).  Every n x n object then splits by period or is a low-rank update of a
# block-diagonal matrix, and no evaluation needs anything larger than N x N:
#
#   S = bdiag(S_t),  S_t = I - sum_k rho_k w_kt,     ln|S| = sum_t ln|S_t|
#   A = bdiag(A_t),  A_t = I - lambda m_t,           ln|A| = sum_t ln|A_t|
#
# Random effects: Z (n x N) maps each unit's effect to its rows, Z'Z =
# diag(T_i) with T_i the periods of unit i, and in units of sigma2
#
#   Omega = I + phi Z Z':
#     Omega^-1 = I - Z diag(g) Z',  g_i = phi / (1 + phi T_i),
#     ln|Omega| = sum_i ln(1 + phi T_i);
#   Omega = phi Z Z' + D,  D = bdiag(B_t B_t'), B_t = A_t^-1 (network errors):
#     Omega^-1 = A'A - phi A'A Z H^-1 Z' A'A,   H = I_N + phi Z' A'A Z,
#     ln|Omega| = ln|H| - 2 ln|A|      (Woodbury and Sylvester),
#
# where Z' A'A Z = sum_t P_t' A_t'A_t P_t (P_t selects the units of period t)
# is an N x N matrix as sparse as m'm.  So H is one N x N system per
# evaluation.
#
# As in the structured engine the filtered response is linear in the
# coefficients, S y = R0 c(1, -rho) with R0 = [y, W_1 y, ..., W_K y], and A
# is linear in lambda, so all products with the networks (M R0, M' R0,
# M'M R0 and the same for X) and the unit sums are formed once; an
# evaluation costs O(n (p + K)^2) plus the factorisations of the T filters
# (and for random effects with network errors, of H).  Each period's filter
# family keeps its own fill-reducing order and symbolic analysis, computed
# once when the engine is built (R/factorise.R).

#' Can the block engine fit this panel?
#'
#' The block engine applies when every network of the frame (the lag
#' networks and the error network) links units within periods only: given
#' per period (see [pnam_network()]), or `N x N` and the same in every
#' period (then repeated per period).  It is the only engine for unbalanced
#' panels.
#'
#' @inheritParams structured_applies
#' @return `TRUE` or `FALSE`.
#' @seealso [engine_block()]
#' @export
#' @examples
#' set.seed(2)
#' N <- 6; T <- 3
#' ws <- lapply(1:T, function(t) { w <- matrix(runif(N * N), N); diag(w) <- 0; w })
#' d <- pnam_simulate(N, T, W = pnam_network(ws), rho = 0.05, beta = 1)
#' block_applies(pnam_frame(y ~ x1, d, W = pnam_network(ws)))   # TRUE
block_applies <- function(frame) {
  ok <- tryCatch({
    W <- if (is.null(frame$W)) list() else frame$W
    nets <- c(W, if (!is.null(frame$M)) list(frame$M))
    is.list(W) && is.numeric(frame$y) &&
      all(vapply(nets, function(w) inherits(w, "pnam_periodic") && length(w) == frame$T ||
                   frame_balanced(frame) && .st_is_square_network(w, frame$N), NA))
  }, error = function(e) FALSE)
  isTRUE(ok)
}

#' The block likelihood engine
#'
#' Builds the evaluation engine of [pnam()] for networks that change over
#' time but link units within periods only (see [block_applies()]), on
#' balanced or unbalanced panels.  It evaluates the same profile objectives
#' as the dense engine ([engine_dense()]) on the equivalent block-diagonal
#' `n x n` matrices, but never forms one: the log-determinant of the filter
#' is the sum of the periods' log-determinants, products run period by
#' period, and the random-effects covariance with an error network,
#' `phi Z Z' + bdiag(B_t B_t')`, is handled through one `N x N` system per
#' evaluation (the Woodbury identity).
#'
#' Sparse networks stay sparse: each period's filter is factorised as in
#' [engine_structured()], with a fill-reducing order and symbolic analysis
#' computed once per period.  Periods of at most 200 units use dense LAPACK
#' arithmetic, and a single lag network (like the error network) takes its
#' log-determinants there from the eigenvalues of each period's matrix,
#' computed once with the model frame, `ln|I - r w_t| = sum_i ln|1 - r e_i|`.
#' Memory grows linearly in `n` for sparse networks.
#'
#' On an unbalanced panel the random-effects covariance is
#' `I + phi Z Z'`, `Z` the unit indicators of the observed rows, with
#' `ln|Omega| = sum_i ln(1 + phi T_i)`, `T_i` the periods of unit `i`.
#'
#' Every model of [pnam()] runs on it: unit, period and two-way fixed
#' effects, random effects and the pooled model (the frame holds the
#' transformed panel), Durbin terms, and network errors with or without lag
#' networks.  The Lee-Yu transformation (networks that are the same in
#' every period of a balanced panel) counts the observations and weights the
#' log-determinants as in [engine_structured()].
#'
#' @inheritParams structured_applies
#' @param storage `"sparse"` or `"dense"` arithmetic for the per-period
#'   matrices; `"auto"` (the default) takes sparse arithmetic for a period
#'   of more than 200 units whose networks fill at most a tenth of its
#'   matrix, dense LAPACK otherwise.
#' @param logdet `"auto"`, `"exact"` or `"approximate"` log-determinants of
#'   the periods' matrices, as in [pnam()] (section Log-determinants);
#'   `"auto"` decides per period by the predicted fill, `"approximate"`
#'   implies sparse storage.
#' @param logdet_control a list of `probes`, `steps` and `seed` of the
#'   approximate route (`NULL` elements take the defaults).
#' @return A list with `name` (`"block"`), `storage`, `params`,
#'   `objective(theta)`, `gls(theta)` and `loglik(theta, beta, sigma2)` as
#'   described in [engine_dense()], and `logdet_route` and
#'   `logdet_accuracy(theta)` as described in [engine_structured()] (the
#'   errors summed over the periods), and `gradient(theta, accurate)` as described in
#'   [engine_structured()].
#' @seealso [block_applies()], [pnam()], [pnam_network()]
#' @export
#' @examples
#' set.seed(2)
#' N <- 8; T <- 3
#' ws <- lapply(1:T, function(t) {
#'   w <- matrix(runif(N * N) < 0.3, N) * 1; diag(w) <- 0
#'   w / pmax(rowSums(w), 1)
#' })
#' d <- pnam_simulate(N, T, W = pnam_network(ws), rho = 0.3, beta = 1)
#' fr <- pnam_frame(y ~ x1, d, W = pnam_network(ws), effects = "random")
#' eng <- engine_block(fr)
#' eng$objective(c(0.3, 0.5))
#' engine_dense(fr)$objective(c(0.3, 0.5))   # the same value
engine_block <- function(frame, storage = c("auto", "sparse", "dense"),
                         logdet = c("auto", "exact", "approximate"),
                         logdet_control = list()) {
  storage <- choose_arg(storage, c("auto", "sparse", "dense"), "storage")
  logdet <- choose_arg(logdet, c("auto", "exact", "approximate"), "logdet")
  if (logdet == "approximate" && storage == "dense")
    stop("approximate log-determinants work on sparse networks: use storage = \"sparse\" or \"auto\"",
         call. = FALSE)
  if (!is.list(logdet_control))
    stop("'logdet_control' must be a list (probes, steps, seed)", call. = FALSE)
  # approximate log-determinants work on sparse per-period matrices
  if (logdet == "approximate") storage <- "sparse"
  if (!block_applies(frame))
    stop(paste0("the block engine needs every network (W and M) to link units ",
                "within periods only: given per period, or N x N"), call. = FALSE)
  effects <- engine_effects(frame)
  N <- .st_count(frame$N, "N")
  T <- .st_count(frame$T, "T")
  y <- as.numeric(frame$y)
  n <- length(y)
  X <- frame$X
  if (is.null(X)) X <- matrix(0, n, 0L)
  if (!is.matrix(X) || !is.numeric(X) || nrow(X) != n)
    stop(sprintf("'X' must be a numeric matrix with %d rows", n), call. = FALSE)
  storage.mode(X) <- "double"
  p <- ncol(X)
  xnames <- colnames(X)
  if (is.null(xnames)) xnames <- if (p) paste0("x", seq_len(p)) else character(0)
  rows <- period_rows(frame)
  if (sum(lengths(rows)) != n)
    stop("the frame's rows do not match its periods", call. = FALSE)
  unit <- frame_row_unit(frame)
  Ti <- tabulate(unit, N)

  as_periodic <- function(w) if (inherits(w, "pnam_periodic")) unclass(w)
                             else rep(list(.st_as_sparse(w)), T)
  W <- lapply(if (is.null(frame$W)) list() else frame$W, as_periodic)
  K <- length(W)
  rho_names <- names(frame$W)
  if (K && (is.null(rho_names) || any(!nzchar(rho_names))))
    rho_names <- if (K == 1L) "rho" else paste0("rho", seq_len(K))
  if (!K) rho_names <- character(0)
  has_M <- !is.null(frame$M)
  # every kind of fixed effects and the pooled model reach the engine as a
  # transformed panel (R/models.R) with the likelihood of independent errors;
  # only random effects change the covariance
  random <- effects == "random"
  # the likelihood's count of observations and log-determinant weight
  # (Lee-Yu, for networks that are the same in every period of a balanced
  # panel; see R/models.R)
  n_obs <- if (is.null(frame$n_obs)) n else frame$n_obs
  ld_scale <- if (is.null(frame$ld_scale)) 1 else frame$ld_scale
  recentre <- isTRUE(frame$recentre)
  if ((recentre || ld_scale != 1 || n_obs != n) && !frame_balanced(frame))
    stop("the Lee-Yu transformation needs a balanced panel", call. = FALSE)
  m <- if (has_M) as_periodic(frame$M)
  for (t in seq_len(T)) {
    nt <- length(rows[[t]])
    sizes <- c(vapply(W, function(w) nrow(w[[t]]), 0), if (has_M) nrow(m[[t]]))
    if (any(sizes != nt))
      stop(sprintf("the networks of period %d have %s rows, but the period has %d observations",
                   t, paste(unique(sizes), collapse = "/"), nt), call. = FALSE)
  }
  params <- c(rho_names, if (random) "phi", if (has_M) "lambda")

  # per-period arithmetic: sparse or dense by the size and fill of each
  # period (LAPACK on a few hundred rows is faster than any sparse route)
  period_sparse <- vapply(seq_len(T), function(t) {
    nt <- length(rows[[t]])
    storage == "sparse" || (storage == "auto" && nt > block_dense_max &&
      .st_density(c(lapply(W, function(w) .st_as_sparse(w[[t]])),
                    if (has_M) list(.st_as_sparse(m[[t]]))), nt) <= 0.1)
  }, NA)
  prep <- function(x, t) if (period_sparse[t]) .st_as_sparse(x) else as.matrix(x)
  W <- lapply(W, function(w) lapply(seq_len(T), function(t) prep(w[[t]], t)))
  if (has_M) m <- lapply(seq_len(T), function(t) prep(m[[t]], t))

  # Apply a per-period network (or its transpose) to every column of Z.
  apply_net <- function(net, Z, trans = FALSE) {
    Z <- as.matrix(Z)
    out <- matrix(0, nrow(Z), ncol(Z))
    for (t in seq_len(T)) {
      r <- rows[[t]]
      if (!length(r) || !ncol(Z)) next
      out[r, ] <- as.matrix(if (trans) Matrix::crossprod(net[[t]], Z[r, , drop = FALSE])
                            else net[[t]] %*% Z[r, , drop = FALSE])
    }
    out
  }
  usum <- function(Z) {
    Z <- as.matrix(Z)
    out <- matrix(0, N, ncol(Z))
    if (ncol(Z)) out[sort(unique(unit)), ] <- rowsum(Z, unit, reorder = TRUE)
    out
  }

  # ---- products formed once ------------------------------------------------
  # Under Lee-Yu with period effects every network acts as Q_N w Q_N on the
  # panel already demeaned across units: each product is demeaned again
  # within its period, and each period's log-determinant loses
  # ln(1 - sum rho) (the eigenvalue 1 of a row-normalised network).
  rc <- if (recentre) function(Z) {
    Z <- as.matrix(Z)
    for (t in seq_len(T)) if (length(r <- rows[[t]]))
      Z[r, ] <- sweep(Z[r, , drop = FALSE], 2L, colMeans(Z[r, , drop = FALSE]))
    Z
  } else identity
  R0 <- cbind(y, if (K) rc(fe_response_lags(frame, function(z)
    do.call(cbind, lapply(W, apply_net, Z = z)))))
  colnames(R0) <- NULL
  # ln|I - sum_k c_k w_kt| summed over the periods: from the eigenvalues
  # kept with a single network for dense periods (net_spectrum(), R/network.R),
  # else from the period's matrix family
  # The periods' families are set up by .ld_setup() (exact or approximate,
  # "auto" deciding per period by the predicted fill); a period whose
  # matrices are those of an earlier period shares its family, so a network
  # repeated in every period is analysed (and its probes run) once.  The
  # approximate route draws its probes from a fixed seed: periods of the same
  # size see the same probes, and the objective is deterministic.
  period_logdet <- function(nets, ev) {
    if (!length(nets)) {
      f0 <- function(coef) 0
      attr(f0, "families") <- list()
      return(f0)
    }
    T_obs <- sum(lengths(rows) > 0L)
    fam <- vector("list", T)
    for (t in seq_len(T)) {
      if (!length(rows[[t]]) || !(is.null(ev[[t]]) || period_sparse[t])) next
      Lt <- lapply(nets, `[[`, t)
      for (u in seq_len(t - 1L)) {
        if (!is.null(fam[[u]]) && period_sparse[u] == period_sparse[t] &&
            identical(lapply(nets, `[[`, u), Lt)) {
          fam[[t]] <- fam[[u]]
          break
        }
      }
      if (is.null(fam[[t]]))
        fam[[t]] <- .ld_setup(Lt, length(rows[[t]]), period_sparse[t], logdet = logdet,
                              control = logdet_control)
    }
    out <- .st_memo(function(coef) {
      s <- 0
      for (t in seq_len(T)) if (length(rows[[t]]))
        s <- s + if (is.null(fam[[t]])) sum(log(Mod(1 - coef * ev[[t]])))
                 else fam[[t]]$logdet(1, -coef)
      if (recentre) s <- s - T_obs * log(1 - sum(coef))
      ld_scale * s
    })
    attr(out, "families") <- fam
    out
  }
  project_at <- NULL
  unit_fe_M <- FALSE
  no_ev <- vector("list", T)
  block_spectra <- function(w) lapply(seq_len(T), function(t) net_spectrum(w, t))
  ldS <- period_logdet(W, if (K == 1L && storage != "sparse" && net_is_periodic(frame$W[[1L]]))
                            block_spectra(frame$W[[1L]]) else no_ev)
  if (has_M) {
    ldA <- period_logdet(list(m), if (storage != "sparse" && net_is_periodic(frame$M))
                                    block_spectra(frame$M) else no_ev)
    MR0 <- rc(apply_net(m, R0))
    MX <- rc(apply_net(m, X))
    # fixed effects concentrated out under the error filter by their GLS
    # projection (R/concentrate.R); unit effects through H = Z'A'AZ below,
    # as random effects with phi -> Inf
    unit_fe_M <- fe_direct(frame) && effects == "fixed"
    if (fe_direct(frame) && !unit_fe_M) {
      row_period <- integer(n)
      for (t in seq_len(T)) row_period[rows[[t]]] <- t
      project_at <- fe_error_projector(effects, m, apply_net, usum, unit, row_period,
                                       N, T, Ti, sparse = storage == "sparse" ||
                                         N > block_dense_max)
    }
  }
  if (random && !has_M) {
    XtX <- crossprod(X); XtR0 <- crossprod(X, R0)
    sX <- usum(X); sR0 <- usum(R0)
  } else if (has_M && (random || unit_fe_M)) {
    MtR0 <- apply_net(m, R0, TRUE); MtX <- apply_net(m, X, TRUE)
    MtMR0 <- apply_net(m, MR0, TRUE); MtMX <- apply_net(m, MX, TRUE)
    s_R0 <- usum(R0); s_MR0 <- usum(MR0 + MtR0); s_MtMR0 <- usum(MtMR0)
    s_X <- usum(X); s_MX <- usum(MX + MtX); s_MtMX <- usum(MtMX)
    # H = I + phi [diag(T_i) - lambda Z'(M + M')Z + lambda^2 Z'M'MZ]
    L12 <- unit_error_grams(m, unit, rows, N)
    L1 <- L12$L1; L2 <- L12$L2
    h_sparse <- storage == "sparse" ||
      (storage == "auto" && N > block_dense_max && .st_density(list(.st_as_sparse(L1), .st_as_sparse(L2)), N) <= 0.1)
    if (unit_fe_M) {
      # unit effects: the projection off A Z solves with H = Z'A'AZ (the
      # limit phi -> Inf of the random-effects weight), exactly factorised
      fam_H0 <- .st_family(list(Matrix::Diagonal(x = as.numeric(Ti)), L1, L2), N, h_sparse,
                           symmetric = TRUE)
      factor_H <- .st_memo(function(phi, lambda)
        fam_H0$factor(0, c(1, -lambda, lambda^2)), size = 4L)
    } else {
      if (logdet == "approximate") h_sparse <- TRUE
      # H = I + phi Z'A'AZ >= I for phi >= 0
      fam_H <- .ld_setup(list(Matrix::Diagonal(x = as.numeric(Ti)), L1, L2), N,
                         h_sparse, symmetric = TRUE, logdet = logdet,
                         control = logdet_control,
                         lower = function(d, coef) if (coef[1L] >= 0) d else -Inf)
      factor_H <- .st_memo(function(phi, lambda)
        fam_H$factor(1, c(phi, -phi * lambda, phi * lambda^2)), size = 4L)
    }
  } else if (!has_M) {
    XtX <- crossprod(X); XtR0 <- crossprod(X, R0)
  }

  split_theta <- theta_splitter(params, K, random, has_M)

  # Everything an evaluation needs at one parameter point: the
  # log-determinant terms, `solve_beta()` for the GLS coefficients and
  # `resid(beta)`, the residual v = S y - X beta with its weighted square
  # q = v' Omega^-1 v (e'e with e = A v for fixed effects with errors).
  state <- function(theta) {
    pt <- split_theta(theta)
    if (!pt$finite) return(NULL)
    a <- c(1, -pt$rho)
    Sy <- drop(R0 %*% a)
    st <- list(ldS = ldS(pt$rho), ldB = 0, ldO = 0)
    if (!random && !has_M) {
      st <- gls_state_plain(st, X, XtX, XtR0, a, Sy)
    } else if (random && !has_M) {
      g <- pt$phi / (1 + pt$phi * Ti)
      if (!all(is.finite(g))) return(NULL)
      st$ldO <- sum(log1p(pt$phi * Ti))
      sSy <- drop(sR0 %*% a)
      st$solve_beta <- function()
        .st_solve(XtX - crossprod(sX, g * sX), (XtR0 - crossprod(sX, g * sR0)) %*% a)
      st$resid <- function(beta) {
        v <- Sy - drop(X %*% beta)
        sv <- sSy - drop(sX %*% beta)
        list(v = v, q = sum(v * v) - sum(g * sv * sv))
      }
    } else if (!random && !unit_fe_M) {
      l <- pt$lambda
      st$ldB <- ldA(l)
      if (is.null(project_at)) {
        st <- gls_state_error(st, X, MX, R0, MR0, a, Sy, l)
      } else {
        P <- project_at(l)
        if (is.null(P)) return(st)        # A singular: no GLS step
        st <- gls_state_projected(st, X, MX, R0, MR0, a, Sy, l, P)
      }
    } else {
      # random effects with network errors, Omega^-1 = A'A - phi A'AZ H^-1 Z'A'A;
      # unit fixed effects with network errors, A'A - A'AZ H^-1 Z'A'A with
      # H = Z'A'AZ (e'e after the GLS projection off A Z)
      l <- pt$lambda
      ph <- if (random) pt$phi else 1
      fH <- factor_H(ph, l)
      if (random) st$ldO <- fH$logdet - 2 * ldA(l) else st$ldB <- ldA(l)
      if (!is.finite(fH$logdet) || !is.finite(st$ldO) || is.null(fH$solve))
        return(st)                                # singular covariance
      AX <- X - l * MX
      ASy <- drop((R0 - l * MR0) %*% a)
      gX <- s_X - l * s_MX + l^2 * s_MtMX          # Z' A'A X
      gSy <- drop((s_R0 - l * s_MR0 + l^2 * s_MtMR0) %*% a)
      HgX <- as.matrix(fH$solve(gX))
      HgSy <- drop(as.matrix(fH$solve(gSy)))
      st$solve_beta <- function()
        .st_solve(crossprod(AX) - ph * crossprod(gX, HgX),
                  crossprod(AX, ASy) - ph * crossprod(gX, HgSy))
      st$resid <- function(beta) {
        beta <- as.numeric(beta)
        e <- ASy - drop(AX %*% beta)
        gv <- gSy - drop(gX %*% beta)
        Hgv <- HgSy - drop(HgX %*% beta)
        # under unit fixed effects H^-1 Z'A'A v are the effects' GLS values
        v <- Sy - drop(X %*% beta)
        list(v = if (random) v else v - Hgv[unit], q = sum(e * e) - ph * sum(gv * Hgv))
      }
    }
    st
  }

  pc <- profile_closures(state, y, p, xnames, n_obs)

  # Which log-determinant routes ran (per period where they differ), and a
  # bound on the error the approximate ones put into ln L at theta: each
  # period's error (Monte-Carlo standard error + truncation bound) times its
  # weight in ln L (the Lee-Yu weight for ln|S_t| and ln|A_t|, 1/2 for ln|H|),
  # summed over the periods.  Summing the standard errors is conservative
  # whatever the correlation of the periods' estimates (the same probes serve
  # periods of one size).
  fams_S <- attr(ldS, "families")
  fams_A <- if (has_M) attr(ldA, "families")
  routes_of <- function(fams, label) {
    if (!length(fams)) return(NULL)
    r <- vapply(seq_len(T), function(t)
      if (!length(rows[[t]])) NA_character_
      else if (is.null(fams[[t]])) "the eigenvalues of the period's matrix"
      else fams[[t]]$route, "")
    u <- unique(r[!is.na(r)])
    if (length(u) == 1L) return(sprintf("%s by %s", label, u))
    sprintf("%s by %s", label, paste(vapply(u, function(x)
      sprintf("%s (periods %s)", x, paste(which(r == x), collapse = ", ")), ""),
      collapse = "; "))
  }
  ld_parts <- c(routes_of(fams_S, "ln|S_t|"), routes_of(fams_A, "ln|A_t|"),
                if (random && has_M) sprintf("ln|H| by %s", fam_H$route))
  approx_any <- any(vapply(c(fams_S, fams_A, if (random && has_M) list(fam_H)),
                           function(f) isTRUE(f$approximate), NA))
  logdet_route <- if (!length(ld_parts)) "exact (no log-determinant)" else
    if (approx_any) paste0("approximate: ", paste(ld_parts, collapse = "; ")) else
      paste0("exact (", paste(ld_parts, collapse = "; "), ")")
  logdet_accuracy <- function(theta) {
    pt <- split_theta(theta)
    zero <- c(se = 0, truncation = 0, estimated = 0)
    acc_periods <- function(fams, coef) {
      out <- zero
      for (t in seq_along(fams)) if (!is.null(fams[[t]]) && isTRUE(fams[[t]]$approximate))
        out <- out + fams[[t]]$accuracy(1, coef)
      ld_scale * out
    }
    out <- acc_periods(fams_S, -pt$rho)
    if (has_M) out <- out + acc_periods(fams_A, -pt$lambda)
    if (random && has_M && isTRUE(fam_H$approximate))
      out <- out + 0.5 * fam_H$accuracy(1, c(pt$phi, -pt$phi * pt$lambda,
                                             pt$phi * pt$lambda^2))
    c(se = out[["se"]], truncation = out[["truncation"]],
      estimated = as.numeric(out[["estimated"]] > 0))
  }

  list(name = "block",
       storage = if (all(period_sparse)) "sparse" else if (!any(period_sparse)) "dense" else "mixed",
       logdet_route = logdet_route, logdet_accuracy = logdet_accuracy,
       params = params, objective = pc$objective, gls = pc$gls, loglik = pc$loglik,
       gradient = block_gradient(environment()))
}

# Periods of at most this many units use dense LAPACK arithmetic under
# storage = "auto".
block_dense_max <- 200L
