# What a network does to the panel.
#
# A network of the model frame comes in one of three kinds:
#
#   * "static":   one N x N matrix, the same in every period.  On the
#                 stacked (period-major) panel it acts as kron(I_T, w).
#   * "periodic": one N_t x N_t matrix per period, over the units present
#                 in that period (a list of class "pnam_periodic").  On the
#                 stacked panel it acts as bdiag(w_1, ..., w_T).
#   * "stacked":  one n x n matrix of the stacked panel whose links cross
#                 periods (balanced panels only; fitted by the dense engine).
#
# The rest of the package never tells the kinds apart itself: it asks this
# file to apply a network to panel columns, to build the filter
# S = I - sum_k c_k W_k of a block, to solve with that filter, for the
# stacked n x n form, the blocks of the periods, the largest absolute row
# sum, and the spectrum of a block.  The spectrum is computed lazily, once,
# and kept with the network (in an environment shared by its copies), so
# the region of the parameters and the log-determinants read the same
# eigenvalues.
#
# For T = 1 the static and stacked kinds coincide; a square matrix of N
# rows is then static.

# Kind of a frame network: "static", "periodic" or "stacked".
net_kind <- function(w, N) {
  if (inherits(w, "pnam_periodic")) "periodic"
  else if (nrow(w) == N) "static"
  else "stacked"
}

net_is_periodic <- function(w) inherits(w, "pnam_periodic")

# The matrix acting on the rows of period t: block t of a per-period
# network, the network itself when it is the same in every period.
net_block <- function(w, t) if (inherits(w, "pnam_periodic")) w[[t]] else w

# The T blocks of a static or per-period network, as a plain list.
net_blocks <- function(w, T) {
  if (inherits(w, "pnam_periodic")) unclass(w)[seq_along(w)]
  else rep(list(w), T)
}

# A static N x N network as one network per period (the same sparse matrix
# in every period).
net_per_period <- function(w, T) {
  if (inherits(w, "pnam_periodic")) return(w)
  s <- .st_as_sparse(w)
  structure(rep(list(s), T), class = "pnam_periodic", row_normalised = is_row_normalised(s))
}

# The rows of each period of the stacked panel: period-major, from the
# layout of an unbalanced panel when one is given.
net_period_rows <- function(N, T, layout = NULL, n = NULL) {
  if (!is.null(layout) && !is.null(layout$row_period))
    return(split(seq_along(layout$row_period), factor(layout$row_period, seq_len(T))))
  lapply(seq_len(T), function(t) (t - 1L) * N + seq_len(N))
}

# W Z (or W' Z) for every column of a stacked matrix Z: a static network
# period by period (all periods and columns in one product), a per-period
# network on the rows of each period, a stacked one on the whole panel.
net_apply <- function(w, Z, N, T, layout = NULL, trans = FALSE) {
  Z <- as.matrix(Z)
  q <- ncol(Z)
  if (!q) return(Z)
  mult <- if (trans) function(a, b) as.matrix(Matrix::crossprod(a, b))
          else function(a, b) as.matrix(a %*% b)
  if (inherits(w, "pnam_periodic")) {
    rows <- net_period_rows(N, T, layout)
    out <- Z
    for (t in seq_along(w)) {
      r <- rows[[t]]
      if (length(r)) out[r, ] <- mult(w[[t]], Z[r, , drop = FALSE])
    }
    return(out)
  }
  if (nrow(w) == N && nrow(Z) == N * T) {
    out <- mult(w, matrix(Z, N, T * q))
    dim(out) <- c(N * T, q)
    return(out)
  }
  mult(w, Z)
}

# [W_1 z, ..., W_K z] for one stacked vector z.
net_apply_all <- function(W, z, N, T, layout = NULL) {
  n <- length(z)
  matrix(vapply(W, function(w) drop(net_apply(w, z, N, T, layout)), numeric(n)),
         n, length(W))
}

# The network as a matrix of the stacked panel: sparse (kron(I_T, w),
# bdiag of the periods, or the n x n matrix itself), or a dense base matrix
# with `dense = TRUE`.
net_stacked <- function(w, N, T, dense = FALSE) {
  if (inherits(w, "pnam_periodic"))
    w <- methods::as(Matrix::bdiag(unclass(w)[seq_along(w)]), "CsparseMatrix")
  else if (nrow(w) == N && T > 1L)
    w <- if (dense) kronecker(diag(T), as.matrix(w))
         else Matrix::kronecker(Matrix::Diagonal(T), .st_as_sparse(w))
  if (dense) {
    w <- as.matrix(w)
    storage.mode(w) <- "double"
    dimnames(w) <- NULL
  }
  w
}

# Largest absolute row sum (the infinity norm) of a network of any kind.
net_norm_inf <- function(w) {
  if (inherits(w, "pnam_periodic")) return(max(vapply(w, net_norm_inf, 0), 0))
  if (!length(w)) return(0)
  max(if (inherits(w, "Matrix")) Matrix::rowSums(abs(w)) else rowSums(abs(w)), 0)
}

# I - sum_k coef_k W_k of size m for the matrices `nets` of one block:
# sparse when any of them is, else dense.
net_filter <- function(nets, coef, m) {
  sparse <- any(vapply(nets, inherits, NA, what = "sparseMatrix"))
  S <- if (sparse) Matrix::Diagonal(m) else diag(m)
  for (k in seq_along(nets))
    S <- S - coef[k] * (if (sparse) nets[[k]] else as.matrix(nets[[k]]))
  S
}

# Solves (I - sum_k coef_k W_k) x = b over stacked rows (period-major; on an
# unbalanced panel in the order of `layout`, see row_layout()).  `b` is a
# vector or a matrix of right-hand sides; the result has its shape.
#   * every network per period: one system per period, over the rows of
#     that period;
#   * every network N x N: one N x N system with the periods (and the
#     columns of b) as right-hand sides;
#   * otherwise (n x n networks, or per-period ones together with networks
#     linking periods): one n x n system, N x N networks repeated per period.
# Each system goes through solve_system() (R/solve.R), which picks a direct
# or an iterative solve.
net_solve <- function(nets, coef, b, N, T, layout = NULL) {
  if (!length(nets)) return(b)
  B <- as.matrix(b)
  n <- nrow(B)
  periodic <- vapply(nets, inherits, NA, what = "pnam_periodic")
  if (all(periodic)) {
    if (!is.null(layout) && length(layout$row_period) != n || is.null(layout) && n != N * T)
      stop("per-period networks of an unbalanced panel need the layout of its rows",
           call. = FALSE)
    rows <- net_period_rows(N, T, layout)
    X <- B
    for (t in seq_along(nets[[1L]])) {
      r <- rows[[t]]
      if (!length(r)) next
      S <- net_filter(lapply(nets, `[[`, t), coef, length(r))
      X[r, ] <- solve_system(S, B[r, , drop = FALSE], where = paste(" in period", t))
    }
  } else if (!any(periodic) && all(vapply(nets, nrow, 0L) == N) && N != n) {
    S <- net_filter(nets, coef, N)
    X <- matrix(solve_system(S, matrix(B, N)), n)
  } else {
    sparse <- any(periodic) || any(vapply(nets, inherits, NA, what = "sparseMatrix"))
    nets <- lapply(nets, net_stacked, N = N, T = n / N, dense = !sparse)
    X <- solve_system(net_filter(nets, coef, n), B)
  }
  if (is.null(dim(b))) as.numeric(X) else X
}

# The eigenvalues of block t of a network (of the network itself when it is
# static), computed on first use for blocks of at most `max_rows` rows and
# kept with the network; NULL for larger blocks.  The eigenvalues computed
# by LAPACK are exact for a matrix within rounding of the block, so
# sum_i ln|1 - r e_i| is as accurate as an LU factorisation even where
# single eigenvalues are ill-conditioned.
net_spectrum <- function(w, t = 1L, max_rows = block_dense_max) {
  b <- net_block(w, t)
  if (nrow(b) > max_rows) return(NULL)
  cache <- attr(w, "spectrum")
  key <- as.character(t)
  if (is.environment(cache) && !is.null(ev <- cache[[key]])) return(ev)
  ev <- eigen(as.matrix(b), only.values = TRUE)$values
  if (is.environment(cache)) assign(key, ev, envir = cache)
  ev
}

# Gives a per-period network its (empty) spectrum cache.
net_with_cache <- function(w) {
  if (inherits(w, "pnam_periodic")) attr(w, "spectrum") <- new.env(parent = emptyenv())
  w
}

# A static network as it acts on a panel demeaned across units in every
# period (the Lee-Yu recentring under period effects): Q_N w Q_N, Q_N =
# I_N - J_N / N, as a dense matrix.
net_recentred <- function(w) {
  w <- as.matrix(w)
  w <- sweep(w, 2L, colMeans(w))                # w Q_N
  sweep(w, 1L, rowMeans(w))                     # Q_N w Q_N
}
