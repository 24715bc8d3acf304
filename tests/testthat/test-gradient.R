# The analytic gradient of the profile objective (R/gradient.R) against
# central differences of the objective, and fits with and without it.

grad_fixture <- local({
  fx <- NULL
  function() {
    if (!is.null(fx)) return(fx)
    set.seed(23)
    N <- 10; T <- 3
    pr <- knn_pair_fixture(N)
    d <- pnam_simulate(N, T, W = pr$a, rho = 0.3, beta = c(1, -1), M = pr$b,
                       lambda = 0.3, effects = "random")
    d <- d[order(d$period, d$unit), ]
    rownames(d) <- NULL
    fx <<- list(pr = pr, d = d, unbalanced = d[-c(3, 14, 15, 27), ])
    fx
  }
})

grad_cases <- expand.grid(effects = c("fixed", "random", "twoways", "time", "pooled"),
                          nets = c("W", "W+M", "M", "W2+M"), lee_yu = c(FALSE, TRUE),
                          stringsAsFactors = FALSE)
grad_cases <- grad_cases[!(grad_cases$lee_yu & grad_cases$effects %in% c("random", "pooled")), ]

grad_frame <- function(cs, data) {
  fx <- grad_fixture()
  W <- switch(cs$nets, W = , "W+M" = list(rho = fx$pr$a), M = NULL,
              list(r1 = fx$pr$a, r2 = fx$pr$b))
  M <- if (grepl("M", cs$nets)) fx$pr$b
  pnam_frame(y ~ x1 + x2, data, W = W, M = M, effects = cs$effects, lee_yu = cs$lee_yu)
}

grad_point <- function(fr) {
  c(if (length(fr$W)) seq(0.25, 0.1, length.out = length(fr$W)),
    if (fr$effects == "random") 0.6, if (!is.null(fr$M)) 0.2)
}

expect_gradient <- function(eng, th, label) {
  g <- eng$gradient(th)
  gn <- numDeriv::grad(eng$objective, th)
  expect_lt(max(abs(g - gn)) / max(1, abs(gn)), 1e-6, label = label)
  # the engine's internal (equilibrated) objective has the same gradient
  expect_equal(eng$internal$gradient(th), g)
}

test_that("the gradient matches differences of the objective in every variant and engine", {
  skip_if_not_installed("numDeriv")
  fx <- grad_fixture()
  for (i in seq_len(nrow(grad_cases))) {
    cs <- grad_cases[i, ]
    fr <- grad_frame(cs, fx$d)
    th <- grad_point(fr)
    for (engine in c("structured", "block")) {
      eng <- pnam_engine(fr, engine = engine, logdet = "exact")
      expect_gradient(eng, th, sprintf("%s engine, %s effects, %s%s", engine, cs$effects,
                                       cs$nets, if (cs$lee_yu) ", Lee-Yu" else ""))
    }
  }
  # unbalanced panels: the block engine
  for (i in which(!grad_cases$lee_yu)) {
    cs <- grad_cases[i, ]
    fr <- grad_frame(cs, fx$unbalanced)
    eng <- pnam_engine(fr, engine = "block", logdet = "exact")
    expect_gradient(eng, grad_point(fr), sprintf("unbalanced, %s effects, %s", cs$effects, cs$nets))
  }
})

# Each variant of the table on the balanced panel (structured engine) and,
# without Lee-Yu, on the unbalanced one (block engine): check(eng, theta,
# label) for each.
for_each_variant <- function(check) {
  fx <- grad_fixture()
  for (i in seq_len(nrow(grad_cases))) {
    cs <- grad_cases[i, ]
    for (data in c("d", "unbalanced")) {
      if (data == "unbalanced" && cs$lee_yu) next
      fr <- grad_frame(cs, fx[[data]])
      eng <- pnam_engine(fr, engine = if (data == "d") "structured" else "block",
                         logdet = "exact")
      check(eng, grad_point(fr), sprintf("%s, %s effects, %s%s", data, cs$effects, cs$nets,
                                         if (cs$lee_yu) ", Lee-Yu" else ""))
    }
  }
}

test_that("the Hessian matches second differences of the objective in every variant", {
  skip_if_not_installed("numDeriv")
  for_each_variant(function(eng, th, label) {
    H <- eng$hessian(th)
    Hn <- numDeriv::hessian(eng$objective, th)
    expect_lt(max(abs(H - Hn)) / max(1, abs(Hn)), 1e-4, label = label)
    expect_equal(H, t(H))
  })
})

test_that("the Hessian of the full log-likelihood matches its second differences", {
  skip_if_not_installed("numDeriv")
  for_each_variant(function(eng, th, label) {
    inn <- eng$internal
    # at a point off the GLS values, in the engine's units
    g <- eng$gls(th)
    b <- g$beta * inn$beta * 1.1 + 0.05
    s2 <- g$sigma2 * inn$sigma2 * 1.3
    H <- inn$full_hessian(th, b, s2)
    q <- length(th)
    ll <- function(x) inn$loglik(x[seq_len(q)], x[q + seq_along(b)], x[length(x)])
    Hn <- numDeriv::hessian(ll, c(th, b, s2))
    sc <- sqrt(abs(outer(diag(Hn), diag(Hn))))
    # (numDeriv's own error here is some 1e-6 of the scale)
    expect_lt(max(abs(H - Hn) / sc), 1e-5, label = label)
  })
})

test_that("standard errors from the engine's Hessian are those of the numerical one", {
  fx <- grad_fixture()
  fit_with <- function(hessian, data = fx$d, ...) {
    old <- options(sorvane.hessian = hessian)
    on.exit(options(old))
    suppressWarnings(pnam(y ~ x1 + x2, data, ...))
  }
  cases <- list(random_errors = list(W = fx$pr$a, M = fx$pr$b, effects = "random"),
                fixed_errors_block = list(W = fx$pr$a, M = fx$pr$b, effects = "fixed",
                                          engine = "block"),
                two_networks = list(W = list(a = fx$pr$a, b = fx$pr$b), effects = "twoways"),
                durbin_pooled = list(W = fx$pr$a, effects = "pooled", durbin = TRUE),
                unbalanced_random = list(W = fx$pr$a, effects = "random",
                                         data = fx$unbalanced))
  for (nm in names(cases)) {
    # the same optimum, so that only the Hessians differ
    a <- do.call(fit_with, c(list(NULL), cases[[nm]]))
    b <- do.call(fit_with, c(list(FALSE, start = a$theta), cases[[nm]]))
    expect_lt(max(abs(a$theta - b$theta)), 1e-7, label = nm)
    expect_lt(max(abs(sqrt(diag(a$vcov)) / sqrt(diag(b$vcov)) - 1)), 1e-4, label = nm)
  }
})

test_that("the approximate route's gradient is that of its own (stochastic Lanczos) objective", {
  skip_if_not_installed("numDeriv")
  fx <- grad_fixture()
  cases <- grad_cases[!grad_cases$lee_yu & grad_cases$nets != "W" &
                        grad_cases$effects %in% c("fixed", "random", "pooled"), ]
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    fr <- grad_frame(cs, fx$d)
    th <- grad_point(fr)
    for (engine in c("structured", "block")) {
      eng <- pnam_engine(fr, engine = engine, logdet = "approximate")
      # the reused state of the objective's last point must not leak into
      # the gradient at another point
      eng$objective(th + 0.01)
      expect_gradient(eng, th, sprintf("approximate, %s engine, %s effects, %s", engine,
                                       cs$effects, cs$nets))
      # the estimate differs from the exact value: the gradient follows the estimate
      ex <- pnam_engine(fr, engine = engine, logdet = "exact")
      expect_gt(abs(eng$objective(th) - ex$objective(th)), 1e-8)
    }
  }
})

test_that("the dense engine offers no gradient, and its fits still run", {
  fx <- grad_fixture()
  fr <- grad_frame(list(effects = "random", nets = "W+M", lee_yu = FALSE), fx$d)
  expect_null(pnam_engine(fr, engine = "dense")$gradient)
  fit <- suppressWarnings(pnam(y ~ x1 + x2, fx$d, W = fx$pr$a, M = fx$pr$b,
                               effects = "random", engine = "dense", se = FALSE))
  expect_identical(fit$optim$gradients, 0L)
})

test_that("fits with the gradient reach the optimum of fits without it", {
  fx <- grad_fixture()
  fit_with <- function(gradient, ...) {
    old <- options(sorvane.gradient = gradient)
    on.exit(options(old))
    suppressWarnings(pnam(y ~ x1 + x2, fx$d, se = FALSE, ...))
  }
  cases <- list(
    random_errors = list(W = fx$pr$a, M = fx$pr$b, effects = "random"),
    random_errors_approximate = list(W = fx$pr$a, M = fx$pr$b, effects = "random",
                                     logdet = "approximate"),
    fixed_errors = list(W = fx$pr$a, M = fx$pr$b, effects = "fixed", engine = "block"),
    two_networks = list(W = list(a = fx$pr$a, b = fx$pr$b), effects = "twoways"),
    one_lag = list(W = fx$pr$a))
  for (nm in names(cases)) {
    a <- do.call(fit_with, c(list(FALSE), cases[[nm]]))
    b <- do.call(fit_with, c(list(TRUE), cases[[nm]]))
    # with the gradient come Newton steps (the engine's Hessian)
    expect_gt(b$optim$hessians, 0L, label = nm)
    expect_lt(max(abs(b$theta - a$theta)), 1e-7, label = nm)
    expect_equal(as.numeric(logLik(b)), as.numeric(logLik(a)), tolerance = 1e-9,
                 label = nm)
    expect_gt(b$optim$gradients, 0L)
  }
})

test_that("a failing gradient falls back to differences of the objective", {
  f <- function(x) sum((x - c(1, 2))^2)
  eng <- list(gradient = function(theta) stop("no gradient here"), params = c("rho", "phi"))
  g <- optimizer_gradient(eng, f)
  expect_equal(g(c(0, 0)), c(-2, -4), tolerance = 1e-6)
  eng$gradient <- function(theta) c(NaN, 1)
  expect_equal(optimizer_gradient(eng, f)(c(0, 0)), c(-2, -4), tolerance = 1e-6)
  old <- options(sorvane.gradient = FALSE)
  on.exit(options(old))
  expect_null(optimizer_gradient(eng, f))
  # by default only models with random effects hand it to the optimiser
  options(sorvane.gradient = NULL)
  expect_true(is.function(optimizer_gradient(eng, f)))
  expect_null(optimizer_gradient(list(gradient = eng$gradient, params = c("rho", "lambda")), f))
  # a failing Hessian: forward differences of the gradient stand in
  f2 <- function(x) x[1]^2 + 3 * x[1] * x[2] + 5 * x[2]^2
  eng2 <- list(gradient = function(theta, accurate = FALSE) c(2 * theta[1] + 3 * theta[2],
                                                            3 * theta[1] + 10 * theta[2]),
               hessian = function(theta) stop("no Hessian here"), params = c("rho", "phi"))
  h <- optimizer_hessian(eng2, optimizer_gradient(eng2, f2))
  expect_equal(h(c(0.3, -0.2)), matrix(c(2, 3, 3, 10), 2), tolerance = 1e-8)
  eng2$hessian <- function(theta) matrix(NaN, 2, 2)
  expect_equal(optimizer_hessian(eng2, optimizer_gradient(eng2, f2))(c(1, 1)),
               matrix(c(2, 3, 3, 10), 2), tolerance = 1e-8)
  options(sorvane.hessian = FALSE)
  on.exit(options(sorvane.hessian = NULL), add = TRUE)
  expect_null(optimizer_hessian(eng2, optimizer_gradient(eng2, f2)))
})

test_that("Newton fits do not depend on the start or on quasi-Newton steps", {
  fx <- grad_fixture()
  fit_with <- function(hessian, ...) {
    old <- options(sorvane.hessian = hessian)
    on.exit(options(old))
    suppressWarnings(pnam(y ~ x1 + x2, fx$d, W = fx$pr$a, M = fx$pr$b, effects = "random",
                          se = FALSE, ...))
  }
  a <- fit_with(FALSE)
  b <- fit_with(NULL)
  c <- fit_with(NULL, start = c(rho = -0.3, phi = 3, lambda = -0.2))
  expect_identical(a$optim$hessians, 0L)
  expect_gt(b$optim$hessians, 0L)
  for (f in list(b, c)) {
    expect_lt(max(abs(f$theta - a$theta)), 1e-7)
    expect_equal(as.numeric(logLik(f)), as.numeric(logLik(a)), tolerance = 1e-10)
  }
})

test_that("the instrumental-variables start lies inside the region, near the estimate", {
  fx <- grad_fixture()
  fr <- pnam_frame(y ~ x1 + x2, fx$d, W = fx$pr$a, M = fx$pr$b, effects = "random")
  bounds <- pnam_bounds(fr)
  th0 <- stats::setNames(c(0, 0.5, 0), c("rho", "phi", "lambda"))
  st <- start_iv(fr, th0, bounds)
  expect_named(st, names(th0))
  expect_true(all(st > bounds$lower & st < bounds$upper))
  fit <- pnam(y ~ x1 + x2, fx$d, W = fx$pr$a, M = fx$pr$b, effects = "random", se = FALSE)
  # closer to the estimate than the default start, in rho and lambda
  expect_lt(max(abs(st[c(1, 3)] - fit$theta[c(1, 3)])),
            max(abs(th0[c(1, 3)] - fit$theta[c(1, 3)])))
})

test_that("a start far out in the interval is checked against the zero start", {
  # lambda near 1: two-stage least squares puts rho at 0.88, in the basin of
  # an optimum where rho near 1 stands in for lambda (log-likelihood -415.5);
  # the maximum is at rho 0.20, lambda 0.998 (-344.75)
  set.seed(4)
  pr <- knn_pair_fixture(40)
  d <- pnam_simulate(40, 5, W = pr$a, rho = 0.2, beta = c(1, -1), M = pr$b, lambda = 0.999,
                     effects = "random")
  f <- suppressWarnings(pnam(y ~ x1 + x2, d, W = pr$a, M = pr$b, effects = "random",
                             se = FALSE))
  old <- options(sorvane.hessian = FALSE)
  on.exit(options(old))
  f0 <- suppressWarnings(pnam(y ~ x1 + x2, d, W = pr$a, M = pr$b, effects = "random",
                              se = FALSE))
  expect_gte(as.numeric(logLik(f)), as.numeric(logLik(f0)) - 1e-8)
  expect_lt(abs(f$theta[["rho"]] - 0.2), 0.05)
})

test_that("the Hessian near the edge of the region is that of the definition", {
  # errors only, pooled: l = T ln|A| - (n/2) ln(2 pi s2) - |A (y - X b)|^2 / (2 s2)
  # with A = I - lambda m, so that
  #   d2l/dlambda2 = -T tr((A^-1 m)^2) - |kron(I, m) (y - X b)|^2 / s2
  set.seed(8)
  N <- 12; T <- 3
  m <- knn_fixture(N, 3)
  d <- pnam_simulate(N, T, W = m, rho = 0.3, beta = c(1, -1), effects = "pooled")
  fr <- pnam_frame(y ~ x1 + x2, d, M = m, effects = "pooled")
  eng <- pnam_engine(fr, engine = "structured", logdet = "exact")
  bounds <- pnam_bounds(fr)
  X <- fr$X
  b <- c(0.2, 1, -1)
  s2 <- 0.8
  for (dist in c(1e-2, 1e-3, 3e-4)) {
    l <- bounds$upper[["lambda"]] - dist
    A <- diag(N) - l * m
    v <- fr$y - drop(X %*% b)
    Mv <- drop(kronecker(diag(T), m) %*% v)
    Am <- solve(A, m)
    exact <- -T * sum(diag(Am %*% Am)) - sum(Mv^2) / s2
    H <- pnam_hessian(eng, l, b, s2, bounds = bounds)
    expect_lt(abs(H[1, 1] / exact - 1), 1e-5, label = sprintf("%g below the bound", dist))
  }
})

test_that("memos keep NULL values and evict the oldest first", {
  calls <- 0L
  m <- .st_memo(function(x) {
    calls <<- calls + 1L
    if (x < 0) NULL else x
  }, size = 2L)
  expect_no_warning(for (x in c(-1, -1, 2, 3, 4)) m(x))
  expect_identical(calls, 4L)        # -1 once, then 2, 3, 4
  m(3); m(4)
  expect_identical(calls, 4L)        # the last two are kept
  m(2)
  expect_identical(calls, 5L)        # the oldest went first
})
