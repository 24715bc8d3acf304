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
# layout of an unbalanced panel when one is given (a panel_layout() holds
# them already; a bare list of row_unit and row_period is split here).
net_period_rows <- function(N, T, layout = NULL) {
  if (!is.null(layout$rows)) return(layout$rows)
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
# unbalanced panel in the order of `layout`, see layout_of()).  `b` is a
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
# kept with a per-period network (see net_with_cache()); NULL for larger
# blocks (net_eigenvalues()).  The eigenvalues computed by LAPACK are exact for a matrix within rounding of the block, so
# sum_i ln|1 - r e_i| is as accurate as an LU factorisation even where
# single eigenvalues are ill-conditioned.
#
# A static network is not given a cache: its spectrum is read once by the
# region of a fit (R/region.R) and, when it has at most block_dense_max
# rows, by the log-determinants, where it costs milliseconds.
net_spectrum <- function(w, t = 1L, max_rows = block_dense_max) {
  b <- net_block(w, t)
  if (nrow(b) > max_rows) return(NULL)
  cache <- attr(w, "spectrum")
  key <- as.character(t)
  if (is.environment(cache) && !is.null(ev <- cache[[key]])) return(ev)
  ev <- net_eigenvalues(b)
  if (is.environment(cache)) assign(key, ev, envir = cache)
  ev
}

# Gives a per-period network its (empty) spectrum cache.
net_with_cache <- function(w) {
  if (inherits(w, "pnam_periodic")) attr(w, "spectrum") <- new.env(parent = emptyenv())
  w
}

# ---- the input forms --------------------------------------------------------
#
# Every form a network is given in (a base matrix, a Matrix-package matrix,
# an spdep listw, a list of one network per period, an n x n matrix of the
# stacked panel) is checked and converted here into one of the three kinds.
# A network given per period is held in the model frame as a list of T
# sparse matrices of class "pnam_periodic": element t links the units present
# in period t (all N of them in a balanced panel), rows and columns in sorted
# unit order.

# Turns W (one network or a list) into a named list of checked networks, each
# a base numeric matrix or a Matrix-package matrix of size N x N or n x n.
# A list element that is itself a list is one network per period (below).
normalise_networks <- function(W, N, T, units, what = "W", periods = NULL) {
  refuse_nb(W, sprintf("'%s'", what))
  single <- is_single_network(W, periods)
  nets <- if (single) list(W) else W
  if (!length(nets)) stop(sprintf("'%s' is an empty list: give at least one network", what),
                          call. = FALSE)
  nm <- names(nets)
  K <- length(nets)
  labels <- if (what == "M") "lambda"
            else if (single || (K == 1L && (is.null(nm) || nm == ""))) "rho"
            else {
              nm <- if (is.null(nm)) rep("", K) else nm
              ifelse(is.na(nm) | nm == "", paste0("rho", seq_len(K)), paste0("rho_", nm))
            }
  if (anyDuplicated(labels))
    stop(sprintf("the networks of '%s' have duplicated names: %s", what,
                 paste(unique(labels[duplicated(labels)]), collapse = ", ")), call. = FALSE)
  desc <- if (single) sprintf("'%s'", what) else sprintf("network %d ('%s') of '%s'", seq_len(K), labels, what)
  out <- vector("list", K)
  for (k in seq_len(K)) refuse_nb(nets[[k]], desc[k])
  for (k in seq_len(K))
    out[[k]] <- if (is_period_list(nets[[k]], periods, element = TRUE))
      normalise_period_list(nets[[k]], N, if (is.null(periods)) seq_len(T) else periods,
                            units, desc[k])
    else normalise_network(nets[[k]], N, T, units, desc[k])
  names(out) <- labels
  for (k in seq_len(K)) warn_self_loops(out[[k]], desc[k])
  if (what %in% c("W", "durbin_W")) check_dependent_networks(out, what, N, T)
  out
}

# Refuses networks whose vectorised matrices are linearly dependent: their
# coefficients cannot be told apart.  The Gram matrix G_kl = <W_k, W_l> of
# the networks as operators on the stacked panel (an N x N network as
# kron(I_T, w), one per period as the block-diagonal matrix) is computed
# from sums of elementwise products of sparse matrices, scaled to unit
# diagonal, and judged by its smallest eigenvalue (1e-11: a network within
# a relative distance of about 3e-6 of the span of the others).
check_dependent_networks <- function(nets, what = "W", N, T) {
  K <- length(nets)
  if (K < 2L) return(invisible())
  G <- network_gram(nets, N, T)
  d <- sqrt(diag(G))
  C <- G / outer(d, d)
  e <- eigen((C + t(C)) / 2, symmetric = TRUE)
  if (e$values[K] > 1e-11) return(invisible())
  v <- e$vectors[, K] / d                    # sum_k v_k W_k = 0
  inv <- which(abs(v * d) > 1e-6 * max(abs(v * d)))
  nm <- names(nets)
  q <- function(x) paste0("'", x, "'")
  if (length(inv) == 2L)
    stop(sprintf(paste0("networks %s and %s of '%s' are proportional (one is a ",
                        "multiple of the other), so their coefficients cannot be ",
                        "told apart; keep one of them"), q(nm[inv[1]]), q(nm[inv[2]]), what),
         call. = FALSE)
  j <- inv[length(inv)]
  others <- inv[-length(inv)]
  combo <- paste(sprintf("%.4g %s", -v[others] / v[j], nm[others]), collapse = " + ")
  stop(sprintf(paste0("networks %s of '%s' are linearly dependent (%s = %s), so their ",
                      "coefficients cannot be told apart; drop one of them"),
               paste(q(nm[inv]), collapse = ", "), what, nm[j], gsub("\\+ -", "- ", combo)),
       call. = FALSE)
}

# <W_k, W_l> of networks of any form on the stacked panel.
network_gram <- function(nets, N, T) {
  kinds <- vapply(nets, net_kind, "", N = N)
  if (any(kinds == "periodic") || length(unique(kinds)) > 1L) {
    # N x N and per-period networks beside an n x n one, or per-period ones:
    # all as sparse matrices of the stacked panel
    nets <- lapply(nets, function(w) .st_as_sparse(net_stacked(w, N, T)))
  } else if (!all(vapply(nets, is.matrix, NA))) {
    nets <- lapply(nets, .st_as_sparse)
  }
  K <- length(nets)
  G <- matrix(0, K, K)
  for (k in seq_len(K)) for (l in k:K)
    G[k, l] <- G[l, k] <- sum(nets[[k]] * nets[[l]])
  G
}

normalise_network <- function(w, N, T, units, desc, empty_ok = FALSE) {
  n <- N * T
  refuse_nb(w, desc)
  from_listw <- inherits(w, "listw")
  if (from_listw) w <- listw_to_sparse(w, desc)
  if (inherits(w, "Matrix")) {
    if (!is_real_Matrix(w))
      stop(sprintf("%s must hold real numbers, not a %s", desc, class(w)[1]),
           call. = FALSE)
    if (inherits(w, "diagonalMatrix"))              # (a unit diagonal stores no values)
      w <- Matrix::sparseMatrix(i = seq_len(nrow(w)), j = seq_len(nrow(w)),
                                x = as.numeric(Matrix::diag(w)), dims = dim(w))
    if (!grepl("^d", class(w)[1])) w <- w * 1       # logical/pattern -> double
  } else if (is.matrix(w)) {
    if (!(is.numeric(w) || is.logical(w)) || is.complex(w))
      stop(sprintf("%s must be a numeric matrix, not a %s matrix", desc, typeof(w)),
           call. = FALSE)
    storage.mode(w) <- "double"
  } else {
    stop(sprintf(paste0("%s must be a matrix, a Matrix-package matrix or an ",
                        "spdep 'listw' object, not %s"), desc,
                 if (is.data.frame(w)) "a data.frame" else paste0("an object of class '", class(w)[1], "'")),
         call. = FALSE)
  }
  d <- dim(w)
  if (d[1] != d[2] || !(d[1] %in% c(N, n)))
    stop(sprintf(paste0("%s is %d x %d, but the panel has N = %d units and ",
                        "T = %d periods: a network must be N x N (%d x %d, the ",
                        "same in every period) or n x n (%d x %d, the stacked panel)"),
                 desc, d[1], d[2], N, T, N, N, n, n), call. = FALSE)
  # For Matrix objects only the stored values are scanned (attr "x" is the
  # slot of stored entries), so a large sparse network is never densified.
  vals <- if (inherits(w, "Matrix")) attr(w, "x") else w
  if (anyNA(vals))
    stop(sprintf("%s has missing (NA or NaN) entries", desc), call. = FALSE)
  if (!all(is.finite(vals)))
    stop(sprintf("%s has infinite entries", desc), call. = FALSE)
  if (!empty_ok && (if (inherits(w, "Matrix")) Matrix::nnzero(w) == 0L else !any(vals != 0)))
    stop(sprintf("%s has no links (all entries are zero), so its coefficient cannot be estimated",
                 desc), call. = FALSE)
  if (from_listw) w <- match_listw_ids(w, units, desc)
  else if (d[1] == N && N != n) w <- match_network_names(w, units, desc)
  if (!inherits(w, "Matrix")) dimnames(w) <- NULL
  w
}

# An spdep neighbours list ("nb": a list of neighbour indices, no weights)
# would otherwise be read as a list of networks, one per region.  (A listw
# has class c("listw", "nb").)
refuse_nb <- function(x, desc) {
  if (inherits(x, "nb") && !inherits(x, "listw"))
    stop(sprintf(paste0("%s is a neighbours list: convert it with spdep::nb2listw() ",
                        "(style = \"W\" for row-standardised weights); an spdep \"nb\" ",
                        "object says who is linked, not with which weights"),
                 desc), call. = FALSE)
  invisible()
}

# Warns, once per network, when units are linked to themselves: the
# network lag then includes a unit's own value, which is seldom meant.
warn_self_loops <- function(w, desc) {
  ws <- if (net_is_periodic(w)) net_blocks(w, length(w)) else list(w)
  loops <- sum(vapply(ws, function(x) sum(Matrix::diag(x) != 0), 0))
  if (loops)
    warning(sprintf(paste0("%s has %d non-zero diagonal entr%s (self-loops: units linked ",
                           "to themselves); it is fitted as given, so a unit's own value ",
                           "enters its network lag; set the diagonal to 0 if that is not ",
                           "intended"), desc, loops, if (loops > 1) "ies" else "y"),
            call. = FALSE)
  invisible()
}

# Numeric ("d"), logical ("l") or pattern ("n") classes of the Matrix package.
is_real_Matrix <- function(w) grepl("^[dln]", class(w)[1])

# Rows and columns of an N x N network matched to the sorted unit labels by
# their names, when it has names.
match_network_names <- function(w, units, desc) {
  rn <- rownames(w)
  cn <- colnames(w)
  if (is.null(rn) && is.null(cn)) return(w)
  for (nm in list(list(rn, "row"), list(cn, "column")))
    if (anyDuplicated(nm[[1L]]))
      stop(sprintf(paste0("the %s names of %s are duplicated (%s): each unit must ",
                          "name one %s; fix the names, or drop them with unname() to ",
                          "match rows by position in sorted unit order"),
                   nm[[2L]], desc, show_some(unique(nm[[1L]][duplicated(nm[[1L]])]), 4L),
                   nm[[2L]]), call. = FALSE)
  ok <- function(nm) !is.null(nm) && !anyDuplicated(nm) && setequal(nm, units)
  if (!ok(rn) || (!is.null(cn) && !ok(cn))) {
    stop(sprintf(paste0("the row or column names of %s are not the unit ",
                        "identifiers (%s); name rows and columns by unit, or ",
                        "drop the names with unname() to match rows by ",
                        "position in sorted unit order"),
                 desc, show_some(units, 4L)), call. = FALSE)
  }
  ri <- match(units, rn)
  ci <- if (is.null(cn)) ri else match(units, cn)
  w[ri, ci, drop = FALSE]
}

# The regions of a listw matched to the units by their ids: ids that are the
# unit identifiers are matched by id; the default ids "1".."m" (a listw built
# without ids) by position, region i being the i-th unit in sorted order (or
# row i of the stacked panel for an n x n listw).  Any other ids are refused,
# as they would pair regions with units silently.
match_listw_ids <- function(w, units, desc) {
  ids <- rownames(w)
  m <- nrow(w)
  N <- length(units)
  if (m == N && !is.null(ids) && !anyDuplicated(ids) && setequal(ids, units))
    return(match_network_names(w, units, desc))
  if (is.null(ids) || identical(ids, as.character(seq_len(m)))) {
    dimnames(w) <- list(NULL, NULL)     # (NULL makes Matrix print a message)
    return(w)
  }
  if (m != N)
    stop(sprintf(paste0("%s is a listw of the %d rows of the stacked panel with ",
                        "region ids (%s) other than the default 1..%d: its regions ",
                        "can only be matched to rows by position, so build it ",
                        "without region ids"),
                 desc, m, show_some(ids, 4L), m), call. = FALSE)
  stray <- setdiff(ids, units)
  what <- if (anyDuplicated(ids))
    sprintf("ids %s are duplicated", show_some(unique(ids[duplicated(ids)]), 4L))
  else
    sprintf("id%s %s match%s no unit", if (length(stray) > 1) "s" else "",
            show_some(paste0("'", stray, "'"), 4L), if (length(stray) > 1) "" else "es")
  stop(sprintf(paste0("the region ids of %s do not match the units of the panel: ",
                      "%s; build the listw with region ids that are the unit ",
                      "identifiers (%s), or with the default ids 1..%d to match ",
                      "its regions to the units in sorted order by position"),
               desc, what, show_some(units, 4L), N), call. = FALSE)
}

# An spdep listw object as a sparse matrix of its weights, built from its
# neighbour and weight lists (no spdep needed).  Its region ids become the
# dimnames.
listw_to_sparse <- function(lw, desc) {
  nb <- lw$neighbours
  wt <- lw$weights
  if (!is.list(nb) || !is.list(wt) || length(nb) != length(wt))
    stop(sprintf("%s is not a valid 'listw' object (no neighbours/weights lists)", desc),
         call. = FALSE)
  m <- length(nb)
  ids <- attr(nb, "region.id")
  # a unit without neighbours has neighbours 0L and NULL weights
  none <- vapply(nb, function(j) length(j) == 1L && isTRUE(j == 0L), NA)
  nb[none] <- list(integer(0))
  wt[none] <- list(numeric(0))
  cnt <- lengths(nb)
  if (!identical(cnt, lengths(wt)))
    stop(sprintf("%s is not a valid 'listw' object (weights do not match neighbours)", desc),
         call. = FALSE)
  ii <- rep.int(seq_len(m), cnt)
  jj <- as.integer(unlist(nb, use.names = FALSE))
  xx <- as.numeric(unlist(wt, use.names = FALSE))
  if (any(jj < 1L | jj > m))
    stop(sprintf("%s is not a valid 'listw' object (neighbour ids out of range)", desc),
         call. = FALSE)
  Matrix::sparseMatrix(i = ii, j = jj, x = xx, dims = c(m, m),
                       dimnames = if (!is.null(ids)) list(as.character(ids), as.character(ids)))
}

#' One network per period
#'
#' Marks a list of networks as one network per period, for the `W` and `M`
#' arguments of [pnam()] and [pnam_simulate()].
#'
#' @section Which lists are per period:
#' A list passed as `W` is read as follows.
#' \itemize{
#'   \item The result of `pnam_network()` is one network per period.
#'   \item A list whose names are exactly the period labels of the panel
#'     (all of them, in any order) is one network per period.
#'   \item Any other list is a list of several lag networks, each with a
#'     coefficient of its own, as before: an unnamed list of `T` matrices is
#'     therefore *not* read as one network per period; wrap it in
#'     `pnam_network()`.
#'   \item Inside a list of lag networks, an element that is itself a list
#'     (not an spdep `listw` object) is one network per period, e.g.
#'     `W = list(trade = list_by_period, contig = w)`.
#' }
#' The networks of a per-period list are `N x N` (base matrices,
#' Matrix-package matrices or spdep `listw` objects), rows and columns in
#' sorted unit order or matched by unit names, as for a time-invariant
#' network.  They are matched to periods by their names when the list has
#' names (which must then be the period labels), else taken in period order
#' (the list must then have one element per period).
#'
#' An `n x n` matrix of the stacked panel (`n = N*T`) whose links all stay
#' within periods is recognised as one network per period as well.  A
#' network with links between different periods is kept as an `n x n`
#' matrix and fitted by the dense engine (balanced panels only).
#'
#' @param x a list of `N x N` networks, one per period, named by period or
#'   in period order.
#' @return `x` with class `"pnam_network"`.
#' @seealso [pnam()], [engine_block()]
#' @export
#' @examples
#' set.seed(1)
#' N <- 10; T <- 3
#' ws <- lapply(1:T, function(t) {
#'   w <- matrix(rbinom(N * N, 1, 0.3), N); diag(w) <- 0
#'   w[rowSums(w) == 0, 1] <- 1; diag(w) <- 0
#'   w / pmax(rowSums(w), 1)
#' })
#' d <- pnam_simulate(N, T, W = pnam_network(ws), rho = 0.4, beta = 1)
#' fit <- pnam(y ~ x1, d, W = pnam_network(ws))
#' fit$engine$name
pnam_network <- function(x) {
  if (inherits(x, "pnam_network")) return(x)
  if (!is.list(x) || is.data.frame(x) || inherits(x, "listw") || !length(x))
    stop("pnam_network() needs a non-empty list of networks, one per period",
         call. = FALSE)
  class(x) <- "pnam_network"
  x
}

# Is `x` one network per period (as the whole of W, or as one of its elements)?
is_period_list <- function(x, periods, element = FALSE) {
  if (inherits(x, "pnam_network")) return(TRUE)
  if (!is.list(x) || is.data.frame(x) || inherits(x, c("listw", "Matrix"))) return(FALSE)
  if (element) return(TRUE)
  nm <- names(x)
  if (!is.null(periods) && !is.null(nm) && any(nm %in% periods) &&
      !(length(x) == length(periods) && setequal(nm, periods)))
    stop(sprintf(paste0("the names of the list of networks (%s) are partly period ",
                        "labels: name a list of one network per period by all %d ",
                        "periods (%s), or give lag networks names that are not periods"),
                 show_some(nm, 4L), length(periods), show_some(periods, 4L)),
         call. = FALSE)
  !is.null(periods) && length(x) == length(periods) && length(periods) > 1L &&
    !is.null(nm) && !anyNA(nm) && !anyDuplicated(nm) && setequal(nm, periods)
}

# A per-period list as a "pnam_periodic" list of T N x N sparse matrices in
# period order (units not yet restricted to those present).
normalise_period_list <- function(x, N, periods, units, desc) {
  T <- length(periods)
  x <- unclass(x)
  nm <- names(x)
  if (!is.null(nm) && any(nzchar(nm))) {
    if (anyNA(nm) || anyDuplicated(nm) || !setequal(nm, periods))
      stop(sprintf(paste0("%s is a list of networks by period, but its names (%s) ",
                          "are not the period labels (%s); name it by period or ",
                          "drop the names to take the networks in period order"),
                   desc, show_some(nm, 4L), show_some(periods, 4L)), call. = FALSE)
    x <- x[match(periods, nm)]
  } else if (length(x) != T) {
    stop(sprintf(paste0("%s is a list of %d networks by period, but the panel has ",
                        "%d periods; give one N x N network per period (in period ",
                        "order, or named by period)"), desc, length(x), T),
         call. = FALSE)
  }
  out <- vector("list", T)
  for (t in seq_len(T)) {
    dt <- sprintf("period '%s' of %s", periods[t], desc)
    w <- x[[t]]
    refuse_nb(w, dt)
    if (is.list(w) && !inherits(w, "listw") && !is.data.frame(w))
      stop(sprintf("%s is a list: a network per period must be a matrix or a 'listw' object",
                   dt), call. = FALSE)
    d <- dim(if (inherits(w, "listw")) matrix(0, length(w$neighbours), length(w$neighbours)) else w)
    if (length(d) == 2L && (d[1] != N || d[2] != N))
      stop(sprintf("%s is %d x %d, but a network per period must be N x N (%d x %d)",
                   dt, d[1], d[2], N, N), call. = FALSE)
    # (T = 2 only makes normalise_network() match the names of an N x N matrix)
    out[[t]] <- .st_as_sparse(normalise_network(w, N, 2L, units, dt, empty_ok = TRUE))
  }
  if (all(vapply(out, Matrix::nnzero, 0) == 0))
    stop(sprintf("%s has no links in any period, so its coefficient cannot be estimated",
                 desc), call. = FALSE)
  structure(out, class = "pnam_periodic", row_normalised = all(vapply(out, is_row_normalised, NA)))
}

# Non-negative, every row summing to 1 or empty.  Weights stored rounded (to
# 6 decimals, say) count: a row may miss 1 by 1e-6 per link.
is_row_normalised <- function(w) {
  w <- .st_as_sparse(w)
  if (any(w@x < 0)) return(FALSE)
  rs <- Matrix::rowSums(w)
  links <- Matrix::rowSums(w != 0)
  all(abs(rs - 1) <= 1e-6 * pmax(links, 1) | rs == 0) && any(rs > 0)
}

# Lines for print methods: which networks of an unbalanced panel were
# normalised again among the units present in each period.
normalisation_note <- function(W, M, present) {
  if (is.null(present) || all(present)) return(NULL)
  nets <- c(W, if (!is.null(M)) list(lambda = M))
  if (!length(nets)) return(NULL)
  nm <- names(nets)
  nm <- ifelse(nm == "rho", "W", ifelse(nm == "lambda", "M", sub("^rho_", "", nm)))
  rn <- vapply(nets, function(w) isTRUE(attr(w, "row_normalised")), NA)
  c(if (any(rn)) sprintf("networks re-normalised among the units present in each period: %s",
                         paste(nm[rn], collapse = ", ")),
    if (any(!rn)) sprintf("networks not re-normalised (rows do not sum to 1): %s",
                          paste(nm[!rn], collapse = ", ")))
}

# An n x n matrix (n = N*T) whose links all stay within periods, as a
# "pnam_periodic" list; NULL when it links different periods.
split_block_diagonal <- function(w, N, T) {
  if (T < 2L) return(NULL)
  s <- .st_as_sparse(w)
  j <- rep.int(seq_len(ncol(s)) - 1L, diff(s@p))
  if (any(s@i %/% N != j %/% N)) return(NULL)
  out <- lapply(seq_len(T), function(t) {
    idx <- (t - 1L) * N + seq_len(N)
    s[idx, idx, drop = FALSE]
  })
  structure(out, class = "pnam_periodic", row_normalised = all(vapply(out, is_row_normalised, NA)))
}

# Restricts a per-period network to the units present in each period.  A
# row-normalised network is normalised again among the present units (as
# spdep's subset.listw does); a unit left without neighbours has an empty
# row.  Other networks are restricted without rescaling.
restrict_periodic <- function(w, present) {
  rn <- isTRUE(attr(w, "row_normalised"))
  out <- lapply(seq_along(w), function(t) {
    keep <- which(present[, t])
    if (length(keep) == nrow(w[[t]])) return(w[[t]])
    s <- w[[t]][keep, keep, drop = FALSE]
    if (rn) {
      rs <- Matrix::rowSums(s)
      s <- Matrix::Diagonal(x = ifelse(rs > 0, 1 / rs, 0)) %*% s
      s <- .st_as_sparse(s)
    }
    s
  })
  structure(out, class = "pnam_periodic", row_normalised = rn)
}

# The networks of the frame after the per-period forms are recognised: a
# stacked n x n network that stays within periods becomes per-period; when
# any network is per-period or the panel is unbalanced, every N x N network
# is repeated per period, and all are restricted to the units present.
periodic_networks <- function(W, M, N, T, present) {
  nets <- c(W, if (!is.null(M)) list(M))
  for (k in seq_along(nets)) {
    w <- nets[[k]]
    if (net_kind(w, N) == "stacked") {
      b <- split_block_diagonal(w, N, T)
      if (!is.null(b)) nets[[k]] <- b
    }
  }
  periodic <- vapply(nets, net_is_periodic, NA)
  repeated <- !periodic & vapply(nets, net_kind, "", N = N) == "static"
  balanced <- all(present)
  if (any(periodic) || !balanced) {
    for (k in seq_along(nets)) {
      w <- nets[[k]]
      if (net_is_periodic(w)) next
      if (net_kind(w, N) == "static") nets[[k]] <- net_per_period(w, T)
      else if (!balanced)
        stop(sprintf(paste0("the %s is an n x n network that links units across ",
                            "periods; such networks need a balanced panel (every ",
                            "unit in every period), but this panel is unbalanced"),
                     if (k <= length(W)) sprintf("network '%s'", names(W)[k]) else "error network 'M'"),
             call. = FALSE)
    }
  }
  K <- length(W)
  if (!balanced) {
    nets <- lapply(nets, function(w) if (net_is_periodic(w)) restrict_periodic(w, present) else w)
    empty <- vapply(nets, function(w) all(vapply(w, Matrix::nnzero, 0) == 0), NA)
    if (any(empty))
      stop(sprintf(paste0("the %s has no links among the units present in any period, ",
                          "so its coefficient cannot be estimated"),
                   if (which(empty)[1] <= K) sprintf("network '%s'", names(W)[which(empty)[1]])
                   else "error network 'M'"), call. = FALSE)
  }
  nets <- lapply(nets, net_with_cache)
  # an N x N network kept per period says so (see net_repeated())
  for (k in which(repeated & vapply(nets, net_is_periodic, NA))) attr(nets[[k]], "repeated") <- TRUE
  W2 <- nets[seq_len(K)]
  names(W2) <- names(W)
  # restricted (and normalised again) networks may become dependent
  if (!balanced) check_dependent_networks(W2, "W", N, T)
  list(W = W2, M = if (!is.null(M)) nets[[K + 1L]])
}

# The networks of the Durbin lags where they are not the lag networks:
# durbin_W (with or without lag networks; `Dl` as normalise_networks()
# gives it, on a dynamic model restricted to the rows kept), else the error
# network M when there is no W; NULL when the Durbin terms lag with W (or
# there are none).  Named as the Durbin columns name them ("W" for one
# network, the list names, "W1", "W2", ...).
durbin_networks <- function(Dl, Wl, Ml, durbin, N, T, panel) {
  if (is.null(durbin) || isFALSE(durbin)) return(NULL)
  if (is.null(Dl)) return(if (length(Wl)) NULL else list(W = Ml))
  nets <- periodic_networks(Dl, NULL, N, T, panel$present)$W
  names(nets) <- vapply(names(nets), durbin_label, "")
  nets
}

# The eigenvalues of a (small) block, from LAPACK.  A block that is
# symmetric, or symmetric after the diagonal similarity D^1/2 b D^-1/2 (D
# the numbers of links of the rows, as .ld_symmetrise() takes it:
# row-normalised contiguities and lattices), goes through the symmetric
# eigensolver, faster and without spurious imaginary parts.  Blocks of more
# than block_dense_max rows are tested in sparse form (symmetric_form(),
# R/region.R); smaller ones densely, where a matrix counts as symmetric when
# no entry differs from its mirror image by more than 1e-12 of the largest
# entry (its eigenvalues then move by at most that times its size): a few
# elementwise passes, against the fixed cost of the sparse test.
net_eigenvalues <- function(b) {
  if (nrow(b) > block_dense_max) {
    sym <- symmetric_form(.st_as_sparse(b))
    return(if (!is.null(sym)) eigen(as.matrix(sym), symmetric = TRUE, only.values = TRUE)$values
           else eigen(as.matrix(b), only.values = TRUE)$values)
  }
  B <- as.matrix(b)
  storage.mode(B) <- "double"
  dimnames(B) <- NULL
  symmetric <- function(A) max(abs(A - t(A)), 0) <= 1e-12 * max(abs(A), 0)
  if (!symmetric(B)) {
    d <- sqrt(pmax(rowSums(B != 0), 1))
    Y <- B * d / rep(d, each = nrow(B))
    if (!symmetric(Y)) return(eigen(B, only.values = TRUE)$values)
    B <- Y
  }
  eigen(B, symmetric = TRUE, only.values = TRUE)$values
}

# Is the argument W one network (in any form, a list of one network per
# period included) rather than a list of lag networks?  Without the period
# labels, a list counts as per period only when marked by pnam_network().
is_single_network <- function(W, periods = NULL) {
  is.matrix(W) || inherits(W, "Matrix") || inherits(W, "listw") ||
    is.data.frame(W) || !is.list(W) || is_period_list(W, periods)
}

# The unit names a network given by the user carries: the row names of an
# N x N matrix (base or Matrix), NULL for any other form or without names.
net_unit_names <- function(w, N) {
  if ((is.matrix(w) || inherits(w, "Matrix")) && nrow(w) == N) rownames(w)
}

# The mean diagonal entry and the mean row sum of a network over the rows of
# the stacked panel: those of the matrix itself for a static network (as of
# kron(I_T, w), without forming it), over all the periods' rows for a
# per-period one.
net_means <- function(w) {
  b <- if (inherits(w, "pnam_periodic")) unclass(w)[seq_along(w)] else list(w)
  rows <- sum(vapply(b, nrow, 0))
  c(diag = sum(vapply(b, function(x) sum(Matrix::diag(x)), 0)) / rows,
    rowsum = sum(vapply(b, sum, 0)) / rows)
}

# A per-period network reduced to the periods `periods` (their indices);
# other kinds are returned as they are.
net_periods <- function(w, periods) {
  if (!inherits(w, "pnam_periodic")) return(w)
  structure(unclass(w)[periods], class = "pnam_periodic",
            row_normalised = isTRUE(attr(w, "row_normalised")))
}

# S x = x - sum_k coef_k W_k x for a stacked vector (or matrix) x, the
# filter applied network by network without forming S (rows as in `layout`
# on an unbalanced panel).
net_filter_apply <- function(nets, coef, x, N, T, layout = NULL) {
  out <- x
  for (k in seq_along(nets)) {
    wx <- net_apply(nets[[k]], x, N, T, layout)
    out <- out - coef[[k]] * (if (is.null(dim(x))) as.numeric(wx) else wx)
  }
  out
}

# A static network as it acts on a panel demeaned across units in every
# period (the Lee-Yu recentring under period effects): Q_N w Q_N, Q_N =
# I_N - J_N / N, as a dense matrix.
net_recentred <- function(w) {
  w <- as.matrix(w)
  w <- sweep(w, 2L, colMeans(w))                # w Q_N
  sweep(w, 1L, rowMeans(w))                     # Q_N w Q_N
}

# Whether a network is one N x N matrix for every period: given so, or kept
# per period (restricted to the units present, on an unbalanced panel or
# beside per-period networks) from one given so.  The network of periods
# after the panel is then known: on the units of a period that holds all N
# of them it is the block of that period.
net_repeated <- function(w, N) net_kind(w, N) == "static" || isTRUE(attr(w, "repeated"))

# Whether x is one matrix (base numeric or logical, or Matrix) of
# size x size: a static network of N units, or one period's block.
net_is_square <- function(x, size) {
  d <- dim(x)
  (is.matrix(x) && (is.numeric(x) || is.logical(x)) || methods::is(x, "Matrix")) &&
    length(d) == 2L && d[1L] == size && d[2L] == size
}
