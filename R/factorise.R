# Factorisation and panel-algebra helpers shared by the engines: sparse and
# dense N x N matrix families with reusable symbolic analyses,
# log-determinants, GLS solves, period-by-period products and memoisation.
# The engines (engine-dense.R, engine-structured.R and the others) differ in
# how they reduce the stacked panel to N x N work; what they then factorise
# goes through these functions.

# A count of units or periods: one positive whole number.
.st_count <- function(x, what = "count") {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < 1 || x != round(x))
    stop(sprintf("'%s' must be a positive whole number", what), call. = FALSE)
  as.numeric(x)
}

# Any accepted network as a general numeric column-compressed sparse matrix
# with explicit zeros removed.
.st_as_sparse <- function(x) {
  if (is.matrix(x)) {
    storage.mode(x) <- "double"
    x <- Matrix::Matrix(x, sparse = TRUE)
  }
  x <- methods::as(x, "CsparseMatrix")
  if (!methods::is(x, "dMatrix")) x <- methods::as(x, "dMatrix")
  if (!methods::is(x, "generalMatrix")) x <- methods::as(x, "generalMatrix")
  if (!isFALSE(any(x@x == 0))) x <- Matrix::drop0(x)
  if (!is.null(dimnames(x)[[1L]]) || !is.null(dimnames(x)[[2L]])) dimnames(x) <- list(NULL, NULL)
  x
}

# Share of the N x N positions that the identity and the networks together fill.
# The callers only ask whether it is at most 0.1: a count of stored entries
# that already says so is returned as it is (it bounds the share from
# above), sparing the union of the patterns on large networks.
.st_density <- function(nets, N) {
  N <- as.numeric(N)   # positions pass 2^31 past 46,340 units
  upper <- (N + sum(vapply(nets, function(x) as.numeric(length(x@i)), numeric(1)))) / (N * N)
  if (upper <= 0.1) return(upper)
  keys <- unique(c((0:(N - 1)) * (N + 1), unlist(lapply(nets, .st_keys))))
  length(keys) / (N * N)
}

# Column-major linear positions (0-based, as doubles) of the stored entries.
.st_keys <- function(x) {
  N <- nrow(x)
  j <- rep.int(seq_len(ncol(x)) - 1, diff(x@p))
  j * N + x@i
}

# The GLS normal equations, solved as the native routines do: an LU solve,
# or the minimum-norm least-squares solution when the system is singular or
# its reciprocal condition number falls below the machine epsilon.  Both
# are applied to the equilibrated system D G D (D b) with D = diag(G)^-1/2,
# so that the columns' units judge nothing: a regressor measured in
# millions next to one in fractions is neither called singular nor set to
# zero by the minimum-norm solution.
.st_solve <- function(G, b) {
  G <- as.matrix(G)
  b <- as.numeric(b)
  p <- nrow(G)
  if (p == 0L) return(numeric(0))
  if (!all(is.finite(G)) || !all(is.finite(b))) return(rep(NaN, p))
  d <- 1 / sqrt(abs(diag(G)))
  d[!is.finite(d) | d == 0] <- 1
  G <- G * outer(d, d)
  b <- b * d
  rc <- rcond(G)
  if (is.finite(rc) && rc >= .Machine$double.eps) return(d * drop(solve(G, b)))
  s <- svd(G)
  keep <- s$d > max(dim(G)) * s$d[1L] * .Machine$double.eps
  d * drop(s$v[, keep, drop = FALSE] %*%
             (crossprod(s$u[, keep, drop = FALSE], b) / s$d[keep]))
}

# Remember a function's values by the exact bits of its (numeric) arguments,
# keeping the last `size` of them (the oldest goes first).
.st_memo <- function(f, size = 256L) {
  env <- new.env(hash = TRUE, parent = emptyenv())
  keys <- character(0)
  function(...) {
    key <- paste(sprintf("%a", c(...)), collapse = " ")
    if (exists(key, envir = env, inherits = FALSE)) return(env[[key]])
    val <- f(...)
    if (length(keys) >= size) {
      rm(list = keys[1L], envir = env)
      keys <<- keys[-1L]
    }
    assign(key, val, envir = env)
    keys <<- c(keys, key)
    val
  }
}

# The family of N x N matrices d I + sum_k c_k L_k over fixed matrices L_k:
# `logdet(d, coef)` gives ln|det| of a member, `factor(d, coef)` (for
# symmetric families) its log-determinant and a solver.  Dense families use
# LAPACK.  Sparse ones keep a single matrix holding the union of the patterns
# and refill its values, so that every member has the same structure and a
# Cholesky factorisation reuses its symbolic analysis.
#
# Sparse symmetric members (symmetric networks; I + T phi A A') are
# factorised by Cholesky, falling back on LU where a member is not positive
# definite.  A non-symmetric member A takes one of two routes, chosen once
# from the fill that a symmetric ordering of A + A' predicts:
# - sparse LU, accurate and fast as long as the factors stay sparse;
# - when they would not (networks whose links are not spatially coherent),
#   the supernodal Cholesky factor of the Gram matrix
#     A'A = d^2 I + sum_k d c_k (L_k + L_k') + sum_{k,l} c_k c_l L_k' L_l,
#   another member of a symmetric family on a fixed pattern, with
#   ln|det A| = ln det(A'A) / 2.  The sparse LU works column by column
#   without dense kernels and its cost grows much faster with fill-in.  The
#   Gram matrix squares the condition number, so where its Cholesky pivots
#   reveal an ill-conditioned A (near the edge of the invertible region), or
#   it is not positive definite (A singular), the LU decides.
.st_family <- function(L, N, sparse, symmetric = FALSE,
                       lu_fill_max = .st_lu_fill_max) {
  K <- length(L)
  if (!sparse) {
    L <- lapply(L, as.matrix)
    value <- function(d, coef) {
      out <- diag(d, N)
      for (k in seq_len(K)) out <- out + coef[k] * L[[k]]
      out
    }
    logdet <- function(d, coef) .st_logdet_dense(value(d, coef))
    factor <- function(d, coef) {
      H <- value(d, coef)
      R <- tryCatch(chol(H), error = function(e) NULL)
      if (!is.null(R))
        return(list(logdet = 2 * sum(log(diag(R))),
                    solve = function(B) backsolve(R, backsolve(R, B, transpose = TRUE))))
      .st_general_factor(H)
    }
    return(list(logdet = logdet, factor = factor, route = "dense LU"))
  }

  L <- lapply(L, .st_as_sparse)
  if (!symmetric && K > 0L &&
      all(vapply(L, Matrix::isSymmetric, logical(1), tol = 0)))
    symmetric <- TRUE

  if (symmetric) {
    pat <- .st_pattern(L, N, symmetric = TRUE)
    chol_pat <- .st_chol(pat)
    factor <- function(d, coef) {
      Lf <- chol_pat$factor(d, coef)
      if (!is.null(Lf))
        return(list(logdet = 2 * sum(log(.st_chol_diag(Lf))),
                    solve = function(B) as.matrix(Matrix::solve(Lf, B, system = "A"))))
      .st_general_factor(methods::as(pat$value(d, coef), "generalMatrix"))
    }
    logdet <- function(d, coef) factor(d, coef)$logdet
    return(list(logdet = logdet, factor = factor, route = "sparse Cholesky"))
  }

  # A minimum-degree ordering of the symmetrised pattern, computed once: the
  # members are stored symmetrically permuted by it (which leaves their
  # determinants alone) and factorised in that order, so that no LU has to
  # order its matrix again.  The same analysis predicts the fill.
  sym_L <- .st_chol(.st_pattern(lapply(L, function(x) x + Matrix::t(x)), N, TRUE))$symbolic()
  perm <- sym_L@perm + 1L
  fill <- sum(sym_L@colcount) / N
  L <- lapply(L, function(x) x[perm, perm, drop = FALSE])
  pat <- .st_pattern(L, N, symmetric = FALSE)
  lu_logdet <- function(d, coef) .st_logdet_sparse(pat$value(d, coef), order = FALSE)
  if (fill <= lu_fill_max)
    return(list(logdet = lu_logdet, factor = NULL, route = "sparse LU"))

  # the Gram family: L_k + L_k' with coefficients d c_k, then L_k' L_l
  # (symmetrised for k < l) with coefficients c_k c_l
  gram_L <- lapply(L, function(x) x + Matrix::t(x))
  pairs <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
  for (r in seq_len(nrow(pairs))) {
    k <- pairs[r, 1L]; l <- pairs[r, 2L]
    gram_L[[length(gram_L) + 1L]] <- if (k == l) Matrix::crossprod(L[[k]]) else
      Matrix::crossprod(L[[k]], L[[l]]) + Matrix::crossprod(L[[l]], L[[k]])
  }
  gram <- .st_chol(.st_pattern(gram_L, N, symmetric = TRUE))
  logdet <- function(d, coef) {
    Lf <- gram$factor(d * d, c(d * coef, coef[pairs[, 1L]] * coef[pairs[, 2L]]))
    if (!is.null(Lf)) {
      dg <- .st_chol_diag(Lf)
      # pivots of A'A spread by more than 1e8: A is too ill-conditioned
      # for its Gram matrix
      if (min(dg) > 1e-4 * max(dg)) return(sum(log(dg)))
    }
    lu_logdet(d, coef)
  }
  list(logdet = logdet, factor = NULL, route = "sparse Cholesky of the Gram matrix")
}

# Largest mean column count of the Cholesky factor of the symmetrised
# pattern for which sparse LU is preferred to the Gram matrix's Cholesky
# factor (the two take about the same time there).
.st_lu_fill_max <- 50

# The union pattern of d I + sum_k c_k L_k (upper triangle only for a
# symmetric family) and the values of each L_k on it.
.st_pattern <- function(L, N, symmetric) {
  K <- length(L)
  N <- as.numeric(N)   # positions pass 2^31 past 46,340 units
  diag_keys <- (0:(N - 1)) * (N + 1)
  ent <- lapply(L, function(x) {
    k <- .st_keys(x)
    if (symmetric) {
      upper <- x@i <= rep.int(seq_len(N) - 1L, diff(x@p))
      list(keys = k[upper], x = x@x[upper])
    } else list(keys = k, x = x@x)
  })
  keys <- sort(unique(c(diag_keys, unlist(lapply(ent, `[[`, "keys")))))
  ii <- as.integer(keys %% N)
  pp <- as.integer(c(0, cumsum(tabulate(keys %/% N + 1, nbins = N))))
  template <- if (symmetric) {
    methods::new("dsCMatrix", i = ii, p = pp, x = numeric(length(keys)),
                 Dim = as.integer(c(N, N)), uplo = "U")
  } else {
    methods::new("dgCMatrix", i = ii, p = pp, x = numeric(length(keys)),
                 Dim = as.integer(c(N, N)))
  }
  on_diag <- numeric(length(keys))
  on_diag[match(diag_keys, keys)] <- 1
  V <- matrix(0, length(keys), K)
  for (k in seq_len(K)) V[match(ent[[k]]$keys, keys), k] <- ent[[k]]$x
  value <- function(d, coef) {
    A <- template
    A@x <- d * on_diag + drop(V %*% coef)
    A
  }
  list(value = value, template = template, symmetric = symmetric)
}

# Cholesky factorisation of the members of a symmetric family, analysed once
# on the full pattern (every stored value 1, shifted by N I so as to be
# positive definite); `factor()` is NULL where a member is not positive
# definite.
.st_chol <- function(pat) {
  symbolic <- NULL
  analyse <- function() {
    if (is.null(symbolic)) {
      A0 <- pat$template
      A0@x <- rep(1, length(A0@x))
      symbolic <<- Matrix::Cholesky(A0, perm = TRUE, LDL = FALSE, super = NA,
                                    Imult = nrow(A0))
    }
    symbolic
  }
  list(symbolic = analyse,
       factor = function(d, coef) {
         tryCatch(Matrix::update(analyse(), pat$value(d, coef)),
                  warning = function(w) NULL, error = function(e) NULL)
       })
}

# The diagonal of a Cholesky factor L (A = P'LL'P), simplicial or supernodal.
.st_chol_diag <- function(Lf) {
  if (methods::is(Lf, "dCHMsuper")) {
    sup <- Lf@super
    ncol <- diff(sup)
    nrow <- diff(Lf@pi)
    k <- rep.int(seq_along(ncol), ncol)           # supernode of each column
    j <- sequence(ncol) - 1L                      # its place in the supernode
    Lf@x[Lf@px[k] + j * nrow[k] + j + 1L]
  } else {
    Lf@x[Lf@p[seq_len(Lf@Dim[1L])] + 1L]
  }
}

# ln|det(A)| of a dense or sparse matrix: -Inf when A is singular, NaN when it
# holds non-finite values.
.st_logdet_dense <- function(A) {
  if (!all(is.finite(A))) return(NaN)
  as.numeric(determinant(A, logarithm = TRUE)$modulus)
}
#
# The sparse LU uses threshold pivoting (a diagonal pivot is kept while it is
# at least a tenth of the largest candidate in its column), which lets the
# rows and columns be ordered alike by minimum degree on A + A' (here, with
# `order = FALSE`, the caller has already done so).  Network filters inside
# the stationary region are diagonally dominant, so the diagonal pivots are
# kept and the factors are about half as full as under partial pivoting.
.st_logdet_sparse <- function(A, order = TRUE) {
  if (!all(is.finite(A@x))) return(NaN)
  A@factors <- list()
  f <- tryCatch(suppressWarnings(
    Matrix::lu(A, order = order, tol = 0.1, errSing = FALSE)),
    error = function(e) NA)
  if (!methods::is(f, "sparseLU")) return(-Inf)
  sum(log(abs(Matrix::diag(f@U))))
}

# LU-based factorisation of a symmetric matrix that is not positive definite;
# a singular one has log-determinant -Inf and no solves.
.st_general_factor <- function(H) {
  ld <- if (methods::is(H, "Matrix")) .st_logdet_sparse(H) else .st_logdet_dense(H)
  if (!is.finite(ld)) return(list(logdet = ld, solve = NULL))
  list(logdet = ld, solve = function(B) as.matrix(Matrix::solve(H, B)))
}
