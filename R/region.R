# The admissible region of the network coefficients: the interval of each
# coefficient, the point-by-point verdict for several networks, and the
# Region lines that say how each was found.  Eigenvalues of a network come
# from net_spectrum() (R/network.R), which keeps them for the
# log-determinants as well.
#
# One network w with coefficient r: I - t r w is singular for some t in
# (0, 1] exactly when 1/r is a real eigenvalue of w at or beyond r's side,
# so the region around 0 is the interval (1/e_min, 1/e_max), e_min < 0 <
# e_max the extreme real eigenvalues.  kron(I_T, w) has the eigenvalues of
# w, so N x N networks are analysed at size N.  A side without a real
# eigenvalue (no negative one, as for w %*% w with w symmetric; none at all
# for a nilpotent network, whose links only run upstream) leaves the region
# unbounded on that side; it is searched up to a wide box there,
# `unbounded_box_factor` over the spectral radius (over the largest absolute
# row sum when that is 0), and an estimate on the face of the box is
# reported as such.  The extreme eigenvalues:
#   - networks of at most `eigen_max` rows (combined_eigen_max, or the
#     option sorvane.region_eigen_max): all eigenvalues by LAPACK, of the
#     symmetric form when the network is symmetric or symmetric after a
#     diagonal similarity D^1/2 w D^-1/2 (row-normalised contiguities and
#     lattices);
#   - larger symmetric(isable) networks: Lanczos iterations on the
#     symmetric form, without reorthogonalisation (extreme Ritz values are
#     not harmed by it) and O(N) memory; each extreme is moved outwards by
#     the residual bound of its Ritz pair;
#   - other large networks: the rightmost eigenvalues of w and of -w by
#     restarted Arnoldi iterations (arnoldi_rightmost()).  The real part of
#     a complex eigenvalue may be taken for the bound, which can only
#     narrow the interval.
# A non-negative network whose rows all have the same sum s (row-normalised:
# s = 1) has the Perron root s exactly, the largest real eigenvalue; only
# the smallest one is then estimated.
#
# The iterative estimates are not bounds: a Ritz value lies inside the
# spectrum, so an estimate that has not converged makes the interval too
# wide.  They are therefore checked at the estimate (interval_check()): for
# a symmetric form, I - r w_s is positive definite exactly when r is inside
# the region, and a sparse Cholesky factorisation decides it; otherwise the
# sign of det(I - r w) from a sparse LU must be positive (a negative sign
# proves that a real eigenvalue was crossed).  An estimate that fails the
# check moves the bound to the last point between 0 and the estimate that
# passes it (bisection) and the optimiser runs again (pnam_optimize()).
#
# Several networks: the admissible set is every rho for which the filter
# I - t sum_k rho_k W_k stays invertible for t in (0, 1], i.e. no real
# eigenvalue of the combined network A(rho) = sum_k rho_k W_k lies at or
# above 1 (the usual parameter space of higher-order network models; it
# admits a positive and a negative effect whose row sums together exceed 1).
# The set is star-shaped around 0 but neither a box nor convex, so it is
# checked point by point (see combined_region()):
#   1. accept at once when ||A(rho)||_inf < 1 (a bound of the spectral
#      radius of the combination itself, cheap for sparse networks);
#   2. non-negative networks with non-negative coefficients: A(rho) is
#      non-negative, its spectral radius is a real eigenvalue (Perron), and
#      Collatz-Wielandt ratios of power iterates bracket it: exact and
#      cheap unless the bracket holds 1;
#   3. otherwise, for networks of at most `combined_eigen_max` rows, the
#      eigenvalues of A(rho): exact;
#   4. beyond that, the rightmost eigenvalue of A(rho) estimated by Arnoldi
#      iterations on sparse products: no eigenvalue with real part >= 1
#      implies no real eigenvalue >= 1 (a sufficient condition; it is far
#      tighter than the row-sum bound for coefficients of mixed signs).
# Verdicts are remembered per rho.  The optimiser searches the box of twice
# the one-network search intervals of the W_k.  The region itself need not be
# bounded (a network without negative real eigenvalues, such as w %*% w for
# a symmetric w, never makes the filter singular however negative its
# coefficient), so no box holds all of it; an estimate on a face of the box
# is reported as on the edge of the search box.
#
# phi >= 0; lambda gets the one-network interval of M.

combined_eigen_max <- 2000L
combined_box_factor <- 2
unbounded_box_factor <- 10

# Networks up to this many rows get their region from all their eigenvalues.
region_eigen_max <- function() {
  v <- getOption("sorvane.region_eigen_max")
  if (is.numeric(v) && length(v) == 1L && !is.na(v)) as.integer(v) else combined_eigen_max
}

# The interval of one network: `lower`, `upper` (the region, -Inf / Inf on
# a side without a real eigenvalue), `box_lower`, `box_upper` (the search
# limits of such a side), `rule` (a key of interval_phrase), `size`, and
# `check`, NULL for exact intervals, else a function of r telling whether r
# is inside the region (interval_check()); with `check = FALSE` (only the
# search box is wanted) the check is not set up.
network_interval <- function(w, eigen_max = region_eigen_max(), check = TRUE) {
  if (net_is_periodic(w)) return(periodic_interval(w, eigen_max, check))
  d <- nrow(w)
  norm_inf <- net_norm_inf(w)
  if (d <= eigen_max) {
    out <- eigen_interval(net_spectrum(w, 1L, eigen_max), norm_inf)
    out$size <- d
    return(out)
  }
  s <- .st_as_sparse(w)
  sym <- symmetric_form(s)
  # Perron root of a non-negative network with equal row sums: exactly that sum
  rs <- Matrix::rowSums(s)
  perron <- if (all(s@x >= 0) && min(rs) > 0 && max(rs) - min(rs) <= 1e-12 * max(rs))
    max(rs)
  # |e| <= bound for every eigenvalue (the smaller of the largest absolute
  # row and column sums): where an estimate reaches it, the bound is taken,
  # which is sound and needs no check
  bound <- min(norm_inf, max(Matrix::colSums(abs(s))))
  if (!is.null(sym)) {
    lz <- lanczos_extremes(sym, bound, perron = perron)
    e_min <- lz$min
    e_max <- if (is.null(perron)) lz$max else perron
    rule <- "lanczos"
  } else {
    e_max <- if (is.null(perron)) arnoldi_rightmost(s) else perron
    e_min <- -arnoldi_rightmost(-s)
    rule <- "arnoldi"
  }
  e_min <- max(e_min, -bound)
  e_max <- min(e_max, bound)
  sure_min <- e_min <= -bound * (1 - 1e-12)
  sure_max <- !is.null(perron) || e_max >= bound * (1 - 1e-12)
  tiny <- 1e-8 * bound
  out <- extremes_interval(if (e_min < -tiny) e_min, if (e_max > tiny) e_max,
                           max(-e_min, e_max), norm_inf)
  out$rule <- if (sure_min && sure_max) "bound" else rule
  out$size <- d
  if (check && !(sure_min && sure_max)) {
    inside <- interval_check(s, sym)
    out$check <- function(r) abs(r) * bound < 1 || inside(r)
  }
  out
}

# The interval from the most negative and the largest positive real
# eigenvalue (NULL when there is none: that side is unbounded and searched
# up to the box), rad the spectral radius.
extremes_interval <- function(neg, pos, rad, norm_inf) {
  scale <- if (rad > 1e-10 * norm_inf) rad else norm_inf
  list(lower = if (!is.null(neg)) 1 / neg else -Inf,
       upper = if (!is.null(pos)) 1 / pos else Inf,
       box_lower = -unbounded_box_factor / scale, box_upper = unbounded_box_factor / scale,
       rule = "eigenvalues")
}

# A symmetric matrix with the eigenvalues of the sparse network s: s itself
# when symmetric, else D^1/2 s D^-1/2 when that is symmetric; NULL otherwise.
symmetric_form <- function(s) {
  sc <- max(abs(s@x), 0)
  if (Matrix::isSymmetric(s, tol = 1e-12 * sc)) return(s)
  y <- .ld_symmetrise(list(s))
  if (is.null(y)) NULL else y[[1L]]
}

# Is r inside the region of the sparse network s (sym: its symmetric form or
# NULL)?  Exact for a symmetric form (positive definiteness of I - r w_s by
# sparse Cholesky); otherwise the sign of det(I - r s), positive along the
# segment from 0 unless a real eigenvalue was crossed (an even number of
# crossings is not seen).
interval_check <- function(s, sym) {
  I <- Matrix::Diagonal(nrow(s))
  if (!is.null(sym)) {
    function(r) {
      if (r == 0) return(TRUE)
      A <- Matrix::forceSymmetric(methods::as(I - r * sym, "CsparseMatrix"), "U")
      ok <- tryCatch({ Matrix::Cholesky(A, LDL = FALSE); TRUE },
                     warning = function(w) FALSE, error = function(e) FALSE)
      isTRUE(ok)
    }
  } else {
    function(r) {
      if (r == 0) return(TRUE)
      dt <- tryCatch(Matrix::determinant(methods::as(I - r * s, "CsparseMatrix"), logarithm = TRUE),
                     error = function(e) NULL)
      !is.null(dt) && is.finite(dt$modulus) && dt$sign > 0
    }
  }
}

# Extreme eigenvalues of a symmetric sparse matrix by Lanczos iterations
# (.ld_lanczos_block(), R/logdet.R) from a fixed start vector
# (reproducible), three vectors of memory.  Every
# 10 steps the Ritz values of the tridiagonal matrix are taken; each extreme
# is moved outwards by the residual bound beta_j |s_ji| of its Ritz pair.
# The run stops when those residual bounds are below `tol` times `bound`
# (|e| <= bound for every eigenvalue), when the extremes changed by less
# than that over the last 10 steps, when both reached +-bound (the largest
# eigenvalue is not needed when the Perron root is known), or after `steps`.
lanczos_extremes <- function(A, bound, perron = NULL, steps = 300L, tol = 1e-9) {
  d <- nrow(A)
  steps <- min(steps, d)
  # the extremes after j steps (al, be: the recurrence's coefficients, be[j]
  # the norm of the next residual)
  ritz <- function(al, be, j) {
    b <- be[j]
    invariant <- !(b > 1e-12 * bound)
    e <- eigen(.ld_tridiag(al[seq_len(j)], be[seq_len(j - 1L)]), symmetric = TRUE)
    r <- if (invariant) c(0, 0) else b * abs(e$vectors[j, c(j, 1L)])
    list(min = e$values[j] - r[1L], max = e$values[1L] + r[2L], steps = j,
         residual = max(r), invariant = invariant)
  }
  res <- NULL
  done <- function(al, be, j) {
    if (be[j] > 1e-12 * bound && j %% 10L) return(FALSE)
    new <- ritz(al, be, j)
    settled <- !is.null(res) && abs(new$min - res$min) <= tol * bound &&
      (!is.null(perron) || abs(new$max - res$max) <= tol * bound)
    res <<- new
    new$invariant || new$residual <= tol * bound || settled ||
      (new$min <= -bound && (!is.null(perron) || new$max >= bound))
  }
  v <- 1 + 0.5 * sin(seq_len(d) * 12.9898)
  lz <- .ld_lanczos_block(function(V) .ld_mult(A, V, plain = TRUE), matrix(v, d), steps,
                          NULL, 0, done = done)
  # (the run may have stopped at the last step or on an invariant space
  # without asking done())
  if (is.null(res) || res$steps != lz$len)
    res <- ritz(lz$alpha[, 1L], lz$beta[, 1L], lz$len)
  res[c("min", "max", "steps", "residual")]
}

# How each interval was found, for the Region line (d: the network's size).
interval_phrase <- function(rule, d) {
  switch(rule,
    eigenvalues = sprintf("from the extreme real eigenvalues (all eigenvalues of the %d x %d network)", d, d),
    lanczos = sprintf(paste0("from the extreme eigenvalues of the %d x %d network estimated by ",
                             "Lanczos iterations on its symmetric form (the estimate is checked ",
                             "by a sparse Cholesky factorisation of the filter)"), d, d),
    arnoldi = sprintf(paste0("from the rightmost eigenvalues of W and -W (%d x %d) estimated by ",
                             "Arnoldi iterations (the estimate is checked by the sign of the ",
                             "filter's determinant)"), d, d),
    bound = sprintf(paste0("from the bound of the spectral radius by the largest absolute ",
                           "row or column sum, reached by the extreme eigenvalues of the ",
                           "%d x %d network (Lanczos or Arnoldi estimates)"), d, d),
    periods = "the intersection of the periods' intervals",
    rule)
}

# The combined network A(rho) = sum_k rho_k W_k.
combine_networks <- function(W, rho) {
  A <- W[[1L]] * rho[1L]
  for (k in seq_along(W)[-1L]) A <- A + W[[k]] * rho[k]
  A
}

# Rightmost eigenvalue (largest real part) of a square matrix by restarted
# Arnoldi iterations on matrix-vector products only; an estimate, exact
# when the Krylov space becomes invariant.  The start vector is fixed, so
# the verdicts are reproducible.
arnoldi_rightmost <- function(A, m = 40L, restarts = 4L) {
  d <- nrow(A)
  m <- min(m, d)
  v <- 1 + 0.5 * sin(seq_len(d) * 12.9898)
  best <- -Inf
  for (r in seq_len(restarts)) {
    V <- matrix(0, d, m + 1L)
    H <- matrix(0, m + 1L, m)
    V[, 1L] <- v / sqrt(sum(v^2))
    j <- 0L
    for (jj in seq_len(m)) {
      j <- jj
      w <- as.numeric(A %*% V[, jj])
      Vj <- V[, seq_len(jj), drop = FALSE]
      for (pass in 1:2) {                      # Gram-Schmidt, twice
        h <- drop(crossprod(Vj, w))
        w <- w - drop(Vj %*% h)
        H[seq_len(jj), jj] <- H[seq_len(jj), jj] + h
      }
      H[jj + 1L, jj] <- sqrt(sum(w^2))
      if (H[jj + 1L, jj] <= 1e-12 * max(1, abs(H[seq_len(jj), jj]))) break
      V[, jj + 1L] <- w / H[jj + 1L, jj]
    }
    e <- eigen(H[seq_len(j), seq_len(j), drop = FALSE])
    k <- which.max(Re(e$values))
    best <- max(best, Re(e$values[k]))
    if (H[j + 1L, j] <= 1e-12 * max(1, abs(H[seq_len(j), j]))) break   # invariant: exact
    # residual of the Ritz pair: |h_{j+1,j}| times the last entry of its vector
    if (H[j + 1L, j] * Mod(e$vectors[j, k]) <= 1e-8 * max(1, Mod(e$values[k]))) break
    x <- V[, seq_len(j), drop = FALSE] %*% e$vectors[, k]
    v <- Re(x) + Im(x)
    if (!all(is.finite(v)) || sum(v^2) == 0) break
  }
  best
}

# Lower and upper bounds of the Perron root of a non-negative matrix A: for
# any positive x, min_i (A x)_i / x_i <= rho(A) <= max_i (A x)_i / x_i
# (Collatz-Wielandt); power iterations sharpen x.
perron_bracket <- function(A, edge = 1, iter = 100L, tol = 1e-9) {
  x <- rep(1, nrow(A))
  lo <- 0
  hi <- Inf
  for (i in seq_len(iter)) {
    z <- as.numeric(A %*% x)
    r <- z / x
    lo <- max(lo, min(r))
    hi <- min(hi, max(r))
    if (hi < edge || lo >= edge || hi - lo <= tol * hi) break   # decided
    x <- z / max(z) + 1e-12                      # keep x strictly positive
  }
  c(lo, hi)
}

# The admissible region of several network coefficients (see the comment
# above): a verdict function feasible(rho) and a description of the rule.
# Networks of different kinds (N x N or per period beside n x n ones, of a
# panel of N units and T periods) are combined as matrices of the stacked
# panel.
combined_region <- function(W, eigen_max = combined_eigen_max, N = NULL, T = NULL) {
  if (!is.null(N) && length(unique(vapply(W, net_kind, "", N = N))) > 1L)
    W <- lapply(W, net_stacked, N = N, T = T)
  d <- nrow(W[[1L]])
  K <- length(W)
  exact <- d <= eigen_max
  edge <- 1 - 1e-7
  nonneg <- all(vapply(W, function(w) all((if (inherits(w, "Matrix")) w@x else w) >= 0), NA))
  if (any(vapply(W, inherits, NA, what = "Matrix"))) {
    # sparse networks: the values of every W_k on the union of their
    # patterns, so that A(rho) costs one product of an nnz x K matrix
    S <- lapply(W, .st_as_sparse)
    U <- S[[1L]]
    U@x[] <- 1
    for (k in seq_len(K)[-1L]) { sk <- S[[k]]; sk@x[] <- 1; U <- U + sk }
    keys <- .st_keys(U)
    X <- matrix(0, length(keys), K)
    for (k in seq_len(K)) X[match(.st_keys(S[[k]]), keys), k] <- S[[k]]@x
    rows <- U@i + 1L
    combine <- function(rho) {
      v <- drop(X %*% rho)
      list(rowabs = max(rowsum(abs(v), rows, reorder = FALSE)),
           matrix = function() { A <- U; A@x <- v; A })
    }
  } else {
    combine <- function(rho) {
      A <- combine_networks(W, rho)
      list(rowabs = max(rowSums(abs(A))), matrix = function() A)
    }
  }
  rightmost <- function(A) {
    if (exact) {
      ev <- eigen(as.matrix(A), only.values = TRUE)$values
      rad <- max(1, Mod(ev))
      re <- Re(ev)[abs(Im(ev)) <= 1e-8 * rad]   # real eigenvalues
      if (length(re)) max(re) else -Inf
    } else arnoldi_rightmost(A)
  }
  verdict <- .st_memo(function(...) {
    rho <- c(...)
    cb <- combine(rho)
    if (cb$rowabs < edge) return(TRUE)
    A <- cb$matrix()
    if (nonneg && all(rho >= 0)) {
      # Perron-Frobenius: the spectral radius of a non-negative matrix is a
      # real eigenvalue, bracketed by Collatz-Wielandt ratios
      br <- perron_bracket(A, edge)
      if (br[2L] < edge) return(TRUE)
      if (br[1L] >= edge) return(FALSE)
    }
    rightmost(A) < edge
  }, size = 64L)
  feasible <- function(rho) {
    rho <- as.numeric(rho)
    if (length(rho) != length(W) || !all(is.finite(rho))) return(FALSE)
    isTRUE(verdict(rho))
  }
  list(feasible = feasible, exact = exact,
       rule = if (exact)
         sprintf("no real eigenvalue of sum_k rho_k W_k at or above 1 (eigenvalues of the %d x %d combined network)", d, d)
       else
         sprintf("no eigenvalue of sum_k rho_k W_k with real part at or above 1 (Arnoldi estimate on the %d x %d combined network; sufficient for invertibility)", d, d))
}

# The region of several per-period networks: the stacked filter is block
# diagonal, so it is invertible along the segment from 0 exactly when every
# period's filter is; each period is judged by combined_region().
periodic_region <- function(W, eigen_max = combined_eigen_max) {
  T <- length(W[[1L]])
  filled <- which(vapply(seq_len(T), function(t) nrow(net_block(W[[1L]], t)) > 0L, NA))
  regs <- lapply(filled, function(t)
    combined_region(lapply(W, net_block, t = t), eigen_max = eigen_max))
  list(feasible = function(rho) all(vapply(regs, function(r) r$feasible(rho), NA)),
       exact = all(vapply(regs, `[[`, NA, "exact")),
       rule = paste0(regs[[1L]]$rule, sprintf(", in each of the %d periods", T)))
}

# The search interval of one network's coefficient from its interval iv:
# the region's bound shrunk by 1e-7, or the box where the region is
# unbounded (or reaches beyond the box); `kind` says which, per side.
search_interval <- function(iv, shrink = 1 - 1e-7) {
  lo_box <- !is.finite(iv$lower) || iv$lower < iv$box_lower
  up_box <- !is.finite(iv$upper) || iv$upper > iv$box_upper
  list(lower = if (lo_box) iv$box_lower else iv$lower * shrink,
       upper = if (up_box) iv$box_upper else iv$upper * shrink,
       kind = c(lower = if (lo_box) "box" else "region", upper = if (up_box) "box" else "region"))
}

# The Region line of one network's coefficient.
interval_rule <- function(name, iv, si) {
  side <- function(kind, bound, search, sign, dir) {
    if (kind == "region") return(list(show = sprintf("%.4g", search), note = NULL))
    list(show = if (is.finite(bound)) sprintf("%.4g", bound) else sprintf("%sInf", sign),
         note = sprintf("%s: searched %s %.4g",
                        if (is.finite(bound)) sprintf("bound beyond the search box")
                        else sprintf("no %s real eigenvalue", if (sign == "-") "negative" else "positive"),
                        dir, search))
  }
  lo <- side(si$kind[["lower"]], iv$lower, si$lower, "-", "from")
  up <- side(si$kind[["upper"]], iv$upper, si$upper, "", "to")
  notes <- c(lo$note, up$note)
  sprintf("%s in (%s, %s)%s, %s%s", name, lo$show, up$show,
          if (length(notes)) sprintf(" (%s)", paste(notes, collapse = "; ")) else "",
          interval_phrase(iv$rule, iv$size),
          if (!is.null(iv$periods)) sprintf(", in each of the %d periods", iv$periods) else "")
}

#' @noRd
pnam_bounds <- function(frame, eigen_max = region_eigen_max()) {
  K <- length(frame$W)
  w_iv <- NULL
  kind <- list()
  check <- list()
  if (K == 0L) {                                   # error-only model
    lower <- upper <- numeric(0)
    feasible <- function(theta) all(is.finite(theta))
    rule <- character(0)
    box <- FALSE
  } else if (K == 1L) {
    iv <- w_iv <- network_interval(frame$W[[1L]], eigen_max)
    si <- search_interval(iv)
    lower <- si$lower
    upper <- si$upper
    kind[[names(frame$W)]] <- si$kind
    check[names(frame$W)] <- list(iv$check)
    feasible <- function(theta) all(is.finite(theta))
    rule <- interval_rule(names(frame$W), iv, si)
    box <- FALSE
  } else {
    sis <- lapply(frame$W, function(w)
      search_interval(network_interval(w, eigen_max, check = FALSE)))
    lower <- combined_box_factor * vapply(sis, `[[`, 0, "lower")
    upper <- combined_box_factor * vapply(sis, `[[`, 0, "upper")
    reg <- if (all(vapply(frame$W, net_is_periodic, NA)))
      periodic_region(unname(frame$W), eigen_max = eigen_max)
    else combined_region(unname(frame$W), eigen_max = eigen_max, N = frame$N, T = frame$T)
    feasible <- function(theta) reg$feasible(theta[seq_len(K)])
    rule <- c(reg$rule, sprintf("searched in the box %s",
                                paste(sprintf("%s in (%.4g, %.4g)", names(frame$W), lower, upper),
                                      collapse = ", ")))
    box <- TRUE
    for (nm in names(frame$W)) kind[[nm]] <- c(lower = "box", upper = "box")
  }
  if (identical(frame$effects, "random")) {
    lower <- c(lower, 0)
    upper <- c(upper, Inf)
  }
  if (!is.null(frame$M)) {
    # an error network that is the lag network has its interval already
    iv <- if (K == 1L && identical(frame$M, frame$W[[1L]]) && !is.null(w_iv)) w_iv
          else network_interval(frame$M, eigen_max)
    si <- search_interval(iv)
    lower <- c(lower, si$lower)
    upper <- c(upper, si$upper)
    kind$lambda <- si$kind
    check["lambda"] <- list(iv$check)
    rule <- c(rule, interval_rule("lambda", iv, si))
  }
  names(lower) <- names(upper) <- frame_params(frame)
  list(lower = lower, upper = upper, feasible = feasible, rule = rule, K = K,
       box = box, kind = kind, check = check[!vapply(check, is.null, NA)])
}


# The interval around 0 on which I - r w is invertible, from the eigenvalues
# of w (as network_interval() does for one matrix): a side without a real
# eigenvalue is unbounded.
eigen_interval <- function(ev, norm_inf) {
  rad <- max(Mod(ev), 0)
  re <- Re(ev)[abs(Im(ev)) <= 1e-9 * rad]
  neg <- re[re < -1e-12 * rad & rad > 1e-10 * norm_inf]
  pos <- re[re > 1e-12 * rad & rad > 1e-10 * norm_inf]
  extremes_interval(if (length(neg)) min(neg), if (length(pos)) max(pos), rad, norm_inf)
}

# The invertibility interval of a block-diagonal network: the union of the
# periods' eigenvalues, so the intersection of their intervals (and of
# their search boxes); r is inside when it is inside every period's.
periodic_interval <- function(w, eigen_max = region_eigen_max(), check = TRUE) {
  linked <- which(vapply(w, Matrix::nnzero, 0) > 0)
  ivs <- lapply(linked, function(t) {
    ev <- net_spectrum(w, t, eigen_max)
    iv <- if (!is.null(ev)) eigen_interval(ev, net_norm_inf(w[[t]]))
          else network_interval(w[[t]], eigen_max, check)
    iv$size <- nrow(w[[t]])
    iv
  })
  rules <- unique(vapply(ivs, `[[`, "", "rule"))
  get <- function(what) vapply(ivs, `[[`, 0, what)
  checks <- Filter(Negate(is.null), lapply(ivs, `[[`, "check"))
  list(lower = max(get("lower")), upper = min(get("upper")),
       box_lower = max(get("box_lower")), box_upper = min(get("box_upper")),
       rule = if (length(rules) == 1L) rules else "periods", size = max(get("size")),
       periods = length(w),
       check = if (length(checks)) function(r) all(vapply(checks, function(f) f(r), NA)))
}
