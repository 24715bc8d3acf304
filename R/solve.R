# Solves with the network filter S = I - sum_k rho_k W_k (and with the other
# sparse systems of predictions: I - lambda M, and the N x N system of the
# random-effects predictor).
#
# predict(), simulate() and pnam_simulate() need x = S^-1 b for a few
# right-hand sides; they never need S^-1 itself.  A sparse LU factorisation
# is exact and fast while its fill is small (lattices, geographies), but on a
# network without low-dimensional layout (a random graph, a kNN graph of
# many dimensions) the factor fills in almost completely: a few tens of
# thousands of units then cost minutes and gigabytes.  Products with S cost
# only its nonzeros, so the solve is chosen per system:
#
#   * "direct": a dense solve for networks stored as base matrices (small by
#     construction), a sparse factorisation (LU, Cholesky for the symmetric
#     systems) otherwise;
#   * "iterative": restarted GMRES on products of S with a block of
#     right-hand sides (one sparse x dense-block product per step);
#   * "auto" (the default): direct for dense storage, and for sparse storage
#     when the fill predicted by .ld_auto() (R/logdet.R) is small enough for
#     the fit's own exact log-determinant; iterative otherwise.
#
# Why GMRES.  S is not symmetric (row-normalised networks are not), so CG
# does not apply; BiCGSTAB needs no storage but its residual is erratic and
# it can break down, while GMRES minimises the residual at every step and
# only stalls if S is singular.  The Neumann series sum_j A^j (A = I - S)
# needs the series region (sum_k |rho_k| ||W_k||_inf < 1), which the
# parameter region of several networks exceeds, and it converges like
# |rho|^j, i.e. 2,300 products at rho = 0.99 for 1e-10; GMRES converges at
# least as fast as the best polynomial of its degree, so it never needs more
# products than the series and on a random graph (eigenvalues of W clustered
# near 0 apart from the row-sum 1) a few tens.  The preconditioner is the
# diagonal of S (applied on the right, so the residual GMRES minimises is
# the true one); it is the identity for networks with an empty diagonal.
# Each column (each period of an N x N network, each draw of simulate())
# runs its own Krylov space, but the products with S are done for all the
# columns at once.  The restart length is 50, fewer when the basis of n x
# columns vectors would exceed about 320 MB.
#
# Tolerance.  A column is accepted when its true residual satisfies
# ||b - S x|| <= tol ||b|| (Euclidean norms), checked by an explicit product
# after every cycle; so the error of x is at most cond(S) tol relative.  The
# direct route is exact up to rounding; its residual is checked too, and one
# above 1e-6 (S singular to working precision) is an error.  The
# controls are options: sorvane.solve_tol (1e-10), sorvane.solve_maxit
# (products with S per system, 5000) and sorvane.solve ("auto", "direct" or
# "iterative").  A system that does not reach the tolerance is an error,
# never a silent approximation.

.solve_defaults <- list(route = "auto", tol = 1e-10, maxit = 5000L)

# The solve controls from the options, checked.
solve_control <- function() {
  route <- getOption("sorvane.solve", .solve_defaults$route)
  tol <- getOption("sorvane.solve_tol", .solve_defaults$tol)
  maxit <- getOption("sorvane.solve_maxit", .solve_defaults$maxit)
  if (!is.character(route) || length(route) != 1L ||
      !route %in% c("auto", "direct", "iterative"))
    stop("option 'sorvane.solve' must be \"auto\", \"direct\" or \"iterative\"", call. = FALSE)
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0 || tol >= 1)
    stop("option 'sorvane.solve_tol' must be a relative residual in (0, 1), such as 1e-10",
         call. = FALSE)
  if (!is.numeric(maxit) || length(maxit) != 1L || !is.finite(maxit) || maxit < 1)
    stop("option 'sorvane.solve_maxit' must be a positive whole number of products", call. = FALSE)
  list(route = route, tol = as.numeric(tol), maxit = as.integer(maxit))
}

# Solves S X = B (B a base matrix) by the route of solve_control(); `label`
# names the system in errors, `where` adds the period.
solve_system <- function(S, B, label = "the network filter", where = "") {
  ctl <- solve_control()
  sparse <- inherits(S, "sparseMatrix")
  route <- ctl$route
  if (route == "auto")
    route <- if (!sparse || !.ld_auto(list(S), nrow(S))$approximate) "direct" else "iterative"
  if (route == "direct") {
    X <- if (sparse) solve_symmetrised(S, B)
    if (is.null(X))
      X <- tryCatch(as.matrix(if (sparse) Matrix::solve(S, B) else solve(S, B)),
                    error = function(e)
                      stop(label, " is singular at the given coefficients", where, ": ",
                           conditionMessage(e), call. = FALSE))
    # a factorisation is exact up to rounding: a large residual means that
    # S is singular to working precision (a tiny pivot rather than a zero one)
    res <- sqrt(colSums((B - (if (sparse) .ld_mult(S, X) else S %*% X))^2)) / sqrt(colSums(B^2))
    res <- max(res[is.finite(res)], 0)
    if (res > 1e-6)
      stop(sprintf("%s is singular at the given coefficients%s: its factorisation leaves a relative residual of %.2g",
                   label, where, res), call. = FALSE)
    return(X)
  }
  S <- .st_as_sparse(S)
  X <- matrix(NA_real_, nrow(B), ncol(B))
  ok <- colSums(!is.finite(B)) == 0       # a column with missing values stays missing
  if (!any(ok)) return(X)
  res <- gmres_block(S, B[, ok, drop = FALSE], ctl$tol, ctl$maxit)
  if (!res$converged)
    stop(sprintf(paste0("the iterative solve with %s%s did not reach the relative residual ",
                        "%g in %d products (it reached %.2g): the coefficients may be at or ",
                        "beyond the edge of the region where it is invertible. ",
                        "options(sorvane.solve_maxit = ) allows more products, ",
                        "options(sorvane.solve_tol = ) a looser tolerance, and ",
                        "options(sorvane.solve = \"direct\") a sparse factorisation"),
                 label, where, ctl$tol, ctl$maxit, res$residual), call. = FALSE)
  X[, ok] <- res$x
  X
}

# S X = B by the sparse Cholesky factor of the symmetric D^(1/2) S D^(-1/2)
# when there is such a diagonal D (links per unit; see .ld_symmetrise():
# row-normalised symmetric networks such as contiguities and lattices) and
# that matrix is positive definite, as it is inside the parameter region;
# NULL otherwise (then sparse LU).  Cholesky needs a fraction of the time
# and memory of LU of the same pattern.
solve_symmetrised <- function(S, B) {
  if (methods::is(S, "symmetricMatrix")) return(NULL)          # Matrix::solve() uses Cholesky
  A <- .st_as_sparse(Matrix::Diagonal(nrow(S)) - S)
  if (!length(A@x)) return(B)
  Ls <- .ld_symmetrise(list(A))
  if (is.null(Ls)) return(NULL)
  D <- Matrix::rowSums(A != 0)
  D[D == 0] <- 1
  Ssym <- Matrix::forceSymmetric(Matrix::Diagonal(nrow(S)) - Ls[[1L]], "U")
  f <- tryCatch(Matrix::Cholesky(Ssym, perm = TRUE, LDL = FALSE, super = NA),
                error = function(e) NULL, warning = function(w) NULL)
  if (is.null(f)) return(NULL)
  sqrt(1 / D) * as.matrix(Matrix::solve(f, sqrt(D) * B, system = "A"))
}

# Restarted GMRES for every column of B, with the products with S done for
# all columns at once (see the top of this file).  Returns x, converged and
# the largest relative residual reached.
gmres_block <- function(S, B, tol, maxit, restart = 50L) {
  n <- nrow(B)
  p <- ncol(B)
  d <- Matrix::diag(S)
  if (all(is.finite(d)) && all(d > 0) && any(d != 1)) {
    dinv <- 1 / d                                    # right Jacobi preconditioner
    S <- S %*% Matrix::Diagonal(x = dinv)
  } else dinv <- NULL
  restart <- as.integer(max(5L, min(restart, floor(4e7 / (n * p)))))
  X <- matrix(0, n, p)                               # in the preconditioned variable
  bnorm <- sqrt(colSums(B^2))
  active <- bnorm > 0
  relres <- numeric(p)
  used <- 0L
  R <- B
  while (any(active) && used < maxit) {
    a <- which(active)
    q <- length(a)
    beta <- sqrt(colSums(R[, a, drop = FALSE]^2))
    V <- vector("list", restart + 1L)
    V[[1L]] <- R[, a, drop = FALSE] * rep(1 / beta, each = n)
    H <- array(0, c(restart + 1L, restart, q))
    cs <- sn <- matrix(0, restart, q)
    g <- matrix(0, restart + 1L, q)
    g[1L, ] <- beta
    m <- min(restart, maxit - used)
    j <- 0L
    while (j < m) {
      j <- j + 1L
      w <- .ld_mult(S, V[[j]])
      used <- used + 1L
      for (i in seq_len(j)) {                        # modified Gram-Schmidt
        h <- colSums(V[[i]] * w)
        w <- w - V[[i]] * rep(h, each = n)
        H[i, j, ] <- h
      }
      hn <- sqrt(colSums(w^2))
      H[j + 1L, j, ] <- hn
      V[[j + 1L]] <- w * rep(ifelse(hn > 0, 1 / hn, 0), each = n)
      for (i in seq_len(j - 1L)) {                   # earlier rotations
        t1 <- cs[i, ] * H[i, j, ] + sn[i, ] * H[i + 1L, j, ]
        H[i + 1L, j, ] <- -sn[i, ] * H[i, j, ] + cs[i, ] * H[i + 1L, j, ]
        H[i, j, ] <- t1
      }
      den <- sqrt(H[j, j, ]^2 + H[j + 1L, j, ]^2)
      cs[j, ] <- ifelse(den > 0, H[j, j, ] / den, 1)
      sn[j, ] <- ifelse(den > 0, H[j + 1L, j, ] / den, 0)
      H[j, j, ] <- den
      H[j + 1L, j, ] <- 0
      g[j + 1L, ] <- -sn[j, ] * g[j, ]
      g[j, ] <- cs[j, ] * g[j, ]
      # stop the cycle a little below the tolerance: the true residual decides
      if (all(abs(g[j + 1L, ]) <= 0.5 * tol * bnorm[a])) break
    }
    Y <- matrix(0, j, q)
    for (c in seq_len(q)) {
      Hc <- matrix(H[seq_len(j), seq_len(j), c], j, j)
      dg <- abs(diag(Hc))
      keep <- dg > 0
      if (all(keep)) Y[, c] <- backsolve(Hc, g[seq_len(j), c])
      else {                                         # exact solution found early
        k <- which(!keep)[1L] - 1L
        if (k) Y[seq_len(k), c] <- backsolve(Hc[seq_len(k), seq_len(k), drop = FALSE],
                                             g[seq_len(k), c])
      }
    }
    for (i in seq_len(j)) X[, a] <- X[, a] + V[[i]] * rep(Y[i, ], each = n)
    R[, a] <- B[, a, drop = FALSE] - .ld_mult(S, X[, a, drop = FALSE])
    used <- used + 1L
    relres[a] <- sqrt(colSums(R[, a, drop = FALSE]^2)) / bnorm[a]
    bad <- !is.finite(relres[a])
    if (any(bad)) {                                  # breakdown: S is singular
      relres[a[bad]] <- Inf
      break
    }
    active[a] <- relres[a] > tol
  }
  if (!is.null(dinv)) X <- X * dinv
  list(x = X, converged = !any(active), residual = max(relres))
}
