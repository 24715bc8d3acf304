# The model frame (stacking, transformation, validation, network forms),
# the dense engine against the native routines, and the parameter region.

# A small panel with character unit ids, rows in scrambled order.
fr_panel <- function(N = 5, T = 3, seed = 1) {
  set.seed(seed)
  d <- expand.grid(unit = paste0("u", N:1), period = 2020L + T:1,
                   stringsAsFactors = FALSE)
  d$x <- rnorm(nrow(d))
  d$z <- rnorm(nrow(d))
  d$y <- rnorm(nrow(d))
  d[sample(nrow(d)), c("unit", "period", "y", "x", "z")]
}

test_that("rows are stacked period-major, units sorted, and map back through order", {
  d <- fr_panel()
  fr <- pnam_frame(y ~ x + z, d, W = ring_network(5), effects = "random")
  expect_identical(fr$units, paste0("u", 1:5))
  expect_identical(fr$periods, as.character(2021:2023))
  expect_identical(c(fr$N, fr$T), c(5L, 3L))
  # stacked position (t - 1) * N + i holds unit i in period t
  s <- d[fr$order, ]
  expect_identical(as.character(s$unit), rep(paste0("u", 1:5), 3))
  expect_identical(s$period, rep(2021:2023, each = 5))
  expect_identical(fr$y, s$y)
  expect_identical(unname(fr$X[, "x"]), s$x)
  expect_identical(colnames(fr$X), c("(Intercept)", "x", "z"))
  back <- numeric(nrow(d))
  back[fr$order] <- fr$y
  expect_identical(back, d$y)
})

test_that("fixed effects demean by unit and drop the intercept and time-invariant regressors", {
  d <- fr_panel(N = 6, T = 4)
  d$size <- as.numeric(factor(d$unit))              # constant within units
  expect_warning(fr <- pnam_frame(y ~ x + size, d, W = ring_network(6)),
                 "'size' does not vary over time")
  expect_identical(colnames(fr$X), "x")
  expect_identical(fr$dropped, "size")
  unit <- rep(1:6, 4)
  expect_equal(unname(rowsum(fr$y, unit)[, 1]), rep(0, 6))
  expect_equal(unname(rowsum(fr$X[, 1], unit)[, 1]), rep(0, 6))
  # the untransformed response is kept for fitted values
  expect_equal(fr$y, fr$y_raw - ave(fr$y_raw, unit))
})

test_that("factor regressors and '.' expand as in lm(), without the index columns", {
  d <- fr_panel(N = 6, T = 3)
  d$g <- factor(rep(c("a", "b", "c"), length.out = nrow(d)))
  fr <- pnam_frame(y ~ ., d, W = ring_network(6), effects = "random")
  expect_identical(colnames(fr$X), c("(Intercept)", "x", "z", "gb", "gc"))
  fr2 <- pnam_frame("y ~ x", d, W = ring_network(6))       # a formula given as a string
  expect_identical(colnames(fr2$X), "x")
})

test_that("index columns can be named, given by position or default to the first two", {
  d <- fr_panel()
  d2 <- d[, c("y", "x", "z", "period", "unit")]
  a <- pnam_frame(y ~ x, d, W = ring_network(5))
  b <- pnam_frame(y ~ x, d2, index = c("unit", "period"), W = ring_network(5))
  c <- pnam_frame(y ~ x, d2, index = c(5, 4), W = ring_network(5))
  expect_identical(a$y, b$y)
  expect_identical(a$y, c$y)
})

test_that("network names become coefficient names", {
  d <- fr_panel()
  w <- ring_network(5)
  nm <- function(W) names(pnam_frame(y ~ x, d, W = W)$W)
  expect_identical(nm(w), "rho")
  expect_identical(nm(list(w)), "rho")
  v <- cycle_network(5)
  expect_identical(nm(list(w, v)), c("rho1", "rho2"))
  expect_identical(nm(list(geo = w, v)), c("rho_geo", "rho2"))
  expect_identical(nm(list(geo = w, trade = v)), c("rho_geo", "rho_trade"))
  expect_error(pnam_frame(y ~ x, d, W = list(a = w, a = v)), "duplicated names")
})

test_that("every network form gives the same dense matrices", {
  set.seed(2)
  N <- 5; T <- 3
  d <- fr_panel(N, T)
  w <- rand_network(N, 0.4)
  dense <- function(W) {
    fr <- pnam_frame(y ~ x, d, W = W)
    sorvane:::net_stacked(fr$W[[1]], N, T, dense = TRUE)
  }
  ref <- kronecker(diag(T), w)
  expect_identical(dense(w), ref)
  expect_equal(dense(Matrix::Matrix(w, sparse = TRUE)), ref)
  expect_equal(dense(Matrix::Matrix(w, sparse = FALSE)), ref)
  expect_identical(dense(ref), ref)                     # already n x n
  expect_equal(dense(w > 0), kronecker(diag(T), (w > 0) * 1))  # logical
  # rows and columns named by unit are matched to the sorted units
  perm <- c(3, 1, 5, 2, 4)
  wn <- w[perm, perm]
  dimnames(wn) <- list(paste0("u", perm), paste0("u", perm))
  expect_identical(dense(wn), ref)
  bad <- w
  dimnames(bad) <- list(letters[1:N], letters[1:N])
  expect_error(dense(bad), "not the unit identifiers")
})

test_that("spdep listw objects are read as sparse weights", {
  skip_if_not_installed("spdep")
  N <- 6; T <- 2
  d <- fr_panel(N, T)
  w <- ring_network(N)
  lw <- spdep::mat2listw(w, style = "W")
  fr <- pnam_frame(y ~ x, d, W = lw)
  expect_s4_class(fr$W$rho, "sparseMatrix")
  expect_equal(unname(as.matrix(fr$W$rho)), w)
  # a unit without neighbours is a row of zeros
  nb <- spdep::mat2listw(w, style = "W")$neighbours
  nb[[2]] <- 0L
  class(nb) <- "nb"
  lw0 <- spdep::nb2listw(nb, style = "W", zero.policy = TRUE)
  w0 <- as.matrix(pnam_frame(y ~ x, d, W = lw0)$W$rho)
  expect_equal(unname(w0[2, ]), rep(0, N))
  expect_equal(unname(rowSums(w0)[-2]), rep(1, N - 1))
})

# ---- misuse ---------------------------------------------------------------------

test_that("misuse is refused with a message that names the problem", {
  N <- 6; T <- 3
  base <- fr_panel(N, T)
  w <- ring_network(N)
  mod <- function(f) { d <- base; f(d) }
  cases <- list(
    list("character regressor", mod(function(d) { d$x <- format(d$x); d }), w,
         "column 'x' is character.*as.numeric"),
    list("factor response", mod(function(d) { d$y <- factor(d$y > 0); d }), w,
         "column 'y' is a factor: the response must be numeric"),
    list("date regressor", mod(function(d) { d$x <- as.Date("2020-01-01") + seq_len(nrow(d)); d }), w,
         "column 'x' is of class Date"),
    list("missing regressor values", mod(function(d) { d$x[c(4, 9)] <- NA; d }), w,
         "column 'x' has missing values in rows 4, 9"),
    list("infinite response", mod(function(d) { d$y[7] <- Inf; d }), w,
         "response 'y' is not finite in rows 7"),
    list("unknown variable", base, w, "variable 'z2' not found",
         y ~ x + z2),
    list("unbalanced panel, network linking periods", base[-c(1, 2), ],
         kronecker(1 - diag(T), diag(N)), "links units across periods"),
    list("duplicated pair", rbind(base, base[3, ]), w,
         sprintf("duplicated \\(unit, period\\) pairs: \\(%s, %s\\) \\(rows 3, 19\\)",
                 base$unit[3], base$period[3])),
    list("missing unit id", mod(function(d) { d$unit[5] <- NA; d }), w,
         "index column 'unit' has missing values in rows 5"),
    list("single period, fixed", base[base$period == 2021, ], w,
         "single period: fixed effects need at least two periods"),
    list("single unit", base[base$unit == "u1", ], matrix(1), "single unit"),
    list("W too small", base, w[-1, -1],
         "'W' is 5 x 5, but the panel has N = 6 units and T = 3 periods: a network must be N x N \\(6 x 6"),
    list("W not square", base, w[, -1], "'W' is 6 x 5"),
    list("W with NA", base, replace(w, 8, NA), "'W' has missing \\(NA or NaN\\) entries"),
    list("second network with NaN", base, list(a = w, b = replace(w, 3, NaN)),
         "network 2 \\('rho_b'\\) of 'W' has missing"),
    list("W with Inf", base, replace(w, 3, Inf), "'W' has infinite entries"),
    list("sparse W with NA", base, Matrix::Matrix(replace(w, 2, NA), sparse = TRUE),
         "'W' has missing"),
    list("W of zeros", base, 0 * w, "no links"),
    list("W a data.frame", base, as.data.frame(w), "not a data.frame"),
    list("W character", base, matrix("a", N, N), "numeric matrix, not a character matrix"),
    list("W empty list", base, list(), "empty list"),
    list("collinear regressors", mod(function(d) { d$z <- 2 * d$x; d }), w,
         "collinear: 'z' is a linear combination", y ~ x + z),
    list("offset", base, w, "offset\\(\\) terms are not supported", y ~ x + offset(z)),
    list("constant response", mod(function(d) { d$y <- 3; d }), w,
         "response 'y' is constant"),
    list("overflowing values", mod(function(d) { d$x <- d$x * 1e200; d }), w,
         "too large in magnitude"),
    list("list column", mod(function(d) { d$x <- as.list(d$x); d }), w,
         "column 'x' is of class list"),
    list("complex unit ids", mod(function(d) { d$unit <- as.complex(seq_len(nrow(d))); d }), w,
         "index column 'unit' must hold simple identifiers"),
    list("W NULL in a list", base, list(w, NULL),
         "network 2 \\('rho2'\\) of 'W' must be a matrix, .* not an object of class 'NULL'"),
    list("W a 3-d array", base, array(0, c(N, N, 2)), "not an object of class 'array'"),
    list("the same network twice", base, list(a = w, b = Matrix::Matrix(2 * w, sparse = TRUE)),
         "networks 'rho_a' and 'rho_b' of 'W' are proportional")
  )
  for (cs in cases) {
    f <- if (length(cs) >= 5) cs[[5]] else y ~ x
    expect_error(pnam_frame(f, cs[[2]], W = cs[[3]]), cs[[4]], info = cs[[1]])
  }
  expect_error(pnam_frame(y ~ x, base, W = w, M = list(w, w)), "'M' must be a single network")
  expect_error(pnam_frame(y ~ x, base, W = w, M = w[1:2, 1:2]), "'M' is 2 x 2")
  expect_error(pnam_frame(y ~ x, base, W = w, index = c("unit", "nope")),
               "index column 'nope' not found")
  expect_error(pnam_frame(y ~ x, base, W = w, index = c("unit", "unit")), "same column twice")
  expect_error(pnam_frame(y ~ x, as.list(base), W = w), "'data' must be a data.frame")
  expect_error(pnam_frame(~ x, base, W = w), "two-sided formula")
  expect_error(pnam_frame(y ~ x, base), "'W' is missing")
  expect_error(pnam_frame(y ~ x, base[base$period == 2021, ], W = w, effects = "random"),
               "single period: random effects")
  expect_error(pnam_frame(y ~ x, base, W = w, effects = NA), "'effects' must be one of")
  # a diagonal Matrix (unit diagonal, no stored values) is a network with links
  expect_warning(fr_diag <- pnam_frame(y ~ x, base, W = Matrix::Diagonal(N)), "self-loops")
  expect_equal(as.matrix(fr_diag$W$rho), diag(N), ignore_attr = TRUE)
})

test_that("a model with more parameters than observations is refused", {
  w <- ring_network(3)
  d2 <- fr_panel(N = 3, T = 2)
  d3 <- fr_panel(N = 3, T = 3)
  # fixed effects: N*T - N observations remain after the unit means
  expect_error(pnam_frame(y ~ x, d2, W = w),
               "3 \\(1 regressor, 1 network coefficient, sigma2\\) against 3 observations left")
  expect_s3_class(pnam_frame(y ~ x + z, d3, W = w, M = w), "pnam_frame")   # 5 < 6
  expect_error(pnam_frame(y ~ x + z, d3, W = list(w, cycle_network(3)), M = w),
               "6 \\(2 regressors, 2 network coefficients, lambda, sigma2\\) against 6")
  # random effects count all N*T observations
  expect_error(pnam_frame(y ~ x + z, d2, W = list(w, cycle_network(3)), effects = "random"),
               "7 \\(3 regressors, 2 network coefficients, phi, sigma2\\) against 6 observations \\(N\\*T\\)")
})

# ---- the dense engine -----------------------------------------------------------

test_that("the dense engine evaluates the native routines on kron(I_T, w)", {
  set.seed(4)
  N <- 7; T <- 3; n <- N * T
  w1 <- rand_network(N, 0.2); w2 <- ring_network(N); m <- rand_network(N, 0.2)
  d <- pnam_simulate(N, T, W = list(w1, w2), rho = c(0.2, 0.3), beta = c(1, -1))
  Wn <- list(kronecker(diag(T), w1), kronecker(diag(T), w2))
  Mn <- kronecker(diag(T), m)
  for (effects in c("fixed", "random")) for (withM in c(FALSE, TRUE)) {
    fr <- pnam_frame(y ~ x1 + x2, d, W = list(a = w1, b = w2), effects = effects,
                     M = if (withM) m)
    eng <- engine_dense(fr)
    theta <- c(0.25, -0.1, if (effects == "random") 0.7, if (withM) 0.3)
    expect_identical(eng$params, c("rho_a", "rho_b", if (effects == "random") "phi",
                                   if (withM) "lambda"))
    ref <- switch(paste(effects, withM),
      "fixed FALSE" = pnam_ll_fixed_find(fr$y, fr$X, Wn, N, T, theta[1:2]),
      "random FALSE" = pnam_ll_random_find(fr$y, fr$X, Wn, N, T, theta[1:2], theta[3]),
      "fixed TRUE" = pnam_ll_fixed_error_find(fr$y, fr$X, Wn, N, T, theta[1:2], Mn, theta[3]),
      "random TRUE" = pnam_ll_random_error_find(fr$y, fr$X, Wn, N, T, theta[1:2], theta[3],
                                                Mn, theta[4]))
    lab <- paste(effects, if (withM) "with M" else "")
    # fixed effects: the concentrated likelihood is formed in R from the
    # natives' filter and log-determinants (the same value for a network
    # that is the same in every period, up to rounding)
    if (effects == "random") expect_identical(eng$objective(theta), ref, label = lab)
    else expect_equal(eng$objective(theta), ref, tolerance = 1e-12, label = lab)
    g <- eng$gls(theta)
    expect_identical(names(g$beta), colnames(fr$X))
    S <- netfilter(Wn, theta[1:2])
    expect_equal(g$residuals, drop(S %*% fr$y - fr$X %*% g$beta), label = lab)
    expect_equal(g$fitted, fr$y - g$residuals)
    expect_equal(eng$loglik(theta, g$beta, g$sigma2), -ref, tolerance = 1e-10, label = lab)
    # sigma2 is the maximiser of the full likelihood at the GLS beta
    l <- function(s2) eng$loglik(theta, g$beta, s2)
    expect_gt(l(g$sigma2), l(g$sigma2 * 1.01))
    expect_gt(l(g$sigma2), l(g$sigma2 * 0.99))
  }
  expect_error(eng$objective(0.1), "theta must hold 4 numbers")
  expect_error(engine_dense(list(y = 1)), "model frame from pnam_frame")
})

# ---- the parameter region ---------------------------------------------------------

test_that("one network: the interval between the reciprocal extreme real eigenvalues", {
  set.seed(5)
  w <- ring_network(8)                                     # eigenvalues cos(2 pi k / 8)
  iv <- sorvane:::network_interval(w)
  expect_equal(c(iv$lower, iv$upper), c(-1, 1))
  b <- matrix(0, 6, 6)                               # binary path 1-2-...-6
  b[cbind(1:5, 2:6)] <- 1; b <- b + t(b)
  ev <- eigen(b)$values
  iv <- sorvane:::network_interval(b)
  expect_equal(c(iv$lower, iv$upper), 1 / range(ev))
  # S is singular just outside, invertible inside
  expect_lt(abs(det(diag(6) - iv$upper * b)), 1e-10)
  expect_gt(abs(det(diag(6) - 0.999 * iv$upper * b)), 1e-4)
  # a directed 3-cycle has the single real eigenvalue 1 (the others are
  # complex): the region is unbounded below, searched to -10 / spectral radius
  c3 <- matrix(c(0, 1, 0, 0, 0, 1, 1, 0, 0), 3, byrow = TRUE)
  iv <- sorvane:::network_interval(c3)
  expect_equal(c(iv$lower, iv$upper, iv$box_lower), c(-Inf, 1, -10))
})

test_that("several networks: no real eigenvalue of the combined network at or above 1", {
  d <- fr_panel(N = 6, T = 3)
  w <- ring_network(6)
  fr <- pnam_frame(y ~ x, d, W = list(a = w, b = 2 * cycle_network(6)), effects = "random", M = w)
  b <- sorvane:::pnam_bounds(fr)
  expect_named(b$lower, c("rho_a", "rho_b", "phi", "lambda"))
  # the search box: twice each network's own interval
  expect_equal(unname(b$lower), c(-2, -1, 0, -1), tolerance = 1e-6)
  expect_equal(unname(b$upper), c(2, 1, Inf, 1), tolerance = 1e-6)
  expect_true(b$feasible(c(0.5, 0.2, 1, 0)))
  expect_false(b$feasible(c(0.5, 0.26, 1, 0)))      # Perron root 1.02
  expect_false(b$feasible(c(-0.5, -0.26, 1, 0)))    # real eigenvalue 1.02
  # opposite signs: row sums 1.02, real eigenvalues only -0.02 and 0.02
  expect_true(b$feasible(c(0.5, -0.26, 1, 0)))
})

test_that("a frame given a new response is the frame the constructor builds from it", {
  fx <- variant_fixture()
  ub <- unbalanced_fixture()
  cases <- list(
    lee_yu_twoways = list(fx$d, list(W = fx$w, effects = "twoways", lee_yu = TRUE)),
    durbin_time_errors = list(fx$d, list(W = fx$w, M = fx$w, effects = "time",
                                         durbin = ~ x1)),
    random = list(fx$d, list(W = fx$w, effects = "random")),
    unbalanced_twoways = list(ub$d, list(W = pnam_network(ub$ws), effects = "twoways",
                                         durbin = TRUE)))
  set.seed(8)
  for (nm in names(cases)) {
    d <- cases[[nm]][[1]]
    args <- c(list(y ~ x1 + x2), cases[[nm]][[2]])
    fr <- do.call(pnam_frame, c(args, list(data = d)))
    d$y <- rnorm(nrow(d))
    ref <- do.call(pnam_frame, c(args, list(data = d)))
    expect_equal(sorvane:::frame_with_response(fr, d$y[fr$order]), ref, info = nm)
  }
  expect_error(sorvane:::frame_with_response(fr, 1:3), "3 values for the")
  dyn <- pnam_frame(y ~ x1, fx$d, W = fx$w, dynamic = TRUE)
  # a dynamic frame takes the lags of the new response (test-dynamic-after.R):
  # its own response gives it back
  expect_equal(sorvane:::frame_with_response(dyn, dyn$y_raw), dyn)
})

test_that("the frame's layout holds each row's unit and period and the panel's counts", {
  ub <- unbalanced_fixture()
  fx <- variant_fixture()
  cases <- list(unbalanced = list(d = ub$d, W = pnam_network(ub$ws), present = ub$keep),
                balanced = list(d = fx$d, W = fx$w, present = matrix(TRUE, fx$N, fx$T)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fr <- pnam_frame(y ~ x1 + x2, cs$d, W = cs$W)
    lay <- fr$layout
    d <- cs$d[fr$order, ]
    unit <- match(d$unit, sort(unique(d$unit)))
    period <- match(d$period, sort(unique(d$period)))
    expect_identical(as.integer(lay$row_unit), unit, info = nm)
    expect_identical(as.integer(lay$row_period), period, info = nm)
    expect_equal(lapply(lay$rows, as.integer), unname(split(seq_along(period), period)),
                 info = nm)
    expect_equal(lay$Ti, as.vector(table(unit)), info = nm)
    expect_equal(lay$Nt, as.vector(table(period)), info = nm)
    expect_identical(lay$present, cs$present, info = nm)
    expect_identical(lay$balanced, all(cs$present), info = nm)
    Z <- cbind(d$x1, d$x2)
    expect_equal(sorvane:::unit_sums(Z, lay), unname(rowsum(Z, unit)), info = nm)
    expect_equal(sorvane:::period_sums(Z, lay), unname(rowsum(Z, period)), info = nm)
  }
  # a hand-built frame (no layout) is a balanced panel stacked period-major
  hand <- list(y = fx$d$y, X = cbind(x = fx$d$x1), N = fx$N, T = fx$T, W = list(rho = fx$w),
               effects = "fixed")
  expect_equal(unclass(sorvane:::layout_of(hand)),
               unclass(pnam_frame(y ~ x1, fx$d, W = fx$w)$layout))
})

test_that("hand-built frames are checked and completed once, before any engine", {
  fx <- variant_fixture()
  n <- length(fx$d$y)
  hand <- list(y = fx$d$y, X = cbind(x = fx$d$x1), N = fx$N, T = fx$T, W = list(rho = fx$w),
               effects = "fixed")
  v <- sorvane:::frame_validate(hand)
  expect_identical(v[c("n_obs", "ld_scale", "recentre", "lee_yu")],
                   list(n_obs = n, ld_scale = 1, recentre = FALSE, lee_yu = FALSE))
  expect_true(v$layout$balanced)
  expect_identical(sorvane:::frame_validate(v), v)
  # the defaults are those of the constructor's frame without effects
  fr <- pnam_frame(y ~ x1, fx$d, W = fx$w, effects = "pooled")
  expect_identical(fr[c("n_obs", "ld_scale", "recentre", "lee_yu")],
                   v[c("n_obs", "ld_scale", "recentre", "lee_yu")])
  # (the dense engine takes frames of pnam_frame() only)
  for (engine in c("structured", "block"))
    expect_equal(pnam_engine(hand, engine)$objective(0.3),
                 pnam_engine(v, engine)$objective(0.3), info = engine)
  bad <- list(list(replace(hand, "effects", list("between")), "'frame\\$effects' must be one of"),
              list(replace(hand, "effects", list(NULL)), "'frame\\$effects' must be one of"),
              list(replace(hand, "T", list(0)), "'T' must be a positive whole number"),
              list(replace(hand, "N", list(2.5)), "'N' must be a positive whole number"),
              list("frame", "must be a model frame"))
  for (b in bad) {
    expect_error(sorvane:::frame_validate(b[[1]]), b[[2]])
    expect_error(pnam_engine(b[[1]]), b[[2]])
  }
  # arguments are checked before the data are read, once, with the same words
  for (a in list(list(effects = "between"), list(engine = "sparse"), list(logdet = "maybe")))
    expect_error(do.call(pnam, c(list(y ~ x1, "no data"), a)),
                 sprintf("'%s' must be one of", names(a)))
})
