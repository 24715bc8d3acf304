# Dynamic fits after the fit: forecasts, draws and refits run period by
# period from the initial condition; impacts at both horizons.

# A balanced dynamic panel on a network w, drawn by
# hand from y_t = S^-1 (tau y_{t-1} + eta W y_{t-1} + b x_t + th W x_t + mu + e_t).
after_panel <- function(N, T, w, tau = 0.4, eta = 0.2, rho = 0.3, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(N * T), N)
  mu <- rnorm(N)
  y <- matrix(0, N, T)
  y[, 1] <- rnorm(N) + mu
  for (t in 2:T)
    y[, t] <- solve(diag(N) - rho * w, tau * y[, t - 1] + eta * w %*% y[, t - 1] +
                      x[, t] + 0.5 * w %*% x[, t] + mu + rnorm(N))
  data.frame(id = rep(seq_len(N), T), t = rep(seq_len(T), each = N), y = c(y), x = c(x))
}

# The fit's pieces by hand: S, A = tau I + eta W, and the unit effects as
# the unit means of S y_t - A y_{t-1} - X_t beta over the periods 2..T.
after_hand <- function(f, d, w, N, T) {
  cf <- coef(f)
  eta <- if ("eta" %in% names(cf)) cf[["eta"]] else 0
  th <- if ("W:x" %in% names(cf)) cf[["W:x"]] else 0
  S <- diag(N) - cf[["rho"]] * w
  A <- cf[["tau"]] * diag(N) + eta * w
  Y <- matrix(d$y, N); X <- matrix(d$x, N)
  xb <- function(x) cf[["x"]] * x + th * drop(w %*% x)
  r <- vapply(2:T, function(t) drop(S %*% Y[, t] - A %*% Y[, t - 1]) - xb(X[, t]), numeric(N))
  mu <- if (f$effects == "pooled") rep(cf[["(Intercept)"]], N) else rowMeans(r)
  list(S = S, A = A, xb = xb, mu = mu, Y = Y, X = X)
}

test_that("forecasts follow the reduced form period by period from the last period", {
  N <- 8; T <- 5
  w <- ring_network(N)
  d <- after_panel(N, T, w)
  cases <- list(list(dynamic = TRUE, durbin = TRUE, effects = "fixed"),
                list(dynamic = "time", durbin = FALSE, effects = "fixed"),
                list(dynamic = TRUE, durbin = FALSE, effects = "pooled"))
  for (cs in cases) {
    f <- pnam(y ~ x, d, W = w, dynamic = cs$dynamic, durbin = cs$durbin,
              effects = cs$effects, se = FALSE)
    h <- after_hand(f, d, w, N, T)
    set.seed(2)
    new <- data.frame(id = rep(1:N, 2), t = rep(T + 1:2, each = N), x = rnorm(2 * N))
    b1 <- drop(h$A %*% h$Y[, T]) + h$xb(new$x[1:N]) + h$mu
    y1 <- solve(h$S, b1)
    b2 <- drop(h$A %*% y1) + h$xb(new$x[N + 1:N]) + h$mu
    y2 <- solve(h$S, b2)
    shuffle <- sample(nrow(new))
    expect_equal(unname(predict(f, new[shuffle, ])), c(y1, y2)[shuffle], tolerance = 1e-8)
    expect_equal(unname(predict(f, new, type = "linear")), c(b1, b2), tolerance = 1e-8)
    # fitted periods get the fitted values, alongside the forecasts
    both <- rbind(d[d$t > 1, c("id", "t", "x")], new)
    expect_equal(unname(predict(f, both)),
                 c(unname(predict(f)[d$t > 1]), y1, y2), tolerance = 1e-8)
  }
  f <- pnam(y ~ x, d, W = w, dynamic = TRUE, se = FALSE)
  expect_error(predict(f, d), "initial\\s+condition")
  expect_error(predict(f, new[new$t == T + 2, ]), "periods 6, without a gap")
  expect_error(predict(f, new[-1, ]), "all 8 units")
  f2 <- pnam(y ~ x, d, W = w, dynamic = TRUE, effects = "twoways", se = FALSE)
  expect_error(predict(f2, new), "period\\s+effects")
  expect_length(predict(f2, d[d$t == T, ]), N)              # fitted periods are fine
})

test_that("forecasts of an unbalanced panel with one N x N network use that network", {
  N <- 8; T <- 6
  w <- ring_network(N)
  d <- after_panel(N, T, w)
  # unit 1 misses period 3 (and so period 4 has no lag for it): the fit keeps
  # the network per period, restricted to the units present
  f <- pnam(y ~ x, d[!(d$id == 1 & d$t == 3), ], W = w, dynamic = TRUE, durbin = TRUE,
            se = FALSE)
  cf <- coef(f)
  mu <- predict(f, type = "effects")
  Y <- matrix(d$y, N)
  x1 <- seq(-1, 1, length.out = N); x2 <- rev(x1)
  A <- cf[["tau"]] * diag(N) + cf[["eta"]] * w
  S <- diag(N) - cf[["rho"]] * w
  y1 <- solve(S, A %*% Y[, T] + cf[["x"]] * x1 + cf[["W:x"]] * w %*% x1 + mu)
  y2 <- solve(S, A %*% y1 + cf[["x"]] * x2 + cf[["W:x"]] * w %*% x2 + mu)
  new <- data.frame(id = rep(1:N, 2), t = rep(T + 1:2, each = N), x = c(x1, x2))
  expect_equal(unname(predict(f, new)), c(y1, y2), tolerance = 1e-8)
  # refused with the reason: the last period lacks a unit; networks given per period
  g <- pnam(y ~ x, d[!(d$id == 1 & d$t == T), ], W = w, dynamic = TRUE, se = FALSE)
  expect_error(predict(g, new), "'6', which holds 7 of the 8 units")
  fp <- pnam(y ~ x, d, W = pnam_network(setNames(rep(list(w), T), 1:T)), dynamic = TRUE,
             se = FALSE)
  expect_error(predict(fp, new), "'rho' given per period")
})

test_that("new periods of a forecast must be of the type of the fit's periods", {
  N <- 8; T <- 5
  w <- ring_network(N)
  d <- after_panel(N, T, w)
  new <- function(t) data.frame(id = 1:N, t = t, x = 0)
  f <- pnam(y ~ x, d, W = w, dynamic = TRUE, se = FALSE)
  ref <- predict(f, new(6))
  cases <- list(list("x", "numbers after it, not labels such as 'x'"),
                list("6", "numbers after it, not labels such as '6'"),
                list(factor(6), "not factor levels"))
  for (cs in cases) expect_error(predict(f, new(cs[[1]])), cs[[2]], info = format(cs[[1]]))
  # labels sort as strings and factors by their levels; numbers are refused for them
  dl <- transform(d, t = paste0("p", t))
  fl <- pnam(y ~ x, dl, W = w, dynamic = TRUE, se = FALSE)
  expect_equal(predict(fl, new("p6")), ref, tolerance = 1e-10)
  expect_error(predict(fl, new(6)), "labels that sort after it, not numbers")
  df <- transform(d, t = factor(t, levels = 1:6))
  ff <- pnam(y ~ x, df, W = w, dynamic = TRUE, se = FALSE)
  expect_equal(predict(ff, new(factor(6, levels = 1:6))), ref, tolerance = 1e-10)
  expect_error(predict(ff, new("6")), "a factor whose levels place them after it, not labels")
})

test_that("pnam_simulate() refuses a burn-in or a panel too large to draw", {
  w <- ring_network(8)
  sim <- function(...) pnam_simulate(8, 5, W = w, rho = 0.2, beta = 1, tau = 0.3, eta = 0.1,
                                     ...)
  expect_error(sim(burn = 1e9), "'burn' \\(1e\\+09\\) must be at most 1e6")
  expect_error(sim(burn = -1), "'burn' must be a whole number of at least 0")
  expect_error(sim(burn = 2.5), "'burn' must be a whole number")
  expect_identical(attr(sim(burn = 0), "parameters")$burn, 0L)
  expect_error(pnam_simulate(1e10, 5, W = w, rho = 0.2, beta = 1), "'N' \\(1e\\+10\\) is too large")
  expect_error(pnam_simulate(8, 3e8, W = w, rho = 0.2, beta = 1), "N x T = 2.4e\\+09 rows")
})

test_that("simulate() runs the dynamics from the observed initial condition", {
  N <- 8; T <- 5
  w <- ring_network(N)
  d <- after_panel(N, T, w)
  f <- pnam(y ~ x, d, W = w, dynamic = TRUE, durbin = TRUE, se = FALSE,
            bias_correction = FALSE)
  h <- after_hand(f, d, w, N, T)
  # with a vanishing innovation variance the draw is the mean path
  f0 <- f
  f0$sigma2 <- 1e-30
  path <- matrix(h$Y[, 1])
  for (t in 2:T) path <- cbind(path, solve(h$S, h$A %*% path[, t - 1] + h$xb(h$X[, t]) + h$mu))
  s <- simulate(f0, nsim = 2, seed = 1)
  expect_equal(s$sim_1, c(path), tolerance = 1e-8)
  expect_equal(s$sim_2, c(path), tolerance = 1e-8)
  # the draws' deviations from the mean path propagate: period 2 is S^-1 e,
  # period 3 is S^-1 (A S^-1 e_2 + e_3), with the innovation variance
  sims <- simulate(f, nsim = 400, seed = 3)
  dev <- as.matrix(sims) - c(path)
  s2 <- f$sigma2 * T / (T - 1)       # e'e over N(T - 1) degrees of freedom
  Si <- solve(h$S)
  V3 <- s2 * (Si %*% h$A %*% Si %*% t(Si) %*% t(h$A) %*% t(Si) + Si %*% t(Si))
  expect_equal(mean(apply(dev[d$t == 3, ], 1, var)), mean(diag(V3)), tolerance = 0.1)
  expect_equal(unname(unlist(sims[d$t == 1, ])), rep(d$y[d$t == 1], 400))
})

test_that("a refit on a new response takes the lags of that response", {
  N <- 8; T <- 5
  w <- ring_network(N)
  d <- after_panel(N, T, w)
  d <- d[-c(3, 20), ]                                        # a late start and a gap
  set.seed(4)
  for (cs in list(list(dynamic = "time", durbin = TRUE, effects = "fixed"),
                  list(dynamic = TRUE, durbin = FALSE, effects = "pooled"))) {
    balanced <- if (isTRUE(cs$dynamic)) after_panel(N, T, w) else d
    args <- list(formula = y ~ x, W = w, dynamic = cs$dynamic, durbin = cs$durbin,
                 effects = cs$effects)
    fr <- do.call(pnam_frame, c(list(data = balanced), args))
    # a new response of the modelled rows; the initial conditions stay
    e <- balanced
    e$y[fr$order] <- rnorm(length(fr$order))
    ref <- do.call(pnam_frame, c(list(data = e), args))
    got <- sorvane:::frame_with_response(fr, ref$y_raw)
    expect_equal(got$X, ref$X, tolerance = 1e-12)
    expect_equal(got$X_raw, ref$X_raw, tolerance = 1e-12)
    expect_equal(got$y, ref$y, tolerance = 1e-12)
  }
  # W y[t-1] of a period whose previous period mixes initial conditions and
  # modelled rows is not formed from the frame: refused, not approximated
  f <- pnam(y ~ x, d, W = w, dynamic = TRUE, se = FALSE)
  expect_error(simulate(f), "cannot be formed")
  expect_length(simulate(pnam(y ~ x, d, W = w, dynamic = "time", se = FALSE))$sim_1, nrow(d))
})

test_that("the bootstrap of a dynamic fit refits dynamic models", {
  N <- 8; T <- 5
  w <- ring_network(N)
  d <- after_panel(N, T, w)
  f <- pnam(y ~ x, d, W = w, dynamic = TRUE, bias_correction = FALSE)
  set.seed(5)
  b <- pnam_bootstrap(f, R = 4)
  expect_identical(colnames(b$t), c("rho", "x", "tau", "eta", "sigma2"))
  expect_true(all(is.finite(b$t)))
  expect_true(all(b$converged))
  expect_gt(min(apply(b$t, 2, sd)), 0)
})

test_that("the bootstrap of a bias-corrected fit corrects each refit as pnam() corrects the fit", {
  N <- 8; T <- 5
  w <- ring_network(N)
  d <- after_panel(N, T, w)
  fc <- pnam(y ~ x, d, W = w, dynamic = TRUE)
  fu <- pnam(y ~ x, d, W = w, dynamic = TRUE, bias_correction = FALSE)
  expect_true(fc$dynamic$bias_correction)
  # the correction of a refit, from the refit's QML estimate, is the fit's
  est <- c(fu$theta, fu$beta, sigma2 = fu$sigma2)
  got <- sorvane:::dynamic_bias_refit(fu$engine, fu$frame, fu$bounds, est,
                                      names(fu$theta), fu$dynamic$mode)
  expect_equal(got, c(fc$theta, fc$beta, sigma2 = fc$sigma2), tolerance = 1e-8)
  set.seed(5)
  b <- pnam_bootstrap(fc, R = 3)
  expect_true(all(is.finite(b$t)))
  expect_identical(colnames(b$t), names(est))
})

test_that("impacts() of a dynamic fit gives both horizons; print, summary, tidy show them", {
  N <- 8; T <- 5
  w <- ring_network(N)
  d <- after_panel(N, T, w)
  f <- pnam(y ~ x, d, W = w, dynamic = TRUE, durbin = TRUE)
  cf <- coef(f)
  M <- cf[["x"]] * diag(N) + cf[["W:x"]] * w
  short <- solve(diag(N) - cf[["rho"]] * w) %*% M
  long <- solve((1 - cf[["tau"]]) * diag(N) - (cf[["rho"]] + cf[["eta"]]) * w) %*% M
  set.seed(6)
  im <- impacts(f, R = 30)
  expect_equal(unname(im$direct), mean(diag(short)), tolerance = 1e-10)
  expect_equal(unname(im$long$total), mean(rowSums(long)), tolerance = 1e-10)
  expect_equal(unname(im$long$indirect), mean(rowSums(long)) - mean(diag(long)), tolerance = 1e-10)
  expect_identical(dim(im$long$sres$direct), c(30L, 1L))
  td <- tidy(im, conf.int = TRUE)
  expect_identical(td$horizon, rep(c("short", "long"), each = 3))
  expect_equal(td$estimate[td$horizon == "long" & td$effect == "total"], mean(rowSums(long)),
               tolerance = 1e-10)
  expect_true(all(is.finite(td$std.error)))
  out <- paste(capture.output(print(im), print(summary(im))), collapse = "\n")
  expect_match(out, "Short-run impact measures")
  expect_match(out, "Long-run impact measures")
  expect_match(paste(capture.output(summary(f)), collapse = "\n"),
               "Short-run impacts:.*Long-run impacts:")
  expect_identical(impacts(f, horizon = "short")$long, NULL)
  # where the long run is undefined the default gives the short run and why;
  # asked for, it is an error
  fp <- pnam(y ~ x, d, W = pnam_network(setNames(rep(list(w), T), 1:T)), dynamic = TRUE)
  ip <- impacts(fp)
  expect_null(ip$long)
  expect_match(ip$horizon_note, "same in every period")
  expect_match(paste(capture.output(ip), collapse = "\n"), "Long-run impacts: not available")
  expect_error(impacts(fp, horizon = c("short", "long")), "same in every period")
  expect_error(impacts(f, horizon = "medium"), "'horizon' must be")
  # a static fit: the short run alone, as before; the long run asked for is an error
  g <- pnam(y ~ x, d, W = w)
  expect_null(impacts(g)$long)
  expect_error(impacts(g, horizon = c("short", "long")), "need a dynamic fit")
})

test_that("anova() and tidy() take dynamic fits", {
  N <- 8; T <- 5
  w <- ring_network(N)
  d <- after_panel(N, T, w)
  f1 <- pnam(y ~ x, d, W = w, dynamic = "time")
  f2 <- pnam(y ~ x, d, W = w, dynamic = TRUE)
  a <- anova(f1, f2)
  expect_equal(a[2, "LR stat"], 2 * (f2$loglik - f1$loglik), tolerance = 1e-8)
  expect_equal(a[2, "Df diff"], 1)
  expect_match(attr(a, "heading")[2], "f1: y ~ x; rho; .*; dynamic: tau\nf2: .*; dynamic: tau, eta$")
  # a static fit: of the same rows it is nested (tau = eta = 0); of all
  # rows, refused for the rows the dynamic fit leaves out
  g <- pnam(y ~ x, d[d$t > 1, ], W = w)
  expect_equal(anova(g, f1)[2, "LR stat"], 2 * (f1$loglik - g$loglik), tolerance = 1e-8)
  expect_error(anova(pnam(y ~ x, d, W = w), f2),
               "not fits of the same rows: the dynamic fit f2 uses .* 32 of the 40 rows")
  td <- tidy(f2)
  expect_identical(td$type[match(c("tau", "eta", "rho"), td$term)],
                   c("dynamic", "dynamic", "network"))
  expect_equal(td$estimate[td$term == "eta"], coef(f2)[["eta"]])
  expect_identical(glance(f2)$nobs, as.integer(N * (T - 1)))
})
