# Fixed effects concentrated out exactly (R/concentrate.R): networks that
# change over time, unbalanced panels and network errors, each fitted by
# every engine that takes it and compared with the maximum of the base-R
# dummy-variable likelihood (helper-fixtures.R), which has the unit and/or
# period dummies among the regressors.

# A panel of N units x T periods simulated with per-period networks.
ce_fixture <- local({
  cache <- NULL
  function() {
    if (!is.null(cache)) return(cache)
    set.seed(19)
    N <- 14; T <- 4
    ws <- lapply(seq_len(T), function(t) knn_fixture(N, 3))
    ms <- lapply(seq_len(T), function(t) knn_fixture(N, 2))
    w <- knn_fixture(N, 3)
    m_raw <- knn_fixture(N, 2) * stats::runif(N, 0.5, 1.3)      # rows not summing to 1
    d <- pnam_simulate(N, T, W = pnam_network(ws), rho = 0.4, beta = c(1, -1),
                       M = pnam_network(ms), lambda = 0.3)
    d$y <- d$y + rep(stats::rnorm(T, sd = 2), each = N)     # period effects
    d <- d[order(d$period, d$unit), ]
    gone <- stats::runif(nrow(d)) < 0.2
    cache <<- list(N = N, T = T, ws = ws, ms = ms, w = w, m_raw = m_raw, d = d,
                   gone = gone)
    cache
  }
})

# The stacked n x n matrix of per-period networks on the rows of `d`
# (period-major), each restricted to the units present and, when `renorm`,
# normalised again.
ce_stack <- function(nets, d, renorm) {
  u <- match(d$unit, sort(unique(d$unit))); p <- match(d$period, sort(unique(d$period)))
  B <- matrix(0, nrow(d), nrow(d))
  for (t in unique(p)) {
    r <- which(p == t)
    b <- as.matrix(nets[[t]])[u[r], u[r], drop = FALSE]
    if (renorm) b <- b / ifelse(rowSums(b) > 0, rowSums(b), 1)
    B[r, r] <- b
  }
  B
}

test_that("fixed effects are concentrated out as the dummy-variable likelihood does", {
  fx <- ce_fixture()
  T <- fx$T
  per_period <- list(W = pnam_network(fx$ws), M = pnam_network(fx$ms),
                     w_list = fx$ws, m_list = fx$ms)
  static <- list(W = fx$w, M = fx$m_raw, w_list = rep(list(fx$w), T),
                 m_list = rep(list(fx$m_raw), T))
  # networks, effects, lag network, error network, Durbin, unbalanced, engines
  cases <- list(
    list("per period, unit", per_period, "fixed", TRUE, FALSE, FALSE, FALSE, c("block", "dense")),
    list("per period, period, Durbin", per_period, "time", TRUE, FALSE, TRUE, FALSE, c("block", "dense")),
    list("per period, two-way", per_period, "twoways", TRUE, FALSE, FALSE, FALSE, c("block", "dense")),
    list("per period, unit, errors", per_period, "fixed", TRUE, TRUE, FALSE, FALSE, c("block", "dense")),
    list("per period, period, errors only", per_period, "time", FALSE, TRUE, FALSE, FALSE, c("block", "dense")),
    list("per period, two-way, errors, Durbin", per_period, "twoways", TRUE, TRUE, TRUE, FALSE, c("block", "dense")),
    list("static, period, errors", static, "time", TRUE, TRUE, FALSE, FALSE, c("structured", "block", "dense")),
    list("static, two-way, errors", static, "twoways", TRUE, TRUE, FALSE, FALSE, c("structured", "block", "dense")),
    list("static, period, Durbin", static, "time", TRUE, FALSE, TRUE, FALSE, c("structured", "block", "dense")),
    list("unbalanced, unit", static, "fixed", TRUE, FALSE, FALSE, TRUE, "block"),
    list("unbalanced, two-way, Durbin", static, "twoways", TRUE, FALSE, TRUE, TRUE, "block"),
    list("unbalanced per period, unit, errors", per_period, "fixed", TRUE, TRUE, FALSE, TRUE, "block"),
    list("unbalanced, period, errors", static, "time", FALSE, TRUE, FALSE, TRUE, "block"),
    list("unbalanced per period, two-way, errors", per_period, "twoways", TRUE, TRUE, FALSE, TRUE, "block")
  )
  for (cs in cases) {
    info <- cs[[1]]
    nets <- cs[[2]]; eff <- cs[[3]]; lag <- cs[[4]]; err <- cs[[5]]; durbin <- cs[[6]]
    d <- if (cs[[7]]) fx$d[!fx$gone, ] else fx$d
    # the reference, from the data and the networks as given
    Wn <- ce_stack(nets$w_list, d, TRUE)
    Mn <- if (err) ce_stack(nets$m_list, d, identical(nets, per_period))
    X <- cbind(d$x1, d$x2)
    if (durbin) X <- cbind(X, Wn %*% d$x1)
    u <- match(d$unit, sort(unique(d$unit))); p <- match(d$period, sort(unique(d$period)))
    D <- dummies_of(eff, u, p)
    ref <- dv_fit(d$y, X, if (lag) list(Wn), Mn, D)
    for (eng in cs[[8]]) {
      fit <- pnam(y ~ x1 + x2, d, W = if (lag) nets$W, M = if (err) nets$M, effects = eff,
                  durbin = if (durbin) ~ x1 else FALSE, engine = eng, se = FALSE)
      lab <- paste(info, eng)
      expect_identical(fit$engine$name, eng, label = lab)
      expect_equal(fit$loglik, ref$loglik, tolerance = 1e-9, label = lab)
      expect_equal(unname(c(fit$theta, fit$beta)), unname(c(ref$theta, ref$beta)),
                   tolerance = 1e-5, label = lab)
      expect_equal(fit$sigma2, ref$sigma2, tolerance = 1e-5, label = lab)
      expect_equal(nobs(fit), nrow(d), label = lab)
      # residuals are the concentrated residuals S y - X beta - D c, and
      # effects() splits D c into intercept, unit and period effects
      g <- dv_loglik(fit$theta, d$y, X, if (lag) list(Wn), Mn, D)
      Sy <- d$y - if (lag) fit$theta[[1]] * drop(Wn %*% d$y) else 0
      expect_equal(unname(residuals(fit)), unname(Sy - drop(X %*% g$beta) - g$dummies),
                   tolerance = 1e-7, label = lab)
      e <- effects(fit)
      stacked <- e$intercept + (if (!is.null(e$unit)) e$unit[u] else 0) +
        (if (!is.null(e$period)) e$period[p] else 0)
      expect_equal(unname(stacked), g$dummies, tolerance = 1e-7, label = lab)
    }
  }
})

test_that("with one network in every period of a balanced panel, unit effects keep the within transformation", {
  # errors: the GLS projection reduces to A Q r, what the native routines
  # evaluate on the demeaned panel
  fx <- ce_fixture()
  N <- fx$N; T <- fx$T
  fr <- pnam_frame(y ~ x1 + x2, fx$d, W = fx$w, M = fx$m_raw)
  th <- c(0.35, -0.25)
  ref <- pnam_ll_fixed_error_find(fr$y, fr$X, list(kronecker(diag(T), fx$w)), N, T, th[1],
                                  kronecker(diag(T), fx$m_raw), th[2])
  for (eng in list(engine_dense(fr), engine_structured(fr), engine_block(fr, "sparse"),
                   engine_block(fr, "dense")))
    expect_equal(eng$objective(th), ref, tolerance = 1e-10, info = eng$name)
})

test_that("n x n networks that link periods (dense engine) concentrate the effects out too", {
  set.seed(8)
  N <- 8; T <- 3; n <- N * T
  Wn <- matrix(stats::rbinom(n * n, 1, 0.2), n); diag(Wn) <- 0
  Wn[rowSums(Wn) == 0, 1] <- 1; diag(Wn) <- 0
  Wn <- Wn / rowSums(Wn)
  d <- data.frame(unit = rep(1:N, T), period = rep(1:T, each = N), x1 = stats::rnorm(n))
  d$y <- drop(solve(diag(n) - 0.3 * Wn, d$x1 + stats::rnorm(n) + rep(stats::rnorm(N), T)))
  for (eff in c("time", "twoways")) for (err in c(FALSE, TRUE)) {
    fit <- pnam(y ~ x1, d, W = Wn, M = if (err) t(Wn), effects = eff, se = FALSE)
    ref <- dv_fit(d$y, cbind(d$x1), list(Wn), if (err) t(Wn), dummies_of(eff, d$unit, d$period))
    info <- paste(eff, err)
    expect_identical(fit$engine$name, "dense", info = info)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-9, info = info)
    expect_equal(unname(c(fit$theta, fit$beta)), unname(c(ref$theta, ref$beta)),
                 tolerance = 1e-5, info = info)
  }
})
