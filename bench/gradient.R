# Benchmark of the analytic gradient of the profile objective: whole pnam()
# fits (no standard errors) with and without the gradient handed to nlminb,
# in one run, alternating.
#
#   Rscript bench/gradient.R            N = 10000 units (GRAD_N=2000 for fewer)
#   GRAD_T=10  GRAD_REPS=2
#
# N units at random in the unit square, the 6 nearest neighbours as the
# network (row-normalised, the same in every period; the structured engine,
# exact log-determinants), T = 10 periods.  A panel of the lag model with
# network errors is simulated (rho = 0.4, lambda = 0.3, beta = (1, -0.5),
# unit effects) and fitted as
#   - random effects with network errors (rho, phi, lambda: nlminb),
#   - unit (fixed) effects with network errors (rho, lambda: nlminb).
# "without" sets options(sorvane.gradient = FALSE): nlminb differences the
# objective itself, as before the gradient existed.  Reported: CPU seconds
# of the fit (user + system of this process, median of the repetitions),
# objective evaluations and gradient evaluations of the optimiser (the
# polishing step's included in the objective count), and the largest
# difference between the estimates of the two fits.  Writes
# bench/RESULTS-gradient.md.

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
suppressPackageStartupMessages(library(sorvane))

N <- as.integer(Sys.getenv("GRAD_N", "10000"))
Tn <- as.integer(Sys.getenv("GRAD_T", "10"))
reps <- as.integer(Sys.getenv("GRAD_REPS", "2"))

# the k nearest neighbours of N points, in chunks of rows (no N x N matrix)
knn_sparse <- function(xy, k) {
  N <- nrow(xy)
  idx <- vector("list", N)
  for (s in split(seq_len(N), ceiling(seq_len(N) / 500))) {
    D <- outer(xy[s, 1], xy[, 1], "-")^2 + outer(xy[s, 2], xy[, 2], "-")^2
    D[cbind(seq_along(s), s)] <- Inf
    for (r in seq_along(s)) idx[[s[r]]] <- order(D[r, ])[seq_len(k)]
  }
  Matrix::sparseMatrix(i = rep(seq_len(N), each = k), j = unlist(idx), x = 1 / k,
                       dims = c(N, N))
}

set.seed(2301)
xy <- matrix(stats::runif(2 * N), N)
w <- knn_sparse(xy, 6L)
d <- pnam_simulate(N, Tn, W = w, rho = 0.4, beta = c(1, -0.5), effects = "random",
                   M = w, lambda = 0.3)

fit_one <- function(effects, gradient, logdet = "exact") {
  old <- options(sorvane.gradient = gradient)
  on.exit(options(old))
  gc()
  t0 <- proc.time()
  fit <- pnam(y ~ x1 + x2, d, W = w, M = w, effects = effects, engine = "structured",
              logdet = logdet, se = FALSE)
  t1 <- proc.time() - t0
  list(cpu = t1[["user.self"]] + t1[["sys.self"]], elapsed = t1[["elapsed"]],
       evals = fit$optim$evaluations,
       grads = if (is.null(fit$optim$gradients)) 0L else fit$optim$gradients,
       theta = fit$theta, loglik = as.numeric(logLik(fit)))
}

cases <- list(list(effects = "random", logdet = "exact"),
              list(effects = "fixed", logdet = "exact"),
              list(effects = "random", logdet = "approximate"))
rows <- list()
for (cs in cases) {
  runs <- list(without = list(), with = list())
  for (r in seq_len(reps)) for (g in c(FALSE, TRUE))
    runs[[if (g) "with" else "without"]][[r]] <- fit_one(cs$effects, g, cs$logdet)
  med <- function(x, el) stats::median(vapply(x, `[[`, 0, el))
  a <- runs$without[[1]]; b <- runs$with[[1]]
  key <- paste(cs$effects, cs$logdet)
  rows[[key]] <- data.frame(
    model = sprintf("%s effects + errors, %s", cs$effects, cs$logdet),
    cpu_without = med(runs$without, "cpu"), cpu_with = med(runs$with, "cpu"),
    speedup = med(runs$without, "cpu") / med(runs$with, "cpu"),
    evals_without = a$evals, evals_with = b$evals, gradients_with = b$grads,
    max_abs_diff_theta = max(abs(a$theta - b$theta)),
    diff_loglik = b$loglik - a$loglik)
  print(rows[[key]])
}
tab <- do.call(rbind, rows)
rownames(tab) <- NULL
fmt <- function(x) if (is.numeric(x)) formatC(x, digits = 4, format = "g") else x
md <- c(sprintf("# Analytic gradient of the profile objective (%s)", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")),
        "",
        sprintf(paste0("`Rscript bench/gradient.R`: N = %d units, T = %d periods, 6-nearest-neighbour network ",
                       "(W = M), structured engine, exact or approximate (stochastic Lanczos) log-determinants, no standard errors; ",
                       "CPU seconds of the fit (median of %d alternating repetitions) ",
                       "on a shared 2-core machine under load."), N, Tn, reps),
        "`evals` counts objective evaluations (the polishing step's included), `gradients` the calls of the analytic gradient.",
        "",
        paste("|", paste(names(tab), collapse = " | "), "|"),
        paste("|", paste(rep("---", ncol(tab)), collapse = " | "), "|"),
        apply(tab, 1, function(r) paste("|", paste(vapply(seq_along(r), function(j) fmt(tab[[j]][match(r[1], tab$model)]), ""), collapse = " | "), "|")))
re <- tab[tab$model == "random effects + errors, exact", ]
verdict <- function(ok) if (isTRUE(ok)) "met" else "NOT met"
md <- c(md, "",
  sprintf("Targets for random effects with errors (exact): evaluations at most a quarter of those without: %s (%d against %d); the fit at least 3x faster: %s (%.2fx).",
          verdict(re$evals_with <= re$evals_without / 4), re$evals_with, re$evals_without,
          verdict(re$speedup >= 3), re$speedup),
  "",
  "Notes (cost model):",
  "",
  "- The gradient is analytic in the residuals (envelope theorem: no derivative of beta).  The",
  "  derivatives of the log-determinants are differences of the log-determinant functions the",
  "  objective uses: on the exact route one more sparse LU of S_N and of A_N and two Cholesky",
  "  factorisations of H = I + T phi A A' per gradient (forward differences; central ones, twice",
  "  that, in the polishing step).  The objective's own state at the same point (its",
  "  factorisations, GLS solves) is remembered by the engine and reused by the gradient.",
  "- Exact traces tr(S_N^-1 w), tr(H^-1 dH) would need a selected (Takahashi) inverse of the",
  "  factors, which Matrix does not expose (and the native routines stay as they are); without",
  "  it a gradient costs about as many factorisations as one objective evaluation and a half.",
  "- Where a spectrum is known (per-period networks of at most 2000 units), ln|S| is a sum over",
  "  the eigenvalues already, and its differences cost O(N), no factorisation: an analytic",
  "  derivative there would save nothing measurable.",
  "- Approximate route: the derivatives are differences of the quadrature estimates (fixed",
  "  probes, fixed steps: smooth, deterministic), so the gradient is that of the objective",
  "  being minimised.  For one symmetric network the Lanczos decompositions of the network",
  "  serve every rho and a difference is a quadrature over stored Ritz values; ln|H| and",
  "  multi-network or Gram families are decomposed afresh per member, one Lanczos run per",
  "  difference (d/dtheta of the estimate is not available from the same decomposition there:",
  "  the member matrix itself changes with theta).")
writeLines(md, file.path(bench_dir, "RESULTS-gradient.md"))
cat(md, sep = "\n")
