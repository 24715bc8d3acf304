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
})
