# The structured engine against the native routines on the stacked panel:
# profile objectives, GLS steps and full log-likelihoods of the four
# variants, with dense and sparse networks and both kinds of arithmetic; its
# edge values and its refusals.

# ---- fixtures -------------------------------------------------------------------

# A row-normalised network: k out-neighbours per unit, at random, with random
# positive weights (not symmetric).
st_network <- function(N, k = 3) {
  w <- matrix(0, N, N)
  for (i in seq_len(N)) w[i, sample(setdiff(seq_len(N), i), k)] <- stats::runif(k, 0.5, 1.5)
  w / rowSums(w)
}

# `frame` with some elements replaced (not merged, unlike modifyList()).
st_with <- function(frame, values) {
  for (nm in names(values)) frame[nm] <- list(values[[nm]])
  frame
}

st_sparse <- function(w) methods::as(Matrix::Matrix(w, sparse = TRUE), "CsparseMatrix")

st_frame <- function(y, X, N, T, W, M = NULL, effects = "fixed") {
  list(y = y, X = X, N = N, T = T, W = W, M = M, effects = effects)
}

# The native routines on the stacked panel: the objective, the GLS
# estimates and the full log-likelihood at given beta and sigma2.
st_native <- function(frame, theta) {
  N <- frame$N; T <- frame$T; n <- N * T
  K <- length(frame$W)
  big <- function(w) kronecker(diag(T), as.matrix(w))
  Wn <- lapply(frame$W, big)
  rho <- theta[seq_len(K)]
  random <- frame$effects == "random"
  phi <- if (random) theta[K + 1L]
  lambda <- if (!is.null(frame$M)) theta[length(theta)]
  y <- frame$y; X <- frame$X
  S <- netfilter(Wn, rho)
  if (is.null(frame$M) && !random) {
    obj <- pnam_ll_fixed_find(y, X, Wn, N, T, rho)
    beta <- gls_compute_beta(S, S, X, y, FALSE)
    v <- gls_compute_v(S, beta, X, y)
    s2 <- gls_compute_sigma2(v, S, FALSE)
    ll <- function(b, s) pnam_ll_fixed(S, s, gls_compute_v(S, b, X, y), N, T)
  } else if (is.null(frame$M)) {
    obj <- pnam_ll_random_find(y, X, Wn, N, T, rho, phi)
    Oi <- inv_omega(phi, N, T)
    beta <- gls_compute_beta(S, Oi, X, y, TRUE)
    v <- gls_compute_v(S, beta, X, y)
    s2 <- gls_compute_sigma2(v, Oi, TRUE)
    ll <- function(b, s) pnam_ll_random(S, s, gls_compute_v(S, b, X, y), N, T, phi)
  } else if (!random) {
    Mn <- big(frame$M)
    obj <- pnam_ll_fixed_error_find(y, X, Wn, N, T, rho, Mn, lambda)
    B <- create_B(Mn, lambda)
    LAMBDA <- create_LAMBDA(B)
    beta <- gls_compute_beta_error(S, LAMBDA, X, y)
    v <- gls_compute_v(S, beta, X, y)
    s2 <- gls_compute_sigma2_error(v, LAMBDA)
    ll <- function(b, s) pnam_ll_fixed_error(S, B, s, gls_compute_e(S, b, B, X, y), N, T)
  } else {
    Mn <- big(frame$M)
    obj <- pnam_ll_random_error_find(y, X, Wn, N, T, rho, phi, Mn, lambda)
    Omega <- omega_error(phi, N, T, Mn, lambda)
    Oi <- solve(Omega)
    beta <- gls_compute_beta(S, Oi, X, y, TRUE)
    v <- gls_compute_v(S, beta, X, y)
    s2 <- gls_compute_sigma2(v, Oi, TRUE)
    ll <- function(b, s) pnam_ll_random_error(S, s, gls_compute_v(S, b, X, y), Omega, N, T)
  }
  list(objective = obj, beta = drop(beta), sigma2 = s2, residuals = drop(v),
       loglik = ll)
}

expect_rel <- function(object, expected, tol = 1e-9) {
  expect_true(is.finite(expected))
  expect_lt(abs(object - expected), tol * max(1, abs(expected)))
}

# ---- agreement with the native routines ------------------------------------------

st_cases <- expand.grid(effects = c("fixed", "random"), error = c(FALSE, TRUE),
                        K = 1:2, storage = c("dense", "sparse"),
                        stringsAsFactors = FALSE)

test_that("objective, GLS and log-likelihood agree with the native routines", {
  set.seed(101)
  for (i in seq_len(nrow(st_cases))) {
    cs <- st_cases[i, ]
    N <- c(7, 12, 9, 16)[i %% 4 + 1]; T <- c(2, 3, 5)[i %% 3 + 1]; n <- N * T
    w1 <- st_network(N)
    W <- if (cs$K == 1) list(rho = w1) else
      list(near = w1, far = st_sparse(st_network(N, 2)))    # a sparse and a dense one
    if (cs$storage == "sparse") W <- lapply(W, st_sparse)
    M <- if (cs$error) st_network(N, 2)
    X <- cbind(one = 1, x = stats::rnorm(n))
    if (cs$effects == "fixed") X <- X[, "x", drop = FALSE]
    fr <- st_frame(stats::rnorm(n), X, N, T, W, M, cs$effects)
    eng <- engine_structured(fr, storage = cs$storage)
    label <- paste(c(cs$effects, if (cs$error) "M", paste0("K=", cs$K), cs$storage),
                   collapse = " ")
    expect_identical(eng$name, "structured")
    expect_identical(eng$storage, cs$storage)
    expect_identical(eng$params, c(names(W), if (cs$effects == "random") "phi",
                                   if (cs$error) "lambda"))
    rho_pts <- list(c(0.3, -0.2), c(-0.6, 0.3), c(0, 0))
    extra_pts <- list(c(phi = 0.8, lambda = 0.4), c(phi = 3, lambda = -0.7),
                      c(phi = 0, lambda = 0))
    for (j in seq_along(rho_pts)) {
      theta <- c(rho_pts[[j]][seq_len(cs$K)],
                 if (cs$effects == "random") extra_pts[[j]][["phi"]],
                 if (cs$error) extra_pts[[j]][["lambda"]])
      ref <- st_native(fr, theta)
      expect_rel(eng$objective(theta), ref$objective)
      g <- eng$gls(theta)
      expect_equal(g$beta, stats::setNames(ref$beta, colnames(X)), tolerance = 1e-9,
                   label = label)
      expect_equal(g$sigma2, ref$sigma2, tolerance = 1e-9, label = label)
      expect_equal(g$residuals, ref$residuals, tolerance = 1e-9, label = label)
      expect_equal(g$fitted, fr$y - ref$residuals, tolerance = 1e-9, label = label)
      # the full likelihood: at the profile optimum, and away from it
      expect_rel(eng$loglik(theta, g$beta, g$sigma2), -eng$objective(theta), 1e-12)
      b <- g$beta + 0.1; s2 <- 1.3 * g$sigma2
      expect_rel(eng$loglik(theta, b, s2), ref$loglik(b, s2))
    }
  }
})

test_that("a pure autoregression (no regressors) agrees with the native routines", {
  set.seed(109)
  N <- 6; T <- 3; n <- N * T
  w <- st_network(N); m <- st_network(N, 2)
  X0 <- matrix(0, n, 0)
  for (eff in c("fixed", "random")) for (M in list(NULL, m)) {
    fr <- st_frame(stats::rnorm(n), X0, N, T, list(rho = w), M, eff)
    eng <- engine_structured(fr)
    theta <- c(0.3, if (eff == "random") 0.5, if (!is.null(M)) -0.2)
    expect_rel(eng$objective(theta), st_native(fr, theta)$objective)
    g <- eng$gls(theta)
    expect_length(g$beta, 0)
    expect_equal(g$residuals + g$fitted, fr$y)
    expect_rel(eng$loglik(theta, g$beta, g$sigma2), -eng$objective(theta), 1e-12)
  }
})

test_that("the Cholesky, LU and closed-form paths agree where each takes over", {
  # symmetric networks are factorised directly; past 1/e_max the filter is
  # indefinite and the LU takes over, as it does for the Gram matrix of a
  # nearly singular filter, and for an indefinite I + T phi A A' (phi < 0)
  set.seed(102)
  N <- 10; T <- 3; n <- N * T
  ws <- ring_network(N, 2); m <- st_network(N)      # ws symmetric
  X <- cbind(x = stats::rnorm(n)); y <- stats::rnorm(n)
  cases <- list(
    list(W = list(rho = ws), M = NULL, eff = "fixed", theta = c(1.4)),
    list(W = list(rho = ws), M = NULL, eff = "fixed", theta = c(-0.9)),
    list(W = list(rho = st_network(N)), M = NULL, eff = "fixed", theta = c(0.999999)),
    list(W = list(rho = ws), M = m, eff = "random", theta = c(0.5, -0.3, 0.6)),
    list(W = list(rho = ws), M = ws, eff = "random", theta = c(0.2, 0.4, 1.5))
  )
  for (cs in cases) for (storage in c("sparse", "dense")) {
    fr <- st_frame(y, X, N, T, lapply(cs$W, st_sparse),
                   if (!is.null(cs$M)) st_sparse(cs$M), cs$eff)
    eng <- engine_structured(fr, storage = storage)
    expect_rel(eng$objective(cs$theta), st_native(fr, cs$theta)$objective, 1e-8)
  }
})

test_that("log-determinants through the Gram matrix match LAPACK, and hand over near singularity", {
  set.seed(110)
  N <- 12
  cyc <- cycle_network(N)
  L <- list(st_sparse(st_network(N)), st_sparse(cyc))
  fam <- sorvane:::.st_family(L, N, sparse = TRUE, lu_fill_max = 0)
  expect_identical(fam$route, "sparse Cholesky of the Gram matrix")
  ld <- function(d, coef) {
    A <- d * diag(N) + coef[1] * as.matrix(L[[1]]) + coef[2] * as.matrix(L[[2]])
    as.numeric(determinant(A, logarithm = TRUE)$modulus)
  }
  pts <- list(c(1, -0.3, -0.2), c(2, 0.5, -1.2), c(1, 0, 0), c(-1, 0.7, 0.1),
              c(1, 0, -(1 - 1e-7)))              # 1 - 1e-7 from singular: the LU decides
  for (p in pts) expect_equal(fam$logdet(p[1], p[-1]), ld(p[1], p[-1]), tolerance = 1e-10)
  expect_identical(fam$logdet(1, c(0, -1)), -Inf)  # I - cyc is singular
  # the engine takes this route by itself when the factors would fill in:
  # 400 units with 6 neighbours each, drawn at random
  N <- 400; T <- 2; n <- N * T
  w <- st_sparse(st_network(N, 6)); m <- st_sparse(st_network(N, 6))
  fr <- st_frame(stats::rnorm(n), cbind(one = 1, x = stats::rnorm(n)), N, T,
                 list(rho = w), m, "random")
  eng <- engine_structured(fr)
  expect_identical(eng$factorisation, "sparse Cholesky of the Gram matrix")
  expect_rel(eng$objective(c(0.4, 0.7, -0.3)), st_native(fr, c(0.4, 0.7, -0.3))$objective)
})

test_that("repeated and interleaved evaluations give the same values", {
  # log-determinants and factorisations are remembered per parameter value
  # and refilled in place: no value may leak from one point to another
  set.seed(103)
  N <- 14; T <- 3; n <- N * T
  fr <- st_frame(stats::rnorm(n), cbind(one = 1, x = stats::rnorm(n)), N, T,
                 list(a = st_sparse(st_network(N)), b = st_sparse(st_network(N))),
                 st_sparse(st_network(N)), "random")
  pts <- list(c(0.2, 0.1, 0.5, 0.3), c(-0.4, 0.3, 2, -0.5), c(0.2, 0.1, 0.5, 0.3001))
  fresh <- vapply(pts, function(p) engine_structured(fr)$objective(p), 0)
  eng <- engine_structured(fr)
  again <- vapply(c(pts, rev(pts), pts), eng$objective, 0)
  expect_identical(again, rep(c(fresh, rev(fresh), fresh)))
  expect_false(fresh[1] == fresh[3])
})

# ---- edge values -------------------------------------------------------------------

test_that("singular filters and covariances give Inf, undefined points NaN", {
  set.seed(104)
  N <- 3; T <- 2; n <- N * T
  cyc <- cycle_network(N)                                     # I - cyc is singular
  X <- cbind(x = stats::rnorm(n)); y <- stats::rnorm(n)
  for (storage in c("dense", "sparse")) {
    fr <- st_frame(y, X, N, T, list(rho = st_sparse(cyc)))
    eng <- engine_structured(fr, storage = storage)
    expect_identical(pnam_ll_fixed_find(y, X, list(kronecker(diag(T), cyc)), N, T, 1), Inf)
    expect_identical(eng$objective(1), Inf)
    g <- eng$gls(1)
    expect_identical(eng$loglik(1, g$beta, g$sigma2), -Inf)
    # a singular error filter
    fr_m <- st_frame(y, X, N, T, list(rho = diag(0, N)), cyc)
    expect_identical(engine_structured(fr_m, storage = storage)$objective(c(0.2, 1)), Inf)
    fr_rm <- st_frame(y, X, N, T, list(rho = diag(0, N)), cyc, "random")
    expect_identical(engine_structured(fr_rm, storage = storage)$objective(c(0.2, 0.5, 1)),
                     Inf)
    # non-finite parameters
    expect_true(is.nan(eng$objective(NaN)))
    expect_true(is.nan(eng$loglik(NA_real_, g$beta, g$sigma2)))
    expect_true(all(is.nan(eng$gls(Inf)$beta)))
  }
  # 1 + T phi = 0: Omega is singular
  fr_r <- st_frame(y, X, N, T, list(rho = cyc), effects = "random")
  expect_true(is.nan(engine_structured(fr_r)$objective(c(0.2, -1 / T))))
})

test_that("the random-effects determinant survives the overflow of (1 + T phi)^N", {
  # (1 + 2 * 0.5)^1100 = 2^1100 overflows: N log(1 + T phi) is used instead
  set.seed(105)
  N <- 1100; T <- 2; n <- N * T
  ring <- Matrix::sparseMatrix(1:N, c(2:N, 1), x = 1, dims = c(N, N))
  fr <- st_frame(stats::rnorm(n), cbind(one = 1, x = stats::rnorm(n)), N, T,
                 list(rho = ring), effects = "random")
  eng <- engine_structured(fr)
  expect_identical(eng$storage, "sparse")
  val <- eng$objective(c(0.3, 0.5))
  expect_rel(val, st_native(fr, c(0.3, 0.5))$objective)
})

test_that("panels beyond the dense engine's size are evaluated exactly", {
  # N = 4000 units on a directed cycle over T = 20 periods: n = 80000, past
  # the 65535 rows of an n x n matrix; det(I - rho P) = 1 - rho^N in closed form
  set.seed(106)
  N <- 4000; T <- 20; n <- N * T
  nxt <- c(2:N, 1)
  cyc <- Matrix::sparseMatrix(seq_len(N), nxt, x = 1, dims = c(N, N))
  X <- cbind(one = 1, x = stats::rnorm(n)); y <- stats::rnorm(n)
  eng <- engine_structured(st_frame(y, X, N, T, list(rho = cyc)))
  rho <- 0.7
  Y <- matrix(y, N, T)
  Sy <- as.vector(Y - rho * Y[nxt, ])
  v <- stats::lm.fit(X, Sy)$residuals
  s2 <- sum(v^2) / n
  expected <- n / 2 * (log(2 * pi) + log(s2) + 1) - T * log(1 - rho^N)
  expect_rel(eng$objective(rho), expected, 1e-10)
  expect_equal(eng$gls(rho)$residuals, unname(v), tolerance = 1e-9)
})

# ---- the frame -----------------------------------------------------------------------

test_that("structured_applies() accepts N x N networks only", {
  N <- 5; T <- 3; n <- N * T
  w <- st_network(N)
  fr <- st_frame(stats::rnorm(n), cbind(x = stats::rnorm(n)), N, T, list(rho = w))
  expect_true(structured_applies(fr))
  expect_true(structured_applies(st_with(fr, list(W = list(a = st_sparse(w), b = w),
                                                     M = st_sparse(w)))))
  expect_true(structured_applies(st_with(fr, list(W = list(rho = w > 0)))))
  bad <- list(
    stacked = st_with(fr, list(W = list(rho = kronecker(diag(T), w)))),
    stacked_M = st_with(fr, list(M = kronecker(diag(T), w))),
    unbalanced = st_with(fr, list(y = fr$y[-1])),
    text = st_with(fr, list(W = list(rho = matrix("a", N, N)))),
    vector = st_with(fr, list(W = list(rho = rep(0, N * N)))),
    odd_N = st_with(fr, list(N = 2.5)),
    empty = list()
  )
  for (nm in names(bad)) expect_false(structured_applies(bad[[nm]]), label = nm)
  # no network at all: the SLX model (Durbin columns only)
  expect_true(structured_applies(st_with(fr, list(W = list()))))
  expect_false(structured_applies(NULL))
  expect_false(structured_applies("frame"))
})

test_that("engine_structured() refuses bad frames and parameters with clear errors", {
  N <- 5; T <- 3; n <- N * T
  w <- st_network(N)
  fr <- st_frame(stats::rnorm(n), cbind(x = stats::rnorm(n)), N, T, list(rho = w))
  bad_w <- w; bad_w[1, 2] <- NA
  errors <- list(
    list(st_with(fr, list(W = list(rho = kronecker(diag(T), w)))), "N x N matrix"),
    list(st_with(fr, list(M = matrix(0, n, n))), "error network 'M' must be an N x N"),
    list(st_with(fr, list(W = list(rho = bad_w))), "non-finite"),
    list(st_with(fr, list(effects = "between")), "must be one of \"fixed\", \"random\""),
    list(st_with(fr, list(y = fr$y[-1])), "length N\\*T = 15"),
    list(st_with(fr, list(y = replace(fr$y, 2, NaN))), "finite values"),
    list(st_with(fr, list(X = fr$X[-1, , drop = FALSE])), "N\\*T = 15 rows"),
    list(st_with(fr, list(T = 0)), "'T' must be a positive whole number"),
    list(st_with(fr, list(W = "a")), "must be a list of networks"),
    list("frame", "must be a model frame")
  )
  for (e in errors) expect_error(engine_structured(e[[1]]), e[[2]])
  eng <- engine_structured(fr)
  expect_error(eng$objective(c(0.1, 0.2)), "length 1 \\(rho\\)")
  expect_error(eng$objective("a"), "numeric")
  g <- eng$gls(0.1)
  expect_error(eng$loglik(0.1, c(1, 2), g$sigma2), "'beta' must be numeric of length 1")
  expect_error(eng$loglik(0.1, g$beta, c(1, 2)), "'sigma2'")
})

test_that("auto storage follows the density of the networks", {
  set.seed(107)
  N <- 40; T <- 2; n <- N * T
  sparse_w <- st_network(N, 2)                  # (2 + 1) / 40 of the positions
  dense_w <- st_network(N, 10)
  fr <- st_frame(stats::rnorm(n), cbind(x = stats::rnorm(n)), N, T, list(rho = sparse_w))
  expect_identical(engine_structured(fr)$storage, "sparse")
  expect_identical(engine_structured(st_with(fr, list(W = list(rho = st_sparse(dense_w)))))$storage,
                   "dense")
  # unnamed networks get the names rho1, rho2 (one: rho)
  expect_identical(engine_structured(st_with(fr, list(W = list(sparse_w, dense_w))))$params,
                   c("rho1", "rho2"))
})

# (Fits on the structured engine against the dense engine: test-engines.R.)
