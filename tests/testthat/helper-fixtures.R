# Small fixtures shared by the tests: networks, panels, reference computations.

# A random row-normalised N x N network with an empty diagonal; every unit
# has at least one neighbour.
rand_network <- function(N, density = 0.3) {
  w <- matrix(stats::rbinom(N * N, 1, density), N, N)
  diag(w) <- 0
  for (i in which(rowSums(w) == 0)) w[i, i %% N + 1] <- 1
  w / rowSums(w)
}

# A symmetric ring of N units, each linked to its k nearest units on either
# side, row-normalised (weight 1 / (2k) per link; N > 2k).
ring_network <- function(N, k = 1) {
  w <- matrix(0, N, N)
  for (j in seq_len(k)) {
    w[cbind(1:N, (0:(N - 1) + j) %% N + 1)] <- 1
    w[cbind(1:N, (0:(N - 1) - j) %% N + 1)] <- 1
  }
  w / rowSums(w)
}

# A directed cycle: unit i links to unit i + 1 (and N to 1) with weight 1;
# I - w is singular.
cycle_network <- function(N) {
  w <- matrix(0, N, N)
  w[cbind(1:N, c(2:N, 1))] <- 1
  w
}

# The same network in every period, acting on the stacked panel (period-major
# stacking: position t*N + i holds unit i in period t).
panel_network <- function(w, T) kronecker(diag(T), w)

# A simulated panel of S y = X beta + u with u = inv(I - lambda M) eps:
# a lag network W and an error network M, both row-normalised.
sim_panel <- function(N, T, rho = 0.3, lambda = 0, beta = c(1, 2),
                      sigma = 1) {
  n <- N * T
  W <- panel_network(rand_network(N), T)
  M <- panel_network(rand_network(N), T)
  X <- cbind(1, stats::rnorm(n))
  u <- solve(diag(n) - lambda * M, sigma * stats::rnorm(n))
  y <- solve(diag(n) - rho * W, X %*% beta + u)
  list(N = N, T = T, n = n, W = W, M = M, X = X, y = drop(y))
}

# The text of the linear algebra's error for a product of incompatible sizes.
mult_error <- function(a, b) {
  sprintf("matrix multiplication: incompatible matrix dimensions: %s and %s", a, b)
}

# Captures the warnings of `expr` and returns list(value, warnings).
with_warnings <- function(expr) {
  w <- character(0)
  value <- withCallingHandlers(expr, warning = function(cond) {
    w <<- c(w, conditionMessage(cond))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = w)
}

# The condition raised by `expr`, or NULL when it raises none.
error_of <- function(expr) tryCatch({ expr; NULL }, error = function(e) e)

# `expr` fails at the C++ boundary with exactly `message`; its condition
# classes are c(`class`, "C++Error", "error", "condition").
expect_cpp_error <- function(expr, message, class = NULL) {
  err <- error_of(expr)
  expect_false(is.null(err), label = "an error was raised")
  if (is.null(err)) return(invisible(NULL))
  expect_identical(conditionMessage(err), message)
  expect_identical(tail(class(err), 3), c("C++Error", "error", "condition"))
  expect_length(class(err), 4)
  if (!is.null(class)) expect_identical(class(err)[1], class)
  invisible(err)
}

# Evaluates `expr` while R's error console goes to a file, and returns the
# value and the exact text written there (the solve warnings go there).
console_text <- function(expr) {
  path <- tempfile()
  on.exit(unlink(path))
  con <- file(path, open = "wt")
  sink(con, type = "message")
  value <- tryCatch(expr, finally = {
    sink(type = "message")
    close(con)
  })
  size <- file.size(path)
  text <- if (size > 0) readChar(path, size, useBytes = TRUE) else ""
  list(value = value, text = text)
}

# The two texts of the solve fallback, as printed on the error console.
singular_text <- "\nwarning: solve(): system is singular; attempting approx solution\n"
close_singular_text <- function(rcond) {
  sprintf("\nwarning: solve(): system is close to singular; rcond: %s; attempting approx solution\n",
          sprintf("%g", rcond))
}

# ln|det(A)| computed by base R.
logdet_r <- function(A) as.numeric(determinant(A, logarithm = TRUE)$modulus)

# The network filter computed by base R.
filter_r <- function(W, rho) {
  S <- diag(nrow(W[[1]]))
  for (k in seq_along(W)) S <- S - W[[k]] * rho[k]
  S
}

# k nearest neighbours of N random points in the unit square, row-normalised
# (a directed network).
knn_fixture <- function(N, k = 4) {
  xy <- matrix(stats::runif(2 * N), N)
  D <- as.matrix(stats::dist(xy))
  diag(D) <- Inf
  w <- t(apply(D, 1, function(r) as.numeric(rank(r, ties.method = "first") <= k)))
  w / rowSums(w)
}

# Two row-normalised networks over the same N random points: the k nearest
# neighbours of each point, and the next `next_k` (a directed pair whose
# coefficients may take opposite signs).
knn_pair_fixture <- function(N, k = 3, next_k = 5) {
  xy <- matrix(stats::runif(2 * N), N)
  D <- as.matrix(stats::dist(xy))
  diag(D) <- Inf
  R <- t(apply(D, 1, rank, ties.method = "first"))
  a <- (R <= k) * 1
  b <- (R > k & R <= k + next_k) * 1
  list(a = a / rowSums(a), b = b / rowSums(b))
}

# The model variants of pnam() on a small panel (8 units, 4 periods, a
# 3-nearest-neighbour network), sorted period-major so that the stacked
# order is the data's; used by the tests of inference after the fit.
variant_fixture <- local({
  fx <- NULL
  function() {
    if (!is.null(fx)) return(fx)
    set.seed(61)
    N <- 8; T <- 4
    w <- knn_fixture(N, 3)
    d <- pnam_simulate(N, T, W = w, rho = 0.4, beta = c(1, -1), effects = "twoways",
                       M = w, lambda = 0.3, durbin = c(0.5, 0))
    d <- d[order(d$period, d$unit), ]
    rownames(d) <- NULL
    fx <<- list(N = N, T = T, w = w, d = d)
    fx
  }
})

variant_cases <- list(
  time = list(effects = "time"),
  twoways = list(effects = "twoways"),
  pooled = list(effects = "pooled"),
  lee_yu = list(lee_yu = TRUE),
  lee_yu_twoways = list(effects = "twoways", lee_yu = TRUE),
  error_only = list(W = NULL, M = "w"),
  error_only_time = list(W = NULL, M = "w", effects = "time"),
  durbin = list(durbin = TRUE),
  durbin_twoways_errors = list(durbin = ~ x1, effects = "twoways", M = "w"))

fit_variant <- function(cs, fx) {
  args <- modifyList(list(W = fx$w), cs)
  if (identical(args$M, "w")) args$M <- fx$w
  suppressWarnings(do.call(pnam, c(list(y ~ x1 + x2, data = fx$d), args)))
}

# The dense block-diagonal matrix of a list of square matrices.
block_diagonal <- function(ms) {
  n <- sum(vapply(ms, nrow, 0L))
  out <- matrix(0, n, n)
  at <- 0
  for (m in ms) {
    i <- at + seq_len(nrow(m))
    out[i, i] <- m
    at <- at + nrow(m)
  }
  out
}

# An unbalanced panel with one network per period: 8 units over 4 periods,
# 5 (unit, period) pairs missing, row-normalised per-period networks; rows
# sorted period-major so that the stacked order of a fit is the data's.
# `dense` is the stacked n x n network of the observed rows written from the
# definition: each period's network restricted to the units present and its
# rows normalised again.
unbalanced_fixture <- local({
  fx <- NULL
  function() {
    if (!is.null(fx)) return(fx)
    set.seed(67)
    N <- 8; T <- 4
    ws <- lapply(seq_len(T), function(t) rand_network(N, 0.35))
    keep <- matrix(TRUE, N, T)
    keep[cbind(c(2, 5, 7, 1, 5), c(1, 3, 4, 2, 4))] <- FALSE
    d <- pnam_simulate(N, T, W = pnam_network(ws), rho = 0.4, beta = c(1, -1),
                       effects = "random", phi = 0.8, M = pnam_network(ws), lambda = 0.3,
                       durbin = c(0.5, 0), intercept = 1, drop = keep)
    d <- d[order(d$period, d$unit), ]
    rownames(d) <- NULL
    blocks <- lapply(seq_len(T), function(t) {
      s <- ws[[t]][keep[, t], keep[, t], drop = FALSE]
      rs <- rowSums(s)
      s / ifelse(rs > 0, rs, 1)
    })
    fx <<- list(N = N, T = T, ws = ws, keep = keep, d = d, dense = block_diagonal(blocks),
                unit = d$unit, period = d$period)
    fx
  }
})

# The dummy-variable likelihood of a fixed-effects model, written from its
# definition with dense base-R matrices: the stacked response y, the
# regressors X (Durbin lags included), the stacked networks Wn (a list of
# n x n matrices) and error network Mn (or NULL), and the dummies D among
# the regressors, all estimated by GLS under the error filter
# A = I - lambda Mn:
#   ln L = -n/2 ln(2 pi sigma2) + ln|S| + ln|A| - n/2,  sigma2 = e'e / n,
# e the residual of A S y on A [X, D].  `dv_fit()` maximises it by optim()
# and returns theta, beta, sigma2, loglik and the fitted dummies D c.
dv_loglik <- function(theta, y, X, Wn, Mn, D) {
  n <- length(y); K <- length(Wn)
  S <- diag(n)
  for (k in seq_len(K)) S <- S - theta[k] * Wn[[k]]
  A <- if (is.null(Mn)) diag(n) else diag(n) - theta[K + 1] * Mn
  G <- A %*% cbind(X, D)
  f <- stats::lm.fit(G, drop(A %*% S %*% y))
  s2 <- sum(f$residuals^2) / n
  cf <- f$coefficients
  cf[is.na(cf)] <- 0
  list(loglik = -n / 2 * log(2 * pi * s2) + logdet_r(S) + logdet_r(A) - n / 2,
       beta = cf[seq_len(ncol(X))], sigma2 = s2,
       dummies = drop(D %*% cf[-seq_len(ncol(X))]))
}

dv_fit <- function(y, X, Wn, Mn, D) {
  np <- length(Wn) + !is.null(Mn)
  f <- function(th) -dv_loglik(th, y, X, Wn, Mn, D)$loglik
  th <- if (np == 1L) stats::optimize(f, c(-0.95, 0.95), tol = 1e-10)$minimum
        else stats::optim(rep(0.1, np), f, method = "BFGS",
                          control = list(reltol = 1e-14, maxit = 500))$par
  c(list(theta = th), dv_loglik(th, y, X, Wn, Mn, D))
}

# Unit, period or both dummies of stacked rows (unit and period indices).
dummies_of <- function(effects, unit, period) {
  cbind(if (effects != "time") outer(unit, sort(unique(unit)), "==") * 1,
        if (effects != "fixed") outer(period, sort(unique(period)), "==") * 1)
}
