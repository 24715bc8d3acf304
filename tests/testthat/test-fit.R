# The fitting machinery: the admissible region of several network
# coefficients, the optimiser's handling of inadmissible points, the
# polishing step, the convergence verdict and the definiteness check of the
# Hessian.

# ---- whole fits: inputs that once failed, and what must hold now -----------------

test_that("fits of mixed-sign networks, published panels and restarts: no error, no false alarm", {
  # Each case: the arguments of pnam(), and a second fit (other engine or
  # start) that must reach the same maximum to `tol` in every coefficient.
  # Without the final polishing step the optimiser's stopping point depends
  # on its path by up to 1e-5 on flat profiles.
  set.seed(1)
  pair <- knn_pair_fixture(10)
  mixed <- pnam_simulate(10, 4, W = pair, rho = c(0.6, -0.45), beta = 1)
  cases <- list(
    list(what = "two knn networks, coefficients of opposite signs",
         args = list(y ~ x1, mixed, W = pair),
         again = function(fit) list(start = c(0.6, -0.45)), tol = 1e-6,
         check = function(fit) {
           # beyond the old region sum_k |rho_k| maxrowsum(W_k) < 1
           expect_gt(sum(abs(fit$theta)), 1)
           expect_true(fit$theta[["rho_a"]] > 0 && fit$theta[["rho_b"]] < 0)
         }),
    list(what = "the shipped panel, random effects and network errors",
         args = list(y ~ x1 + x2, regions, W = region_networks, effects = "random",
                     M = region_networks$contig),
         again = function(fit) list(engine = "dense", se = FALSE), tol = 1e-7),
    list(what = "Produc, random effects (sigma2 about 0.001)", pkgs = c("plm", "splm"),
         args = quote(list(log(gsp) ~ log(pcap) + log(pc) + log(emp) + unemp, Produc,
                           index = c("state", "year"), W = usaww, effects = "random")),
         data = c(plm = "Produc", splm = "usaww"),
         again = function(fit) list(start = fit$theta), tol = 1e-7),
    list(what = "rice farms, random effects and network errors", pkgs = "splm",
         args = quote(list(log(goutput) ~ log(seed) + log(totlabor) + log(size), RiceFarms,
                           index = c("id", "time"), W = riceww, effects = "random",
                           M = riceww)),
         data = c(splm = "RiceFarms", splm = "riceww"),
         # a flat profile: nlminb alone stopped 6.5e-6 short of the optimum
         again = function(fit) list(start = fit$theta * c(0.8, 1.2, 0.9), se = FALSE),
         tol = 1e-7),
    list(what = "rice farms, pooled, Durbin terms and network errors", pkgs = "splm",
         args = quote(list(log(goutput) ~ log(seed) + log(totlabor) + log(size), RiceFarms,
                           index = c("id", "time"), W = riceww, effects = "pooled",
                           M = riceww, durbin = TRUE)),
         data = c(splm = "RiceFarms", splm = "riceww"),
         # rho and lambda of one network: a steep and a flat direction, where
         # plain central differences in the polishing step stopped 1e-5 short
         again = function(fit) list(start = c(rho = -1, lambda = 0.8), se = FALSE),
         tol = 1e-7)
  )
  for (cs in cases) {
    if (!is.null(cs$pkgs) && !all(vapply(cs$pkgs, requireNamespace, NA, quietly = TRUE))) next
    env <- new.env()
    for (i in seq_along(cs$data))
      utils::data(list = cs$data[[i]], package = names(cs$data)[i], envir = env)
    args <- if (is.language(cs$args)) eval(cs$args, env) else cs$args
    r <- tryCatch(with_warnings(do.call(pnam, args)), error = function(e) e)
    if (inherits(r, "error")) {
      fail(paste0(cs$what, ": ", conditionMessage(r)))
      next
    }
    fit <- r$value
    expect_identical(r$warnings, character(0), label = cs$what)
    expect_true(fit$optim$converged, label = cs$what)
    expect_true(fit$hessian_ok, label = cs$what)
    if (!is.null(cs$check)) cs$check(fit)
    r2 <- with_warnings(do.call(pnam, utils::modifyList(args, cs$again(fit))))
    expect_identical(r2$warnings, character(0), label = paste(cs$what, "(second fit)"))
    expect_true(r2$value$optim$converged, label = paste(cs$what, "(second fit)"))
    expect_equal(coef(r2$value), coef(fit), tolerance = cs$tol,
                 label = paste(cs$what, "(second fit)"))
    expect_equal(r2$value$loglik, fit$loglik, tolerance = 1e-9)
  }
})

# ---- the region of several network coefficients ---------------------------------

test_that("several networks: admissible exactly when no real eigenvalue of the combination reaches 1", {
  # A symmetric ring w and w %*% w commute: the combination rho_a w + rho_b w^2
  # has the eigenvalues rho_a c + rho_b c^2 over the eigenvalues c =
  # cos(2 pi k / N) of w, so the region is known in closed form.
  truth <- function(rho, N) {
    cs <- cos(2 * pi * (0:(N - 1)) / N)
    max(rho[1] * cs + rho[2] * cs^2) < 1
  }
  points <- rbind(c(0.5, 0.4),     # inside the row-sum region
                  c(1.2, -0.5),    # row sums 1.7, still admissible
                  c(-1.2, -0.5),
                  c(1.6, -0.9),
                  c(0.5, 0.6),     # Perron root 1.1
                  c(-0.5, 1.2),    # 1.7 at c = 1
                  c(2.2, -1.0),    # 1.2 at c = 1
                  c(0.3, -1.5))    # negative side: 0.3 c - 1.5 c^2 < 1, admissible
  for (N in c(12L, 200L)) {
    w <- ring_network(N)
    d <- data.frame(unit = rep(1:N, each = 2), period = rep(1:2, N), y = rnorm(2 * N),
                    x = rnorm(2 * N))
    fr <- suppressWarnings(pnam_frame(y ~ x, d, W = list(a = w, b = w %*% w)))  # (self-loops)
    exact <- sorvane:::pnam_bounds(fr)
    arnoldi <- sorvane:::pnam_bounds(fr, eigen_max = 10L)
    # sparse networks go through their union pattern
    sp <- lapply(fr$W, Matrix::Matrix, sparse = TRUE)
    sparse <- sorvane:::pnam_bounds(utils::modifyList(fr, list(W = sp)))
    expect_match(exact$rule[1], "no real eigenvalue of sum_k rho_k W_k at or above 1")
    expect_match(arnoldi$rule[1], "Arnoldi estimate")
    for (i in seq_len(nrow(points))) {
      rho <- points[i, ]
      want <- truth(rho, N)
      expect_identical(exact$feasible(rho), want, label = paste(N, toString(rho)))
      expect_identical(arnoldi$feasible(rho), want, label = paste(N, toString(rho), "Arnoldi"))
      expect_identical(sparse$feasible(rho), want, label = paste(N, toString(rho), "sparse"))
      # the admissible points tested lie in the search box
      if (want) expect_true(all(rho > exact$lower & rho < exact$upper))
    }
    for (bad in list(c(NaN, 0.1), c(NA, 0), c(Inf, 0), 0.1))
      expect_false(exact$feasible(bad))
  }
})

# ---- the optimiser on stand-in objectives -----------------------------------------

test_that("the optimiser: +Inf instead of NaN, stationary starts, flat directions", {
  box <- list(lower = c(a = -1, b = -1), upper = c(a = 1, b = 1), K = 2L, box = FALSE,
              feasible = function(theta) TRUE)
  quad <- function(x) (x[1] - 0.2)^2 + 50 * (x[2] - 0.3)^2 + 5 * (x[1] - 0.2) * (x[2] - 0.3)
  cases <- list(
    # NaN objectives and NA verdicts in part of the box: the optimum is found
    list(what = "NaN objective, NA verdict",
         objective = function(x) if (x[1] > 0.5) NaN else (x[1] - 0.3)^2 + (x[2] + 0.1)^2 + 1,
         feasible = function(theta) if (theta[2] > 0.8) NA else TRUE,
         start = c(0.45, 0.7), par = c(0.3, -0.1), warn = NA),
    # started at the minimum nlminb reports "false convergence"; the
    # gradient check finds a stationary point with a positive definite Hessian
    list(what = "start at the optimum", objective = quad, start = c(0.2, 0.3),
         par = c(0.2, 0.3), warn = NA),
    # a direction the objective ignores: no optimum to report
    list(what = "flat direction", objective = function(x) (x[1] - 0.2)^2,
         start = c(0.2, 0.3), par = NULL, warn = "did not converge"),
    # the best point on the edge of the region
    list(what = "edge of the region", objective = function(x) -x[1] - x[2],
         feasible = function(theta) sum(theta) < 1, start = c(0, 0), par = NULL,
         warn = "edge of the admissible region")
  )
  for (cs in cases) {
    b <- box
    if (!is.null(cs$feasible)) b$feasible <- cs$feasible
    st <- stats::setNames(cs$start, c("a", "b"))
    r <- with_warnings(sorvane:::pnam_optimize(list(objective = cs$objective), b, st))
    if (is.na(cs$warn)) {
      expect_identical(r$warnings, character(0), label = cs$what)
      expect_true(r$value$converged, label = cs$what)
    } else {
      expect_match(r$warnings, cs$warn, label = cs$what)
      expect_false(r$value$converged, label = cs$what)
    }
    if (!is.null(cs$par))
      expect_equal(unname(r$value$par), cs$par, tolerance = 1e-7, label = cs$what)
  }
  expect_error(sorvane:::pnam_optimize(list(objective = function(x) stop("no")), box,
                                       c(a = 0, b = 0)),
               "could not be evaluated anywhere the optimiser looked: no")
})

test_that("the polishing step reaches the minimum from nearby and never climbs", {
  b <- list(lower = c(-1, -1, 0), upper = c(1, 1, Inf))
  f <- function(x) 300 + (x[1] - 0.2)^2 + 40 * (x[2] + 0.35)^2 + 3 * (x[1] - 0.2) * (x[2] + 0.35) +
    (x[3] - 2)^2 / 4 + (x[1] - 0.2)^4
  start <- c(0.2003, -0.3502, 2.001)
  p <- sorvane:::polish_optimum(f, start, f(start), b)
  expect_equal(p$par, c(0.2, -0.35, 2), tolerance = 1e-8)
  expect_lte(p$value, f(start))
  expect_lt(p$decrement, 1e-12)
  # phi on its bound 0 is held there; the others are polished
  g <- function(x) 10 + (x[1] - 0.2)^2 + (x[2] + 0.35)^2 + x[3]
  p <- sorvane:::polish_optimum(g, c(0.21, -0.3, 0), g(c(0.21, -0.3, 0)), b)
  expect_equal(p$par, c(0.2, -0.35, 0), tolerance = 1e-8)
  # one steep and one flat direction, with a large third derivative in the
  # steep one: plain central differences of the gradient stop 1e-5 away
  steep <- function(x) {
    z <- x[2] + 0.06 * x[1] - 0.3
    300 + 0.25 * (x[1] + 0.5)^2 + 2000 * z^2 + 1e4 * z^3
  }
  b2 <- list(lower = c(-1, -1), upper = c(1, 1))
  start <- c(-0.5, 0.33) + c(3e-4, -2e-5)
  p <- sorvane:::polish_optimum(steep, start, steep(start), b2)
  expect_equal(p$par, c(-0.5, 0.33), tolerance = 1e-8)
  # an objective that is infinite around the point: left as it is
  start <- c(0.2003, -0.3502, 2.001)
  p <- sorvane:::polish_optimum(function(x) Inf, start, 5, b)
  expect_identical(p$par, start)
  expect_true(is.na(p$decrement))
})

# ---- definiteness of the Hessian ------------------------------------------------

test_that("negative definiteness is judged free of the parameters' units", {
  # sigma2 of 0.001 gives a second derivative of order 1e8 next to entries
  # of order 1e-2: definite, though the unscaled eigenvalues span 1e10
  cor2 <- matrix(c(1, 0.5, 0.5, 1), 2)
  sc <- c(0.1, 2e4)
  cases <- list(
    list(H = -cor2 * outer(sc, sc), ok = TRUE),
    list(H = -diag(c(0.0145, 2.6e8)), ok = TRUE),
    list(H = -matrix(c(1, 1, 1, 1), 2) * outer(sc, sc), ok = FALSE),   # singular
    list(H = diag(c(-2, 1)), ok = FALSE),
    list(H = -matrix(c(1, 2, 2, 1), 2), ok = FALSE),                  # indefinite
    list(H = matrix(c(-1, NaN, NaN, -1), 2), ok = FALSE)
  )
  for (cs in cases) expect_identical(sorvane:::pnam_vcov(cs$H)$ok, cs$ok,
                                     label = deparse(cs$H))
  v <- sorvane:::pnam_vcov(cases[[1]]$H)$vcov
  expect_equal(v, solve(-cases[[1]]$H))
})

test_that("plot() calls its curves slices when other parameters are held fixed", {
  fit2 <- list(theta = c(rho = 0.1, phi = 1), effects = "random", error_network = FALSE)
  fit1 <- list(theta = c(rho = 0.1), effects = "fixed", error_network = TRUE)
  expect_identical(sorvane:::default_caption(fit2),
                   paste0("Slices of the objective, other parameters held at their estimates (",
                          sorvane:::pnam_variant(fit2), ")"))
  expect_identical(sorvane:::default_caption(fit1),
                   paste0("Profile objective (", sorvane:::pnam_variant(fit1), ")"))
})
