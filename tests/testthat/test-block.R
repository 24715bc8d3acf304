# The block engine (networks within periods, unbalanced panels) and the
# per-period input forms.

# A random directed network with weights in (0, 1], row-normalised or not;
# unit 1 gets no neighbours when `isolate` is set.
bl_net <- function(N, p = 0.3, normalise = TRUE, isolate = FALSE) {
  w <- matrix(stats::rbinom(N * N, 1, p) * stats::runif(N * N, 0.2, 1), N)
  diag(w) <- 0
  for (i in which(rowSums(w) == 0)) w[i, i %% N + 1] <- 1
  if (isolate) w[1, ] <- 0
  if (normalise) w / pmax(rowSums(w), 1e-300) else w / 4
}

# A panel with units "u1".."uN" and periods 2001.., rows shuffled.
bl_panel <- function(N, T, seed) {
  set.seed(seed)
  d <- expand.grid(unit = sprintf("u%02d", seq_len(N)), period = 2000L + seq_len(T),
                   stringsAsFactors = FALSE)
  d$x1 <- rnorm(nrow(d)); d$x2 <- rnorm(nrow(d))
  d$y <- d$x1 - d$x2 + rep(rnorm(N), T) + rnorm(nrow(d))
  d[sample(nrow(d)), ]
}

# (Agreement with the dense engine over every model variant and both
# storages, and fits on the block engine: test-engines.R.)

test_that("the block engine's log-determinants stay exact for a defective network", {
  N <- 9; T <- 3
  set.seed(11)
  d <- bl_panel(N, T, 11)
  ws <- lapply(seq_len(T), function(t) bl_net(N))
  # log-determinants from eigenvalues stay exact for a defective network
  # (a directed chain: every eigenvalue 0, det(I - rho w) = 1)
  chain <- matrix(0, N, N)
  chain[cbind(1:(N - 1), 2:N)] <- 1
  fr <- pnam_frame(y ~ x1, d, W = pnam_network(list(chain, t(chain), chain)))
  expect_equal(engine_block(fr)$objective(0.95), engine_dense(fr)$objective(0.95),
               tolerance = 1e-12)
  # outside the invertible region the objective is not finite
  fr <- pnam_frame(y ~ x1, d, W = pnam_network(ws))
  expect_false(is.finite(engine_block(fr)$objective(1)))
  expect_error(engine_block(fr, storage = "packed"), "'storage' must be one of")
})

# The likelihood of an unbalanced panel written from its definitions with
# dense base-R matrices: rows period-major over the observed pairs; per
# period the network restricted to the units present (row-normalised ones
# normalised again); fixed effects are explicit unit and/or period dummies
# among the regressors, estimated by GLS with the rest (the dummy-variable
# likelihood); Omega = I + phi Z Z' or phi Z Z' + bdiag(B_t B_t').
bl_loglik_ref <- function(d, ws, m, effects, theta, renorm, durbin = FALSE) {
  units <- sort(unique(d$unit)); periods <- sort(unique(d$period))
  d <- d[order(d$period, d$unit), ]
  u <- match(d$unit, units); tt <- match(d$period, periods)
  n <- nrow(d)
  stack <- function(wl, rn) {
    B <- matrix(0, n, n)
    for (t in seq_along(periods)) {
      r <- which(tt == t)
      w <- wl[[t]][u[r], u[r], drop = FALSE]
      if (rn) w <- w / ifelse(rowSums(w) > 0, rowSums(w), 1)
      B[r, r] <- w
    }
    B
  }
  W <- stack(ws, renorm)
  y <- d$y; X <- cbind(1, d$x1, d$x2)
  Z <- outer(u, seq_along(units), "==") * 1
  # Durbin terms: the network lags of the regressors
  if (durbin) X <- cbind(X, W %*% X[, ncol(X) - 1:0])
  if (effects %in% c("fixed", "time", "twoways")) {
    D <- switch(effects, fixed = Z, time = outer(tt, seq_along(periods), "==") * 1,
                twoways = cbind(Z, outer(tt, seq_along(periods), "==") * 1))
    X <- cbind(X[, -1], D)
    X <- X[, qr(X)$pivot[seq_len(qr(X)$rank)]]     # one redundant dummy of two-way
  }
  S <- diag(n) - theta[1] * W
  Om <- diag(n)
  if (!is.null(m)) {
    B <- solve(diag(n) - theta[length(theta)] * stack(rep(list(m), length(periods)), FALSE))
    Om <- B %*% t(B)
  }
  if (effects == "random") Om <- Om + theta[2] * Z %*% t(Z)
  Oi <- solve(Om)
  b <- solve(t(X) %*% Oi %*% X, t(X) %*% Oi %*% S %*% y)
  v <- S %*% y - X %*% b
  s2 <- drop(t(v) %*% Oi %*% v) / n
  -n / 2 * log(2 * pi * s2) + logdet_r(S) - 0.5 * logdet_r(Om) - n / 2
}

test_that("an unbalanced panel has the likelihood of its definition", {
  N <- 8; T <- 4
  d <- bl_panel(N, T, 5)
  ws <- lapply(seq_len(T), function(t) bl_net(N, isolate = t == 2))
  wr <- lapply(seq_len(T), function(t) bl_net(N, normalise = FALSE))
  m <- bl_net(N, normalise = FALSE)
  # u01 misses two periods, u03 keeps one, u05's neighbours partly gone
  gone <- with(d, (unit == "u01" & period %in% c(2001, 2003)) |
                 (unit == "u03" & period != 2004) | (unit == "u06" & period == 2002))
  du <- d[!gone, ]
  cases <- expand.grid(effects = c("fixed", "random", "time", "twoways", "pooled"),
                       errors = c(FALSE, TRUE), renorm = c(TRUE, FALSE),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    net <- if (cs$renorm) ws else wr
    mm <- if (cs$errors) m
    fr <- pnam_frame(y ~ x1 + x2, du, W = pnam_network(net), effects = cs$effects, M = mm)
    th <- c(0.35, if (cs$effects == "random") 0.8, if (cs$errors) -0.3)
    expect_identical(pnam_engine(fr)$name, "block")
    ref <- bl_loglik_ref(du, net, mm, cs$effects, th, cs$renorm)
    for (storage in c("sparse", "dense"))
      expect_equal(-engine_block(fr, storage)$objective(th), ref, tolerance = 1e-9,
                   info = paste(c(unlist(cs), storage), collapse = " "))
  }
  # Durbin terms lag the regressors with the restricted networks
  for (eff in c("twoways", "random")) {
    fr <- pnam_frame(y ~ x1 + x2, du, W = pnam_network(ws), effects = eff, M = m,
                     durbin = TRUE)
    th <- c(0.35, if (eff == "random") 0.8, -0.3)
    expect_equal(-engine_block(fr)$objective(th),
                 bl_loglik_ref(du, ws, m, eff, th, TRUE, durbin = TRUE), tolerance = 1e-9,
                 info = eff)
  }
  # the restricted networks: an isolated unit keeps an empty row
  fr <- pnam_frame(y ~ x1, du, W = pnam_network(ws))
  w2 <- fr$W$rho[[2]]
  expect_equal(nrow(w2), N - 2)
  expect_equal(unname(Matrix::rowSums(w2))[1], 0)
  expect_equal(unname(Matrix::rowSums(w2))[-1], rep(1, N - 3), tolerance = 1e-12)

  # a fit: the dense and structured engines refuse, summary names the layout
  expect_error(pnam(y ~ x1, du, W = ws[[1]], engine = "dense"),
               "unbalanced \\(26 of 32 .*only the block engine")
  expect_error(engine_dense(fr), "balanced panel")
  expect_error(engine_structured(fr), "balanced panel")
  fit <- pnam(y ~ x1 + x2, du, W = ws[[1]], effects = "random")
  expect_identical(fit$engine$name, "block")
  expect_identical(nobs(fit), 26L)
  expect_equal(unname(fitted(fit) + residuals(fit))[order(as.integer(names(fitted(fit))))],
               du$y[order(as.integer(rownames(du)))])
  expect_output(print(summary(fit)),
                "Unbalanced panel: 26 of 32 \\(unit, period\\) pairs observed; 1 to 4 periods per unit")

  # two-way effects: a fit, and its effects as the least-squares fit of the
  # residuals on unit and period dummies, summing to zero
  fit <- pnam(y ~ x1 + x2, du, W = pnam_network(ws), effects = "twoways", se = FALSE)
  expect_identical(fit$engine$name, "block")
  e <- effects(fit)
  fr <- fit$frame
  r <- fr$y_raw - drop(fr$X_raw %*% coef(fit)[colnames(fr$X_raw)]) -
    coef(fit)[["rho"]] * drop(as.matrix(Matrix::bdiag(unclass(fr$W$rho)) %*% fr$y_raw))
  fu <- factor(fr$row_unit); fp <- factor(fr$row_period)
  expect_equal(unname(e$intercept + e$unit[fr$row_unit] + e$period[fr$row_period]),
               unname(fitted(lm(r ~ fu + fp))), tolerance = 1e-9)
  expect_equal(c(sum(e$unit), sum(e$period)), c(0, 0), tolerance = 1e-9)
  e1 <- effects(pnam(y ~ x1 + x2, du, W = pnam_network(ws), se = FALSE))
  expect_null(e1$period)
  expect_equal(sum(e1$unit), 0, tolerance = 1e-9)
  # pairs that split into two groups sharing no observation: the levels of
  # the two groups' effects are not identified
  split <- with(d, (unit <= "u04") == (period <= 2002))
  fit <- pnam(y ~ x1, d[split, ], W = ws[[1]], effects = "twoways", se = FALSE)
  expect_error(effects(fit), "2 groups that share no observation")
  expect_error(pnam(y ~ x1, du, W = ws[[1]], effects = "twoways", lee_yu = TRUE),
               "Lee-Yu transformations are fitted on balanced panels only")
})

test_that("a network per period is read from a named list, a list in order or a block-diagonal matrix", {
  N <- 5; T <- 3
  d <- bl_panel(N, T, 3)
  set.seed(3)
  ws <- lapply(seq_len(T), function(t) bl_net(N))
  periods <- as.character(2000 + seq_len(T))
  ref <- pnam_frame(y ~ x1, d, W = pnam_network(ws))$W
  expect_s3_class(ref$rho, "pnam_periodic")
  bd <- as.matrix(Matrix::bdiag(ws))
  named <- lapply(ws, function(w) { dimnames(w) <- list(sprintf("u%02d", 1:N), sprintf("u%02d", 1:N)); w })
  perm <- c(3, 5, 1, 2, 4)
  forms <- list(
    by_name = stats::setNames(ws, periods)[c(3, 1, 2)],
    by_order = pnam_network(ws),
    wrapped_by_name = pnam_network(stats::setNames(ws, periods)),
    unit_names = pnam_network(lapply(named, function(w) w[perm, perm])),
    sparse_blocks = Matrix::Matrix(bd, sparse = TRUE),
    dense_blocks = bd
  )
  for (nm in names(forms)) {
    W <- pnam_frame(y ~ x1, d, W = forms[[nm]])$W
    expect_identical(names(W), "rho", info = nm)
    expect_equal(lapply(W$rho, as.matrix), lapply(ref$rho, as.matrix), info = nm)
  }
  if (requireNamespace("spdep", quietly = TRUE)) {
    lw <- suppressWarnings(spdep::mat2listw(ws[[2]], style = "M"))
    W <- pnam_frame(y ~ x1, d, W = pnam_network(list(ws[[1]], lw, ws[[3]])))$W
    expect_equal(lapply(W$rho, as.matrix), lapply(ref$rho, as.matrix))
  }
  # inside a list of lag networks, an element that is a list is per period
  fr <- pnam_frame(y ~ x1, d, W = list(trade = ws, ring = ws[[1]]))
  expect_identical(names(fr$W), c("rho_trade", "rho_ring"))
  expect_true(block_applies(fr))
  expect_false(structured_applies(fr))
  expect_error(pnam_engine(fr, "structured"), "N x N, the same in every period")
  # an unnamed list is still several lag networks
  expect_identical(names(pnam_frame(y ~ x1, d, W = ws)$W), c("rho1", "rho2", "rho3"))

  # a network that links periods stays n x n on the dense engine
  cross <- bd
  cross[1, N + 2] <- 0.5
  fit <- pnam(y ~ x1, d, W = cross, se = FALSE)
  expect_identical(fit$engine$name, "dense")
  expect_false(block_applies(fit$frame))
  expect_error(pnam(y ~ x1, d, W = cross, engine = "block"), "within periods only")
  expect_error(pnam(y ~ x1, d[-1, ], W = cross), "links units across periods")

  # misuse
  bad <- list(
    list(stats::setNames(ws, c(periods[1:2], "1999")), "partly period labels"),
    list(pnam_network(ws[1:2]), "list of 2 networks by period, but the panel has 3 periods"),
    list(pnam_network(list(ws[[1]], ws[[2]][-1, -1], ws[[3]])), "period '2002' of 'W' is 4 x 4"),
    list(pnam_network(list(ws[[1]], list(1), ws[[3]])), "period '2002' .* is a list"),
    list(pnam_network(lapply(ws, `*`, 0)), "no links in any period")
  )
  for (b in bad) expect_error(pnam_frame(y ~ x1, d, W = b[[1]]), b[[2]])
  expect_error(pnam_network(1:3), "list of networks")
})

test_that("subset and na.omit drop rows, may unbalance the panel and say so", {
  N <- 6; T <- 3
  d <- bl_panel(N, T, 8)
  w <- bl_net(N)
  d$y[c(2, 7)] <- NA
  expect_error(pnam_frame(y ~ x1, d, W = w), "missing values")
  fr <- pnam_frame(y ~ x1, d, W = w, na.action = na.omit)
  expect_equal(length(fr$y), N * T - 2)
  expect_equal(fr$rows_dropped, c(subset = 0, na = 2))
  fit <- pnam(y ~ x1, d, W = w, na.action = na.omit, subset = x2 > -2, se = FALSE)
  expect_output(print(fit), sprintf("rows dropped: %d by 'subset', 2 with missing values",
                                    sum(d$x2 <= -2)))
  expect_error(pnam(y ~ x1, d, W = w, na.action = na.exclude), "na.fail .* or na.omit")
  expect_error(pnam_frame(y ~ x1, d, W = w, subset = c(TRUE, FALSE)), "'subset' must be")
})

test_that("pnam_simulate() draws per-period networks and unbalanced designs", {
  N <- 12; T <- 4
  set.seed(21)
  ws <- lapply(seq_len(T), function(t) bl_net(N))
  d <- pnam_simulate(N, T, W = pnam_network(ws), rho = 0.4, beta = 1, drop = 0.25)
  expect_lt(nrow(d), N * T)
  expect_true(all(table(d$unit) >= 1))
  keep <- matrix(TRUE, N, T); keep[1, 1:3] <- FALSE
  d2 <- pnam_simulate(N, T, W = ws[[1]], rho = 0.4, beta = 1, drop = keep)
  expect_identical(nrow(d2), 45L)
  expect_false(any(d2$unit == 1 & d2$period < 4))
  # with no noise the response solves the restricted filter exactly
  d3 <- pnam_simulate(N, T, W = pnam_network(ws), rho = 0.4, beta = 1, drop = keep,
                      sigma2 = 1e-300, phi = 0)
  fr <- pnam_frame(y ~ x1, d3, W = pnam_network(ws), effects = "random")
  eng <- engine_block(fr)
  expect_lt(max(abs(eng$gls(c(0.4, 0))$residuals)), 1e-8)
  expect_error(pnam_simulate(N, T, W = ws[[1]], rho = 0.4, beta = 1, drop = 1), "'drop'")
})

test_that("inference after the fit sees per-period networks and the observed rows", {
  N <- 8; T <- 4
  d <- bl_panel(N, T, 29)
  set.seed(29)
  ws <- lapply(seq_len(T), function(t) bl_net(N, isolate = t == 3))
  du <- d[!(d$unit == "u02" & d$period < 2003) & !(d$unit == "u05" & d$period == 2004), ]
  # likelihood-ratio tests between fits with per-period networks
  f2 <- pnam(y ~ x1 + x2, du, W = pnam_network(ws), effects = "time", se = FALSE)
  f1 <- update(f2, . ~ . - x2)
  a <- anova(f1, f2)
  expect_equal(a[2, "LR stat"], 2 * (f2$loglik - f1$loglik), tolerance = 1e-12)
  # the LM tests count the observed rows: spdep on the stacked panel with
  # unit dummies among the regressors
  skip_if_not_installed("spdep")
  lt <- pnam_lmtest(y ~ x1 + x2, du, W = pnam_network(ws))
  fr <- pnam_frame(y ~ x1 + x2, du, W = pnam_network(ws))
  lw <- suppressWarnings(spdep::mat2listw(as.matrix(net_stacked(fr$W$rho, fr$N, fr$T)), style = "M"))
  unit <- factor(fr$row_unit)
  ref <- suppressWarnings(spdep::lm.LMtests(stats::lm(fr$y_raw ~ fr$X_raw + unit - 1), lw,
                                            zero.policy = TRUE,
                                            test = c("LMlag", "LMerr", "RLMlag", "RLMerr")))
  expect_equal(unname(vapply(lt, function(h) h$statistic, 0)),
               unname(vapply(ref, function(h) h$statistic, 0)), tolerance = 1e-9)
  expect_error(pnam_lmtest(y ~ x1 + x2, du, W = ws[[1]], effects = "random"),
               "balanced panel")
})
