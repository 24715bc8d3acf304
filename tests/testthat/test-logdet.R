# Log-determinant routes of the structured engine (R/logdet.R).

ld <- function(name) get(name, envir = asNamespace("sorvane"))

# A sparse directed random graph, row-normalised: every unit links to k
# others drawn at random (no self links).
sparse_random_graph <- function(N, k) {
  j <- sample.int(N - 1L, N * k, replace = TRUE)
  i <- rep(seq_len(N), k)
  j <- j + (j >= i)
  A <- Matrix::sparseMatrix(i = i, j = j, x = 1, dims = c(N, N))
  A@x[] <- 1
  Matrix::Diagonal(x = 1 / Matrix::rowSums(A)) %*% A
}

# ln|det(d I + sum_k c_k L_k)| from a dense LU.
exact_logdet <- function(L, d, coef) {
  A <- d * diag(nrow(L[[1L]]))
  for (k in seq_along(L)) A <- A + coef[k] * as.matrix(L[[k]])
  logdet_r(A)
}

# What the approximate route estimates with the probes Z (columns) when its
# Gauss rules are exact: the traces of E and E^2 (the control variates) plus
# the probes' mean of z' (ln B - E + E^2 / 2) z, B = c (I + E), expanded
# around c I: c = 1, or the mean of the spectrum where the estimator centres
# a family of several symmetric matrices.  Only the truncation error of the
# quadrature separates the estimate from it.
noise_free_logdet <- function(B, Z, centre = FALSE) {
  N <- nrow(B)
  cc <- if (centre) mean(diag(B)) else 1
  e <- eigen(B / cc, symmetric = TRUE)
  E <- B / cc - diag(N)
  R <- e$vectors %*% (log(e$values) * t(e$vectors)) - E + E %*% E / 2
  N * log(cc) + sum(diag(E)) - sum(E * E) / 2 + mean(colSums(Z * (R %*% Z)))
}

test_that("the approximate log-determinant agrees with the exact one within its stated error", {
  set.seed(11)
  N <- 300
  knn <- Matrix::Matrix(knn_fixture(N, 5), sparse = TRUE)            # directed
  C <- 1 * ((knn + Matrix::t(knn)) > 0)
  geo <- Matrix::Diagonal(x = 1 / Matrix::rowSums(C)) %*% C          # symmetrisable
  rg1 <- sparse_random_graph(N, 6); rg2 <- sparse_random_graph(N, 4)
  m <- geo
  cases <- list(
    # name, matrices, d, coefficients, symmetric family, expected kind of route
    list("geography (lattice-like)", list(geo), 1, -0.7, FALSE, "symmetrised"),
    list("nearest neighbours", list(knn), 1, -0.6, FALSE, "Gram"),
    list("random graph", list(rg1), 1, -0.5, FALSE, "Gram"),
    list("two random graphs", list(rg1, rg2), 1, c(-0.4, -0.35), FALSE, "Gram"),
    list("I + T phi A A' of an error network", list(m + Matrix::t(m), Matrix::tcrossprod(m)),
         1 + 2.5, c(-2.5 * 0.6, 2.5 * 0.36), TRUE, "symmetric matrix")
  )
  for (cs in cases) {
    fam <- ld(".ld_setup")(cs[[2]], N, sparse = TRUE, symmetric = cs[[5]],
                           logdet = "approximate")
    expect_true(fam$approximate)
    expect_match(fam$route, cs[[6]], fixed = TRUE, info = cs[[1]])
    approx <- ld(".ld_evaluate")(fam, cs[[3]], cs[[4]])
    exact <- exact_logdet(cs[[2]], cs[[3]], cs[[4]])
    acc <- fam$accuracy(cs[[3]], cs[[4]])
    expect_true(acc[["se"]] > 0 && acc[["se"]] < 0.01 * N, info = cs[[1]])
    expect_lt(abs(approx - exact), 4 * acc[["se"]] + acc[["truncation"]] + 1e-8)
  }
})

test_that("the truncation bound covers a Gauss rule with too few steps", {
  set.seed(12)
  N <- 200
  w <- Matrix::Matrix(knn_fixture(N, 4), sparse = TRUE)
  # with many probes the Monte-Carlo part is small; 3 steps leave a large
  # truncation error that the bound must cover
  fam <- ld(".ld_setup")(list(w), N, TRUE, logdet = "approximate",
                         control = list(steps = 3L, probes = 200L))
  err <- abs(fam$logdet(1, -0.8) - exact_logdet(list(w), 1, -0.8))
  acc <- fam$accuracy(1, -0.8)
  expect_gt(acc[["truncation"]], 0)
  expect_lt(err, acc[["truncation"]] + 4 * acc[["se"]])
})

test_that("the approximate objective is deterministic, smooth and leaves the user's random stream alone", {
  set.seed(13)
  N <- 120; T <- 3
  w1 <- sparse_random_graph(N, 5); w2 <- sparse_random_graph(N, 3)
  frame <- list(y = rnorm(N * T), X = cbind(x = rnorm(N * T)), N = N, T = T,
                W = list(a = w1, b = w2), M = NULL, effects = "fixed")
  seed_before <- .Random.seed
  e1 <- engine_structured(frame, logdet = "approximate")
  expect_identical(.Random.seed, seed_before)
  e2 <- engine_structured(frame, logdet = "approximate")
  th <- c(0.25, 0.15)
  expect_identical(e1$objective(th), e2$objective(th))
  expect_identical(e1$objective(th), e1$objective(th + 0))
  # central differences of the objective at two step sizes agree: no noise
  # from redrawn probes or varying quadratures
  d1 <- function(h) (e1$objective(th + c(h, 0)) - e1$objective(th - c(h, 0))) / (2 * h)
  expect_equal(d1(1e-4), d1(1e-5), tolerance = 1e-4)
  expect_match(e1$logdet_route, "^approximate")
})

test_that("approximate and exact engines agree on the four likelihoods", {
  set.seed(14)
  N <- 150; T <- 3
  w <- sparse_random_graph(N, 5)
  m <- sparse_random_graph(N, 4)
  for (effects in c("fixed", "random")) for (has_M in c(FALSE, TRUE)) {
    frame <- list(y = rnorm(N * T), X = cbind(x = rnorm(N * T)), N = N, T = T,
                  W = list(rho = w), M = if (has_M) m, effects = effects)
    ex <- engine_structured(frame, logdet = "exact")
    ap <- engine_structured(frame, logdet = "approximate")
    th <- c(0.3, if (effects == "random") 0.8, if (has_M) 0.4)
    acc <- ap$logdet_accuracy(th)
    info <- paste(effects, if (has_M) "with M")
    expect_lt(abs(ap$objective(th) - ex$objective(th)),
              4 * acc[["se"]] + acc[["truncation"]] + 1e-6, label = info)
    expect_equal(ap$gls(th)$beta, ex$gls(th)$beta, tolerance = 1e-8, info = info)
    expect_identical(ex$logdet_accuracy(th)[["se"]], 0)
  }
})

test_that("pnam() fits with approximate log-determinants and says so", {
  set.seed(15)
  N <- 400; T <- 4
  W <- list(a = sparse_random_graph(N, 5), b = sparse_random_graph(N, 3))
  d <- pnam_simulate(N, T, W = W, rho = c(0.3, 0.2), beta = c(1, -1))
  ex <- pnam(y ~ x1 + x2, data = d, W = W, logdet = "exact")
  ap <- pnam(y ~ x1 + x2, data = d, W = W, logdet = "approximate")
  expect_equal(coef(ap), coef(ex), tolerance = 5e-3)
  expect_equal(sqrt(diag(vcov(ap))), sqrt(diag(vcov(ex))), tolerance = 0.02)
  out <- paste(utils::capture.output(print(summary(ap))), collapse = "\n")
  expect_match(out, "Log-determinants: approximate", fixed = TRUE)
  expect_match(out, "Monte-Carlo s.e.", fixed = TRUE)
  expect_match(paste(utils::capture.output(print(summary(ex))), collapse = "\n"),
               "Log-determinants: exact", fixed = TRUE)
})

test_that("bad logdet requests are refused with a clear message", {
  d <- regions
  expect_error(pnam(y ~ x1, data = d, W = region_networks$contig, logdet = "fast"),
               "'logdet' must be one of")
  expect_error(pnam(y ~ x1, data = d, W = region_networks$contig, engine = "dense",
                    logdet = "approximate"), "need the structured or the block engine")
  expect_error(pnam(y ~ x1, data = d, W = region_networks$contig, logdet = "approximate",
                    control = list(logdet_probes = 1)), "at least 2 probe")
  expect_error(pnam(y ~ x1, data = d, W = region_networks$contig,
                    control = list(logdet_steps = 0)), "positive whole number")
})

test_that("auto takes the approximate route where the predicted fill is large", {
  set.seed(16)
  # a random graph fills its Cholesky factor almost completely; a ring does not
  N <- 6000
  rg <- sparse_random_graph(N, 6)
  ring <- Matrix::sparseMatrix(i = c(1:N, 1:N), j = c(c(2:N, 1), c(N, 1:(N - 1))),
                               x = 0.5, dims = c(N, N))
  big <- ld(".ld_auto")(list(rg), N)
  small <- ld(".ld_auto")(list(ring), N)
  expect_true(big$approximate)
  expect_false(small$approximate)
  expect_gt(big$flops, 1e4 * small$flops)
  # below the sampling size the prediction is the symbolic analysis itself,
  # and the thresholds are options
  N <- 200
  frame <- list(y = rnorm(N * 2), X = cbind(x = rnorm(N * 2)), N = N, T = 2,
                W = list(rho = sparse_random_graph(N, 6)), M = NULL, effects = "fixed")
  expect_match(engine_structured(frame)$logdet_route, "^exact")
  old <- options(sorvane.logdet_flops_max = 1e3)
  on.exit(options(old))
  expect_match(engine_structured(frame)$logdet_route, "^approximate")
})

test_that("the truncation bound brackets the Gauss rules tightly (no Monte-Carlo noise)", {
  # the estimate against the same probes' quadratic forms computed exactly:
  # exact traces of E and E^2 (the control variates) plus the probes' mean of
  # z' (ln B - E + E^2 / 2) z, B = I + E; only the truncation error is left
  set.seed(31)
  N <- 150
  knn <- Matrix::Matrix(knn_fixture(N, 5), sparse = TRUE)
  C <- 1 * ((knn + Matrix::t(knn)) > 0)
  geo <- Matrix::Diagonal(x = 1 / Matrix::rowSums(C)) %*% C
  rg <- sparse_random_graph(N, 6); m <- sparse_random_graph(N, 4)
  Z <- ld(".ld_probes")(N, 30, 20260L)
  noise_free <- function(B, centre = FALSE) noise_free_logdet(B, Z, centre)
  Ls <- as.matrix(ld(".ld_symmetrise")(list(geo))[[1]])
  S <- diag(N) - 0.5 * as.matrix(rg)
  Lh <- list(m + Matrix::t(m), Matrix::tcrossprod(m)); t <- 2.5; lam <- 0.6
  H <- diag(N) + t * tcrossprod(diag(N) - lam * as.matrix(m))
  cases <- list(
    # name, matrices, symmetric, d, coefficients, reference
    list("symmetrised geography", list(geo), FALSE, 1, -0.7, noise_free(diag(N) - 0.7 * Ls)),
    list("Gram matrix of a random graph", list(rg), FALSE, 1, -0.5, noise_free(crossprod(S)) / 2),
    list("I + T phi A A'", Lh, TRUE, 1 + t, c(-t * lam, t * lam^2),
         noise_free(H / (1 + t), centre = TRUE) + N * log(1 + t)))
  for (cs in cases) for (steps in c(3L, 6L)) {
    fam <- ld(".ld_setup")(cs[[2]], N, TRUE, symmetric = cs[[3]], logdet = "approximate",
                           control = list(steps = steps),
                           lower = function(d, coef) if (d >= 1) 1 else -Inf)
    err <- abs(fam$logdet(cs[[4]], cs[[5]]) - cs[[6]])
    acc <- fam$accuracy(cs[[4]], cs[[5]])
    info <- paste(cs[[1]], steps, "steps")
    expect_identical(acc[["estimated"]], 0, info = info)
    expect_lte(err, acc[["truncation"]], label = info)
    expect_lt(acc[["truncation"]], 20 * err + 1e-12, label = info)   # not vacuous
  }
})

test_that("the quadrature stays within its bound where the Lanczos vectors lose orthogonality", {
  # the recurrence runs without reorthogonalisation: after many steps its
  # vectors are far from orthogonal (checked below on the first probe), and
  # the Gauss rules must still be those of the probes' spectral measures,
  # within the Gauss-Radau bracket up to rounding
  set.seed(37)
  N <- 150
  rg <- sparse_random_graph(N, 4); m <- sparse_random_graph(N, 4)
  side <- 12
  id <- matrix(seq_len(side^2), side)
  pr <- rbind(cbind(as.vector(id[-side, ]), as.vector(id[-1, ])),
              cbind(as.vector(id[, -side]), as.vector(id[, -1])))
  lat <- Matrix::sparseMatrix(i = c(pr[, 1], pr[, 2]), j = c(pr[, 2], pr[, 1]), x = 1)
  lat <- Matrix::Diagonal(x = 1 / Matrix::rowSums(lat)) %*% lat
  sym <- rg + Matrix::t(rg); t <- 2.5; lam <- 0.6
  c_sym <- -0.8 / max(Matrix::rowSums(abs(sym)))        # Gershgorin: B > 0.2 I
  H <- diag(N) + t * tcrossprod(diag(N) - lam * as.matrix(m))
  lat_s <- as.matrix(ld(".ld_symmetrise")(list(lat))[[1]])
  orthogonality_loss <- function(B, z, steps) {
    Q <- matrix(0, length(z), steps)
    q <- z / sqrt(sum(z^2)); q_old <- 0; b_old <- 0
    for (j in seq_len(steps)) {
      Q[, j] <- q
      v <- drop(B %*% q); a <- sum(q * v)
      v <- v - a * q - b_old * q_old
      b_old <- sqrt(sum(v^2)); q_old <- q; q <- v / b_old
    }
    max(abs(crossprod(Q) - diag(steps)))
  }
  cases <- list(
    # name, matrices, symmetric, d, coefficients, member, centred
    list("symmetric random graph", list(sym), TRUE, 1, c_sym,
         diag(N) + c_sym * as.matrix(sym), FALSE),
    list("I + T phi A A'", list(m + Matrix::t(m), Matrix::tcrossprod(m)), TRUE, 1 + t,
         c(-t * lam, t * lam^2), H, TRUE),
    list("lattice near the edge", list(lat), FALSE, 1, 0.99,
         diag(side^2) + 0.99 * lat_s, FALSE))
  for (cs in cases) {
    B <- cs[[6]]
    n <- nrow(B)
    Z <- ld(".ld_probes")(n, 30L, 20260L)
    fam <- ld(".ld_setup")(cs[[2]], n, TRUE, symmetric = cs[[3]], logdet = "approximate",
                           control = list(steps = 50L),
                           lower = function(d, coef) if (d >= 1) 1 else -Inf)
    err <- abs(fam$logdet(cs[[4]], cs[[5]]) - noise_free_logdet(B, Z, cs[[7]]))
    acc <- fam$accuracy(cs[[4]], cs[[5]])
    if (cs[[1]] != "lattice near the edge")
      expect_gt(orthogonality_loss(B, Z[, 1], 50L), 0.1, label = cs[[1]])
    expect_identical(acc[["estimated"]], 0, info = cs[[1]])
    expect_lte(err, acc[["truncation"]] + 1e-10, label = cs[[1]])
  }
  # near the edge the rule has not converged in 50 steps: a bound that is
  # not just rounding, and it holds
  expect_gt(acc[["truncation"]], 1e-9)
})

test_that("the block engine's approximate objective agrees with its exact one", {
  set.seed(32)
  N <- 100; T <- 3
  ws <- lapply(seq_len(T), function(t) sparse_random_graph(N, 5))
  ms <- lapply(seq_len(T), function(t) sparse_random_graph(N, 3))
  d <- pnam_simulate(N, T, W = pnam_network(ws), rho = 0.3, beta = c(1, -1))
  du <- d[-c(3, 50, 120, 121, 250), ]                    # unbalanced
  cases <- list(
    list("fixed", d, NULL, 0.3),
    list("fixed, per-period errors", d, pnam_network(ms), c(0.3, 0.4)),
    list("random, per-period errors", d, pnam_network(ms), c(0.3, 0.8, 0.4)),
    list("random, unbalanced, errors", du, pnam_network(ms), c(0.3, 0.8, 0.4)),
    list("twoways, unbalanced", du, NULL, 0.3))
  for (cs in cases) {
    eff <- strsplit(cs[[1]], ",")[[1]][1]
    fr <- pnam_frame(y ~ x1 + x2, cs[[2]], W = pnam_network(ws), effects = eff, M = cs[[3]])
    ex <- engine_block(fr, logdet = "exact")
    ap <- engine_block(fr, logdet = "approximate")
    th <- cs[[4]]
    acc <- ap$logdet_accuracy(th)
    expect_identical(acc[["estimated"]], 0, info = cs[[1]])
    expect_lt(acc[["truncation"]], 1e-8, label = cs[[1]])
    expect_lt(abs(ap$objective(th) - ex$objective(th)), 4 * acc[["se"]] + 1e-6,
              label = cs[[1]])
    expect_equal(ap$gls(th)$beta, ex$gls(th)$beta, tolerance = 1e-7, info = cs[[1]])
    expect_match(ap$logdet_route, "^approximate: ln\\|S_t\\| by stochastic Lanczos")
    expect_identical(ex$logdet_accuracy(th)[["se"]], 0)
  }
  # deterministic: rebuilt engines give the same bits, the user's stream is untouched
  fr <- pnam_frame(y ~ x1 + x2, du, W = pnam_network(ws), effects = "random",
                   M = pnam_network(ms))
  seed_before <- .Random.seed
  e1 <- engine_block(fr, logdet = "approximate")
  expect_identical(.Random.seed, seed_before)
  e2 <- engine_block(fr, logdet = "approximate")
  th <- c(0.25, 0.7, 0.35)
  expect_identical(e1$objective(th), e2$objective(th))
  d1 <- function(h) (e1$objective(th + c(h, 0, 0)) - e1$objective(th - c(h, 0, 0))) / (2 * h)
  expect_equal(d1(1e-4), d1(1e-5), tolerance = 1e-4)
  expect_error(engine_block(fr, storage = "dense", logdet = "approximate"), "sparse networks")
})

test_that("pnam() takes the block engine's routes and auto decides per period", {
  set.seed(33)
  N <- 250; T <- 2
  ring <- Matrix::sparseMatrix(i = c(1:N, 1:N), j = c(c(2:N, 1), c(N, 1:(N - 1))),
                               x = 0.5, dims = c(N, N))
  rg <- sparse_random_graph(N, 6)
  W <- pnam_network(list(ring, rg))
  d <- pnam_simulate(N, T, W = W, rho = 0.3, beta = 1)
  # a flops threshold between the two periods' predicted costs
  fl <- vapply(list(ring, rg), function(w) ld(".ld_auto")(list(w), N)$flops, numeric(1))
  old <- options(sorvane.logdet_flops_max = sqrt(prod(fl)))
  on.exit(options(old))
  fit <- pnam(y ~ x1, d, W = W, se = FALSE)
  expect_identical(fit$engine$name, "block")
  expect_match(fit$engine$logdet_route, "^approximate: ln\\|S_t\\| by sparse .*\\(periods 1\\); stochastic Lanczos .*\\(periods 2\\)")
  ex <- pnam(y ~ x1, d, W = W, se = FALSE, logdet = "exact")
  expect_equal(coef(fit), coef(ex), tolerance = 1e-3)
  out <- paste(utils::capture.output(print(summary(fit))), collapse = "\n")
  expect_match(out, "truncation at most", fixed = TRUE)
})

test_that("the block engine handles periods past 46,340 units (positions beyond 2^31)", {
  N <- 46400; T <- 2
  ring <- Matrix::sparseMatrix(i = c(1:N, 1:N), j = c(c(2:N, 1), c(N, 1:(N - 1))),
                               x = 0.5, dims = c(N, N))
  set.seed(34)
  d <- data.frame(unit = rep(1:N, T), period = rep(1:T, each = N), y = rnorm(N * T),
                  x1 = rnorm(N * T))
  fr <- pnam_frame(y ~ x1, d, W = ring, effects = "pooled")
  expect_equal(engine_block(fr)$objective(0.3), engine_structured(fr)$objective(0.3),
               tolerance = 1e-10)
})

test_that("approximate and exact routes agree on the model variants", {
  # Lee-Yu recentring, error-only models, Durbin terms, several networks,
  # per-period networks and unbalanced panels, structured and block engines
  set.seed(35)
  N <- 120; T <- 3
  a <- sparse_random_graph(N, 5); b <- sparse_random_graph(N, 3)
  m <- sparse_random_graph(N, 4)
  pa <- pnam_network(lapply(seq_len(T), function(t) sparse_random_graph(N, 5)))
  pb <- pnam_network(lapply(seq_len(T), function(t) sparse_random_graph(N, 3)))
  d <- pnam_simulate(N, T, W = list(a = a, b = b), rho = c(0.3, 0.2), beta = c(1, -1))
  du <- d[-c(4, 60, 130, 131, 300), ]
  cases <- list(
    # name, data, W, M, effects, lee_yu, durbin, engine, theta
    list("two-way Lee-Yu, two networks, Durbin", d, list(a = a, b = b), NULL, "twoways",
         TRUE, TRUE, "structured", c(0.3, 0.2)),
    list("period Lee-Yu with errors", d, list(a = a), m, "time", TRUE, FALSE,
         "structured", c(0.3, 0.4)),
    list("error-only, random effects", d, NULL, m, "random", FALSE, FALSE,
         "structured", c(0.8, 0.4)),
    list("error-only, unbalanced", du, NULL, m, "fixed", FALSE, FALSE, "block", 0.4),
    list("two networks per period, period effects", d, list(a = pa, b = pb), NULL, "time",
         FALSE, FALSE, "block", c(0.3, 0.2)))
  for (cs in cases) {
    fr <- pnam_frame(y ~ x1 + x2, cs[[2]], W = cs[[3]], M = cs[[4]], effects = cs[[5]],
                     lee_yu = cs[[6]], durbin = cs[[7]])
    ex <- ld("pnam_engine")(fr, logdet = "exact")
    ap <- ld("pnam_engine")(fr, logdet = "approximate")
    th <- cs[[9]]
    acc <- ap$logdet_accuracy(th)
    expect_identical(ap$name, cs[[8]], info = cs[[1]])
    expect_match(ap$logdet_route, "^approximate: ln", info = cs[[1]])
    expect_no_match(paste(ap$logdet_route, ex$logdet_route), "none", info = cs[[1]])
    expect_gt(acc[["se"]], 0)
    expect_lt(abs(ap$objective(th) - ex$objective(th)),
              4 * acc[["se"]] + acc[["truncation"]] + 1e-6, label = cs[[1]])
    expect_equal(ap$gls(th)$beta, ex$gls(th)$beta, tolerance = 1e-7, info = cs[[1]])
  }
  # the stated error weighs ln|S_N| as the likelihood does: T - 1 periods
  # under Lee-Yu with unit effects
  plain <- engine_structured(pnam_frame(y ~ x1, d, W = a), logdet = "approximate")
  ly <- engine_structured(pnam_frame(y ~ x1, d, W = a, lee_yu = TRUE), logdet = "approximate")
  expect_equal(ly$logdet_accuracy(0.3)[["se"]],
               (T - 1) / T * plain$logdet_accuracy(0.3)[["se"]])
})

test_that("ln|H| of the block engine is as accurate as the structured engine's", {
  # the block engine's I + phi (diag(T_i) - lambda Z'(M + M')Z + ...) carries
  # the unit counts on its diagonal: the estimator must expand around the
  # middle of the spectrum, not around I
  set.seed(36)
  N <- 150; T <- 4
  w <- sparse_random_graph(N, 5); m <- sparse_random_graph(N, 4)
  d <- pnam_simulate(N, T, W = w, rho = 0.3, beta = c(1, -1))
  fr <- pnam_frame(y ~ x1 + x2, d, W = w, M = m, effects = "random")
  ex <- engine_structured(fr, logdet = "exact")
  st <- engine_structured(fr, logdet = "approximate")
  bl <- engine_block(fr, logdet = "approximate")
  for (th in list(c(0.3, 1.5, 0.3), c(0.3, 0.5, -0.3))) {
    se_st <- st$logdet_accuracy(th)[["se"]]
    se_bl <- bl$logdet_accuracy(th)[["se"]]
    expect_lt(se_bl, 3 * se_st)
    expect_lt(abs(bl$objective(th) - ex$objective(th)), 4 * se_bl + 1e-6)
  }
})
