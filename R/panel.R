# Networks that change over time and unbalanced panels.
#
# A network given per period is held in the model frame as a list of T
# sparse matrices of class "pnam_periodic": element t links the units present
# in period t (all N of them in a balanced panel), rows and columns in sorted
# unit order.  On the stacked panel it acts as the block-diagonal matrix
# bdiag(w_1, ..., w_T), which is what the dense engine expands it to.
#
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
  n <- N * T
  nets <- c(W, if (!is.null(M)) list(M))
  for (k in seq_along(nets)) {
    w <- nets[[k]]
    if (!inherits(w, "pnam_periodic") && nrow(w) == n && n != N) {
      b <- split_block_diagonal(w, N, T)
      if (!is.null(b)) nets[[k]] <- b
    }
  }
  periodic <- vapply(nets, inherits, NA, what = "pnam_periodic")
  balanced <- all(present)
  if (any(periodic) || !balanced) {
    for (k in seq_along(nets)) {
      w <- nets[[k]]
      if (inherits(w, "pnam_periodic")) next
      if (nrow(w) == N && N != n) nets[[k]] <- net_per_period(w, T)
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
    nets <- lapply(nets, function(w) if (inherits(w, "pnam_periodic")) restrict_periodic(w, present) else w)
    empty <- vapply(nets, function(w) all(vapply(w, Matrix::nnzero, 0) == 0), NA)
    if (any(empty))
      stop(sprintf(paste0("the %s has no links among the units present in any period, ",
                          "so its coefficient cannot be estimated"),
                   if (which(empty)[1] <= K) sprintf("network '%s'", names(W)[which(empty)[1]])
                   else "error network 'M'"), call. = FALSE)
  }
  nets <- lapply(nets, net_with_cache)
  W2 <- nets[seq_len(K)]
  names(W2) <- names(W)
  # restricted (and normalised again) networks may become dependent
  if (!balanced) check_dependent_networks(W2, "W")
  list(W = W2, M = if (!is.null(M)) nets[[K + 1L]])
}

# ---- helpers for the region of the parameters --------------------------------

# The interval around 0 on which I - r w is invertible, from the eigenvalues
# of w (as network_interval() does for one matrix): a side without a real
# eigenvalue is unbounded (R/fit.R).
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
periodic_interval <- function(w, eigen_max = region_eigen_max()) {
  linked <- which(vapply(w, Matrix::nnzero, 0) > 0)
  ivs <- lapply(linked, function(t) {
    ev <- net_spectrum(w, t)
    iv <- if (!is.null(ev)) eigen_interval(ev, net_norm_inf(w[[t]]))
          else network_interval(w[[t]], eigen_max)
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

# A network of any form as a matrix of the stacked panel: a per-period
# network becomes its block-diagonal sparse matrix (periods in stacking
# order); other forms are returned as they are.
stacked_network <- function(w) {
  if (!inherits(w, "pnam_periodic")) return(w)
  methods::as(Matrix::bdiag(unclass(w)[seq_along(w)]), "CsparseMatrix")
}
