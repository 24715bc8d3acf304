# The block engine: the four profile likelihoods for networks that link units
# within periods only, possibly different in every period, on balanced or
# unbalanced panels.  The kinds of effects reach it as the frame transformed
# them (R/variants.R): unit, period and two-way fixed effects and the pooled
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
#
# A network that is the same in every period of a balanced panel is one
# block shared by all periods: S = kron(I_T, S_N), ln|S| = T ln|S_N|
# evaluated once, and Z'A'AZ = T A_N'A_N.  This is the structured engine
# (R/engine-structured.R).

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
      all(vapply(nets, function(w) net_is_periodic(w) && length(w) == frame$T ||
                   layout_of(frame)$balanced && net_is_square(w, frame$N), NA))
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
  block_result(block_build(frame, storage, logdet, logdet_control), "block")
}

# The engine's state, built in one environment by named steps: the frame's
# input and blocks, the networks in the arithmetic of their blocks, the
# products formed once, the log-determinants, the covariance of random
# effects and network errors, and the evaluation at one parameter point.
# `inp` is the checked input of the frame (engine_input()).
block_build <- function(frame, storage, logdet, logdet_control, inp = engine_input(frame)) {
  e <- list2env(inp, envir = new.env(parent = topenv()))
  e$frame <- frame
  e$storage <- storage
  e$logdet <- logdet
  e$logdet_control <- logdet_control
  block_layout(e)
  block_networks(e)
  block_products(e)
  block_logdets(e)
  block_covariance(e)
  block_state(e)
  e
}

# The rows of each period, the unit of each row and the periods of each
# unit; and the blocks.  A static network (N x N, the same in every period
# of a balanced panel) is one block shared by the T periods: its
# log-determinant is evaluated once and weighted by T, and its products take
# all periods in one reshaped N x Tq product (net_apply()).  Per-period
# networks make one block per period (weight 1; empty periods weigh 0).
block_layout <- function(e) eval(quote({
  balanced <- layout_of(frame)$balanced
  static <- balanced && !any(vapply(c(W, if (has_M) list(M)), net_is_periodic, NA))
  # a balanced panel is stacked period-major: its periods' rows need no split
  rows <- if (balanced && n == N * T) lapply(seq_len(T), function(t) (t - 1L) * N + seq_len(N))
          else layout_of(frame)$rows
  if (sum(lengths(rows)) != n)
    stop("the frame's rows do not match its periods", call. = FALSE)
  unit <- layout_of(frame)$row_unit
  Ti <- tabulate(unit, N)
  layout <- layout_of(frame)
  if ((recentre || ld_scale != 1 || n_obs != n) && !balanced)
    stop("the Lee-Yu transformation needs a balanced panel", call. = FALSE)
  sizes <- if (static) N else as.numeric(lengths(rows))
  weight <- if (static) T else as.numeric(sizes > 0)
  nb <- length(sizes)
}), e)

# The networks as blocks, in sparse or dense arithmetic per block: sparse
# for a block of more than 200 units whose networks fill at most a tenth of
# its matrix (LAPACK on a few hundred rows is faster than any sparse route),
# unless `storage` says otherwise.  Static networks next to per-period ones
# are repeated per period.
block_networks <- function(e) eval(quote({
  if (!static) {
    W <- lapply(W, net_per_period, T = T)
    if (has_M) M <- net_per_period(M, T)
    for (t in seq_len(T)) {
      sz <- c(vapply(W, function(w) nrow(w[[t]]), 0), if (has_M) nrow(M[[t]]))
      if (any(sz != sizes[t]))
        stop(sprintf("the networks of period %d have %s rows, but the period has %d observations",
                     t, paste(unique(sz), collapse = "/"), sizes[t]), call. = FALSE)
    }
  }
  block_sparse <- vapply(seq_len(nb), function(b) {
    storage == "sparse" || (storage == "auto" && sizes[b] > block_dense_max &&
      .st_density(lapply(c(W, if (has_M) list(M)), function(w) .st_as_sparse(net_block(w, b))),
                  sizes[b]) <= 0.1)
  }, NA)
  prep <- function(w) {
    one <- function(x, b) if (block_sparse[b]) .st_as_sparse(x) else {
      x <- as.matrix(x)
      storage.mode(x) <- "double"
      x
    }
    if (static) return(one(w, 1L))
    for (t in seq_len(T)) w[[t]] <- one(w[[t]], t)
    w
  }
  W <- lapply(W, prep)
  m <- if (has_M) prep(M)
  # a network (or its transpose) applied to every column of Z
  apply_net <- function(net, Z, trans = FALSE) net_apply(net, Z, N, T, layout, trans)
  usum <- function(Z) {
    Z <- as.matrix(Z)
    out <- matrix(0, N, ncol(Z))
    if (ncol(Z)) out[sort(unique(unit)), ] <- rowsum(Z, unit, reorder = TRUE)
    out
  }
}), e)

# Products with the networks, formed once: R0 = [y, W_1 y, ..., W_K y] (so
# that S y = R0 c(1, -rho)) and, with an error network, M R0 and M X.
# Under Lee-Yu with period effects every network acts as Q_N w Q_N on the
# panel already demeaned across units: each product is demeaned again
# within its period, and each period's log-determinant loses ln(1 - sum
# rho) (the eigenvalue 1 of a row-normalised network).
block_products <- function(e) eval(quote({
  rc <- if (recentre) function(Z) recentre_periods(Z, N, T) else identity
  R0 <- cbind(y, if (K) rc(fe_response_lags(frame, function(z)
    do.call(cbind, lapply(W, apply_net, Z = z)))))
  colnames(R0) <- NULL
  if (has_M) {
    MR0 <- rc(apply_net(m, R0))
    MX <- rc(apply_net(m, X))
  }
}), e)

# ln|I - sum_k c_k w_kb| summed over the blocks with their weights: from the
# eigenvalues kept with a single per-period network for dense periods
# (net_spectrum(), R/network.R), else from the block's matrix family, set up
# by .ld_setup() (exact or approximate, "auto" deciding per block by the
# predicted fill).  A period whose matrices are those of an earlier period
# shares its family, so a network repeated in every period is analysed (and
# its probes run) once.  The approximate route draws its probes from a
# fixed seed: blocks of the same size see the same probes, and the
# objective is deterministic.
block_logdet <- function(e, nets, ev) eval(quote({
  if (!length(nets)) {
    f0 <- function(coef) 0
    attr(f0, "families") <- list()
    return(f0)
  }
  fam <- vector("list", nb)
  for (b in seq_len(nb)) {
    if (!sizes[b] || !(is.null(ev[[b]]) || block_sparse[b])) next
    Lb <- lapply(nets, net_block, b)
    for (u in seq_len(b - 1L)) {
      if (!is.null(fam[[u]]) && block_sparse[u] == block_sparse[b] &&
          identical(lapply(nets, net_block, u), Lb)) {
        fam[[b]] <- fam[[u]]
        break
      }
    }
    if (is.null(fam[[b]]))
      fam[[b]] <- .ld_setup(Lb, sizes[b], block_sparse[b], logdet = logdet,
                            control = logdet_control)
  }
  used <- sum(weight)
  out <- .st_memo(function(coef) {
    s <- 0
    for (b in seq_len(nb)) if (sizes[b])
      s <- s + weight[b] * (if (is.null(fam[[b]])) sum(log(Mod(1 - coef * ev[[b]])))
                            else fam[[b]]$logdet(1, -coef))
    if (recentre) s <- s - used * log(1 - sum(coef))
    ld_scale * s
  })
  attr(out, "families") <- fam
  out
}), list2env(list(nets = nets, ev = ev), envir = new.env(parent = e)))

block_logdets <- function(e) eval(quote({
  no_ev <- vector("list", nb)
  block_spectra <- function(w) lapply(seq_len(T), function(t) net_spectrum(w, t))
  ldS <- block_logdet(environment(), W,
                      if (K == 1L && !static && storage != "sparse" && net_is_periodic(frame$W[[1L]]))
                        block_spectra(frame$W[[1L]]) else no_ev)
  if (has_M)
    ldA <- block_logdet(environment(), list(m),
                        if (!static && storage != "sparse" && net_is_periodic(frame$M))
                          block_spectra(frame$M) else no_ev)
}), e)

# The covariance side.  Fixed effects are concentrated out under the error
# filter by their GLS projection (R/concentrate.R): for period and two-way
# effects through fe_error_projector(), for unit effects through H =
# Z'A'AZ (as random effects with phi -> Inf).  Static networks on a balanced
# panel need less: A commutes with the within transformation, so unit
# effects need no projection, and after the two-way demeaning the two-way
# projection is that of period effects.  Random effects: the unit sums of
# the products; with an error network, H = I + phi Z'A'AZ.
block_covariance <- function(e) eval(quote({
  project_at <- NULL
  unit_fe_M <- FALSE
  if (has_M) {
    unit_fe_M <- fe_direct(frame) && effects == "fixed" && !static
    if (fe_direct(frame) && effects != "fixed") {
      row_period <- integer(n)
      for (t in seq_len(T)) row_period[rows[[t]]] <- t
      project_at <- .st_memo(fe_error_projector(
        if (static) "time" else effects, m, apply_net, usum, unit, row_period, N, T, Ti,
        sparse = storage == "sparse" || N > block_dense_max), size = 4L)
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
    L12 <- unit_error_grams(m, unit, rows, N, T)
    L1 <- L12$L1; L2 <- L12$L2
    h_sparse <- storage == "sparse" ||
      (storage == "auto" && N > block_dense_max && .st_density(list(L1, L2), N) <= 0.1)
    if (unit_fe_M) {
      # unit effects: the projection off A Z solves with H = Z'A'AZ (the
      # limit phi -> Inf of the random-effects weight), exactly factorised
      gram <- unit_gram_factor(L12, Ti, N, h_sparse)
      factor_H <- function(phi, lambda) gram(lambda)
    } else {
      if (logdet == "approximate") h_sparse <- TRUE
      # H = I + phi Z'A'AZ >= I for phi >= 0
      fam_H <- .ld_setup(list(Matrix::Diagonal(x = as.numeric(Ti)), L1, L2), N,
                         h_sparse, symmetric = TRUE, logdet = logdet,
                         control = logdet_control,
                         lower = function(d, coef) if (coef[1L] >= 0) d else -Inf)
      # the factors at the point and at the shifted points of its
      # derivatives (R/gradient.R); fewer where each is large
      factor_H <- .st_memo(function(phi, lambda)
        fam_H$factor(1, c(phi, -phi * lambda, phi * lambda^2)),
        size = if (N <= 2e5) 6L else 3L)
    }
  } else if (!has_M) {
    XtX <- crossprod(X); XtR0 <- crossprod(X, R0)
  }
  split_theta <- theta_splitter(params, K, random, has_M)
}), e)

# Everything an evaluation needs at one parameter point: the
# log-determinant terms, `solve_beta()` for the GLS coefficients and
# `resid(beta)`, the residual v = S y - X beta with its weighted square
# q = v' Omega^-1 v (e'e with e = A v for fixed effects with errors).
block_state <- function(e) eval(quote({
  state_random <- function(st, pt, a, Sy) {
    g <- pt$phi / (1 + pt$phi * Ti)
    if (!all(is.finite(g))) return(NULL)
    st$ldO <- sum(log1p(pt$phi * Ti))
    sSy <- drop(sR0 %*% a)
    st$solve_beta <- function()
      .st_solve(XtX - crossprod(sX, g * sX), (XtR0 - crossprod(sX, g * sR0)) %*% a)
    st$normal <- function() XtX - crossprod(sX, g * sX)
    st$resid <- function(beta) {
      v <- Sy - drop(X %*% beta)
      sv <- sSy - drop(sX %*% beta)
      list(v = v, q = sum(v * v) - sum(g * sv * sv))
    }
    st
  }
  state_error <- function(st, pt, a, Sy) {
    l <- pt$lambda
    st$ldB <- ldA(l)
    if (is.null(project_at)) return(gls_state_error(st, X, MX, R0, MR0, a, Sy, l))
    P <- project_at(l)
    if (is.null(P)) return(st)        # A singular: no GLS step
    gls_state_projected(st, X, MX, R0, MR0, a, Sy, l, P)
  }
  # random effects with network errors, Omega^-1 = A'A - phi A'AZ H^-1 Z'A'A;
  # unit fixed effects with network errors, A'A - A'AZ H^-1 Z'A'A with
  # H = Z'A'AZ (e'e after the GLS projection off A Z)
  state_woodbury <- function(st, pt, a, Sy) {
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
    st$normal <- function() crossprod(AX) - ph * crossprod(gX, HgX)
    st$resid <- function(beta) {
      beta <- as.numeric(beta)
      e <- ASy - drop(AX %*% beta)
      gv <- gSy - drop(gX %*% beta)
      Hgv <- HgSy - drop(HgX %*% beta)
      # under unit fixed effects H^-1 Z'A'A v are the effects' GLS values
      v <- Sy - drop(X %*% beta)
      list(v = if (random) v else v - Hgv[unit], q = sum(e * e) - ph * sum(gv * Hgv))
    }
    st
  }
  state <- function(theta) {
    pt <- split_theta(theta)
    if (!pt$finite) return(NULL)
    a <- c(1, -pt$rho)
    Sy <- drop(R0 %*% a)
    st <- list(ldS = ldS(pt$rho), ldB = 0, ldO = 0)
    if (!random && !has_M) gls_state_plain(st, X, XtX, XtR0, a, Sy)
    else if (random && !has_M) state_random(st, pt, a, Sy)
    else if (!random && !unit_fe_M) state_error(st, pt, a, Sy)
    else state_woodbury(st, pt, a, Sy)
  }
}), e)

# The engine list of a built state `e`: the profile closures, the
# log-determinant routes and their accuracy, and the gradient.  `name` is
# "block", or "structured" for the static route of engine_structured(),
# which labels its log-determinants as those of the N x N matrices.
block_result <- function(e, name) {
  e$state <- remembered_state(e$state)     # shared by objective and derivatives
  e$derivs <- block_derivatives(e)
  pc <- profile_closures(e$state, e$y, e$p, e$xnames, e$n_obs)
  block_routes(e, structured = name == "structured")
  storage <- if (all(e$block_sparse)) "sparse" else if (!any(e$block_sparse)) "dense" else "mixed"
  out <- list(name = name, storage = storage)
  if (name == "structured") out$factorisation <- e$factorisation
  c(out, list(logdet_route = e$logdet_route, logdet_accuracy = e$logdet_accuracy,
              params = e$params, objective = pc$objective, gls = pc$gls, loglik = pc$loglik,
              gradient = e$derivs$gradient, hessian = e$derivs$hessian,
              full_hessian = e$derivs$full_hessian))
}

# Which log-determinant routes ran (per period where they differ), and a
# bound on the error the approximate ones put into ln L at theta: each
# block's error (Monte-Carlo standard error + truncation bound) times its
# weight in ln L (the Lee-Yu weight times the block's periods for ln|S_b|
# and ln|A_b|, 1/2 for ln|H|), summed over the blocks.  Summing the standard
# errors is conservative whatever the correlation of the periods' estimates
# (the same probes serve periods of one size).
block_routes <- function(e, structured) {
  e$structured <- structured
  eval(block_routes_code, e)
}
block_routes_code <- quote({
  fams_S <- attr(ldS, "families")
  fams_A <- if (has_M) attr(ldA, "families")
  H_fam <- if (random && has_M) list(fam_H)
  approx_any <- any(vapply(c(fams_S, fams_A, H_fam), function(f) isTRUE(f$approximate), NA))
  if (structured) {
    # one block: ln|S_N|, ln|A_N| and ln|H| (an error-only model has no
    # ln|S_N|: its route is that of ln|A_N|)
    fams <- c(if (K) list(fams_S[[1L]]), if (has_M) list(fams_A[[1L]]), H_fam)
    labels <- c(if (K) "ln|S_N|", if (has_M) "ln|A_N|", if (random && has_M) "ln|I + T phi A A'|")
    factorisation <- if (K) fams_S[[1L]]$route else "none (no lag network)"
    logdet_route <- if (!length(fams)) "exact (no log-determinant)" else
      if (!approx_any) paste0("exact (", fams[[1L]]$route, ")") else
        paste0("approximate: ", paste(sprintf("%s by %s", labels,
                                              vapply(fams, `[[`, "", "route")),
                                      collapse = "; "))
  } else {
    routes_of <- function(fams, label) {
      if (!length(fams)) return(NULL)
      r <- vapply(seq_len(T), function(t) {
        b <- if (static) 1L else t
        if (!sizes[b]) NA_character_
        else if (is.null(fams[[b]])) "the eigenvalues of the period's matrix"
        else fams[[b]]$route
      }, "")
      u <- unique(r[!is.na(r)])
      if (length(u) == 1L) return(sprintf("%s by %s", label, u))
      sprintf("%s by %s", label, paste(vapply(u, function(x)
        sprintf("%s (periods %s)", x, paste(which(r == x), collapse = ", ")), ""),
        collapse = "; "))
    }
    ld_parts <- c(routes_of(fams_S, "ln|S_t|"), routes_of(fams_A, "ln|A_t|"),
                  if (random && has_M) sprintf("ln|H| by %s", fam_H$route))
    logdet_route <- if (!length(ld_parts)) "exact (no log-determinant)" else
      if (approx_any) paste0("approximate: ", paste(ld_parts, collapse = "; ")) else
        paste0("exact (", paste(ld_parts, collapse = "; "), ")")
  }
  logdet_accuracy <- function(theta) {
    pt <- split_theta(theta)
    acc_blocks <- function(fams, coef) {
      out <- c(se = 0, truncation = 0, estimated = 0)
      for (b in seq_along(fams)) if (!is.null(fams[[b]]) && isTRUE(fams[[b]]$approximate))
        out <- out + weight[b] * fams[[b]]$accuracy(1, coef)
      ld_scale * out
    }
    out <- acc_blocks(fams_S, -pt$rho)
    if (has_M) out <- out + acc_blocks(fams_A, -pt$lambda)
    if (random && has_M && isTRUE(fam_H$approximate))
      out <- out + 0.5 * fam_H$accuracy(1, c(pt$phi, -pt$phi * pt$lambda,
                                             pt$phi * pt$lambda^2))
    c(se = out[["se"]], truncation = out[["truncation"]],
      estimated = as.numeric(out[["estimated"]] > 0))
  }
})

# Periods of at most this many units use dense LAPACK arithmetic under
# storage = "auto".
block_dense_max <- 200L
