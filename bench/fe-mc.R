# A small Monte Carlo of fixed effects with networks that change over time
# and on an unbalanced panel: the estimate of rho by pnam() (fixed effects
# concentrated out exactly, Q(W_t y_t)), by a base-R dummy-variable
# likelihood (unit dummies among the regressors, optimize() over rho), and
# by the estimator that lags the demeaned response, W_t(Q y) (what pnam
# computed before; also in base R).
#
#   Rscript bench/fe-mc.R          writes bench/RESULTS-fe-mc.md
#   FEMC_REPS=15 FEMC_N=300        replications and units of design 1
#
# Design 1: N units at random points, a 5-nearest-neighbour network drawn
#   afresh in every period (new points each period), row-normalised; T = 5;
#   unit effects; rho = 0.4, beta = 1, sigma2 = 1, unit effects with
#   variance phi = 1 (pnam_simulate()).
# Design 2: one static 5-nearest-neighbour network, T = 5, 20% of the
#   (unit, period) pairs absent at random, the network restricted to the
#   units present in each period and normalised again; otherwise as design 1.

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
suppressPackageStartupMessages(library(sorvane))
env_num <- function(name, default) {
  v <- Sys.getenv(name, ""); if (nzchar(v)) as.numeric(v) else default
}
REPS <- env_num("FEMC_REPS", 15)
N1 <- env_num("FEMC_N", 300)
T <- 5

knn <- function(N, k = 5) {
  xy <- matrix(runif(2 * N), N)
  D <- as.matrix(dist(xy)); diag(D) <- Inf
  w <- t(apply(D, 1, function(r) as.numeric(rank(r, ties.method = "first") <= k)))
  w / rowSums(w)
}

# Base R on the observed rows (period-major): the stacked network Wn (rows
# already restricted and normalised), unit of each row; returns the two
# base-R estimates of rho.
base_estimates <- function(y, x, Wn, unit, period) {
  n <- length(y)
  ev <- lapply(split(seq_len(n), period), function(r)
    eigen(Wn[r, r, drop = FALSE], only.values = TRUE)$values)
  ld <- function(rho) sum(vapply(ev, function(e) sum(log(Mod(1 - rho * e))), 0))
  Q <- function(z) z - ave(z, unit)
  D <- outer(unit, sort(unique(unit)), "==") * 1
  Wy <- drop(Wn %*% y)
  # dummy-variable likelihood: S y on [x, D]
  qd <- qr(cbind(x, D))
  dv <- function(rho) -n / 2 * log(sum(qr.resid(qd, y - rho * Wy)^2) / n) + ld(rho)
  # lag of the demeaned response: Q y - rho W (Q y) on Q x
  yq <- Q(y); qx <- qr(cbind(Q(x)))
  WQy <- drop(Wn %*% yq)
  old <- function(rho) -n / 2 * log(sum(qr.resid(qx, yq - rho * WQy)^2) / n) + ld(rho)
  c(dummy = optimize(dv, c(-0.9, 0.95), maximum = TRUE, tol = 1e-8)$maximum,
    lag_of_demeaned = optimize(old, c(-0.9, 0.95), maximum = TRUE, tol = 1e-8)$maximum)
}

one <- function(design, seed) {
  set.seed(seed)
  if (design == 1) {
    N <- N1
    ws <- lapply(seq_len(T), function(t) knn(N))
    d <- pnam_simulate(N, T, W = pnam_network(ws), rho = 0.4, beta = 1)
    d <- d[order(d$period, d$unit), ]
    fit <- pnam(y ~ x1, d, W = pnam_network(ws), se = FALSE)
    Wn <- as.matrix(Matrix::bdiag(ws))
    keep <- rep(TRUE, N * T)
  } else {
    N <- 200
    w <- knn(N)
    d <- pnam_simulate(N, T, W = w, rho = 0.4, beta = 1, drop = 0.2)
    d <- d[order(d$period, d$unit), ]
    fit <- pnam(y ~ x1, d, W = w, se = FALSE)
    units <- sort(unique(d$unit)); periods <- sort(unique(d$period))
    u <- match(d$unit, units); p <- match(d$period, periods)
    Wn <- matrix(0, nrow(d), nrow(d))
    for (t in seq_along(periods)) {
      r <- which(p == t)
      b <- w[u[r], u[r], drop = FALSE]
      Wn[r, r] <- b / ifelse(rowSums(b) > 0, rowSums(b), 1)
    }
  }
  units <- sort(unique(d$unit))
  b <- base_estimates(d$y, d$x1, Wn, match(d$unit, units), d$period)
  c(pnam = fit$theta[["rho"]], b)
}

rows <- list()
for (design in 1:2) {
  est <- t(vapply(seq_len(REPS), function(r) one(design, 1000 * design + r), numeric(3)))
  rows[[design]] <- data.frame(
    design = c("per-period 5-NN, unit effects", "static 5-NN, unbalanced (20% absent), unit effects")[design],
    N = c(N1, 200)[design], T = T, panels = REPS,
    pnam = sprintf("%.4f (%.4f)", mean(est[, 1]), sd(est[, 1]) / sqrt(REPS)),
    dummy_variable = sprintf("%.4f (%.4f)", mean(est[, 2]), sd(est[, 2]) / sqrt(REPS)),
    lag_of_demeaned = sprintf("%.4f (%.4f)", mean(est[, 3]), sd(est[, 3]) / sqrt(REPS)),
    max_pnam_vs_dummy = sprintf("%.1e", max(abs(est[, 1] - est[, 2]))))
  print(rows[[design]])
}
tab <- do.call(rbind, rows)
md <- c("# Fixed effects with changing networks: a small Monte Carlo (bench/fe-mc.R)", "",
        sprintf("Run on %s, R %s, 2 cores shared with other jobs.  True rho = 0.4; mean estimate over the panels (standard error of the mean).",
                format(Sys.Date()), getRversion()),
        "`pnam`: pnam() (block engine, fixed effects concentrated out exactly); `dummy_variable`: base-R likelihood with the unit dummies among the regressors; `lag_of_demeaned`: the estimator that lags the demeaned response, W_t(Q y), as pnam did before; `max_pnam_vs_dummy`: the largest difference of pnam's and the dummy-variable estimate in any panel.", "",
        paste("|", paste(names(tab), collapse = " | "), "|"),
        paste("|", paste(rep("---", ncol(tab)), collapse = " | "), "|"),
        apply(tab, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
writeLines(md, file.path(bench_dir, "RESULTS-fe-mc.md"))
cat(md, sep = "\n")
