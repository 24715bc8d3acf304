# Monte Carlo of the dynamic model with fixed effects: mean bias and
# coverage of the 95% Wald intervals of tau, rho and eta (and beta,
# sigma2) before and after the bias correction, on a 7 x 7 rook lattice
# (row-normalised), T = 8 and 20 returned periods (the first is the initial
# condition), panels drawn by pnam_simulate(..., tau =, eta =) after its
# burn-in.  Each panel is fitted once: pnam() with the default
# bias_correction gives the corrected estimate and its standard errors (at
# the corrected estimate), fit$uncorrected the QML estimate and its own.
#
# Run: R_LIBS=<lib> Rscript bench/dynamic-mc.R [reps] [effects]
#   reps     panels per T (default 200)
#   effects  "fixed" (default) or "twoways"
# The panels are spread with future.apply over the plan set by the option
# sorvane.mc_workers (default 1: sequential; e.g. 2 for a multisession plan
# of two workers).  Results: bench/dynamic-mc-<effects>.txt.
library(sorvane)
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1]) else 200L
effects <- if (length(args) >= 2L) args[2] else "fixed"
workers <- as.integer(getOption("sorvane.mc_workers", 1L))
if (workers > 1L) future::plan(future::multisession, workers = workers) else
  future::plan(future::sequential)
side <- 7L
N <- side^2
g <- expand.grid(i = seq_len(side), j = seq_len(side))
w <- outer(seq_len(N), seq_len(N), function(a, b)
  as.numeric(abs(g$i[a] - g$i[b]) + abs(g$j[a] - g$j[b]) == 1))
w <- w / rowSums(w)
truth <- c(rho = 0.3, tau = 0.4, eta = 0.2, x1 = 1, sigma2 = 1)
one <- function(r, T) {
  if (r %% 20L == 0L) message(sprintf("T = %d: panel %d, %s", T, r, format(Sys.time())))
  set.seed(1000L * T + r)
  d <- pnam_simulate(N, T, W = w, rho = truth[["rho"]], beta = 1, tau = truth[["tau"]],
                     eta = truth[["eta"]])
  # period effects: alpha_t added to every unit's response of period t is
  # the model with period effects a_t = (1 - rho)(alpha_t - c alpha_{t-1}),
  # c = (tau + eta) / (1 - rho), for a row-normalised network
  if (effects == "twoways") d$y <- d$y + 2 * stats::rnorm(T)[d$period]
  f <- suppressWarnings(pnam(y ~ x1, d, W = w, dynamic = TRUE, effects = effects))
  un <- f$uncorrected
  pick <- function(cf, s2, V) {
    e <- c(cf, sigma2 = s2)[names(truth)]
    c(e, sqrt(diag(V))[names(truth)])
  }
  # a fit the correction was not applied to (see fit$dynamic$bias$why)
  # reports its QML estimate in both rows
  out <- rbind(uncorrected = if (is.null(un)) pick(coef(f), f$sigma2, f$vcov)
                             else pick(un$coefficients, un$sigma2, un$vcov),
               corrected = pick(coef(f), f$sigma2, f$vcov))
  attr(out, "why") <- if (!isTRUE(f$dynamic$bias$corrected)) f$dynamic$bias$why
  out
}
t0 <- proc.time()[["elapsed"]]
rows <- list()
skipped <- list()
for (T in c(8L, 20L)) {
  res <- future.apply::future_lapply(seq_len(reps), one, T = T, future.seed = TRUE)
  why <- unlist(lapply(res, attr, "why"))
  skipped[[as.character(T)]] <- if (length(why)) table(sub(" \\(.*", "", why)) else 0L
  for (k in c("uncorrected", "corrected")) {
    m <- do.call(rbind, lapply(res, function(x) x[k, ]))
    est <- m[, seq_along(truth), drop = FALSE]
    se <- m[, length(truth) + seq_along(truth), drop = FALSE]
    cover <- colMeans(abs(est - rep(truth, each = reps)) <= 1.96 * se, na.rm = TRUE)
    rows[[length(rows) + 1L]] <- data.frame(T = T, estimate = k, parameter = names(truth),
                                            true = truth,
                                            mean_bias = colMeans(est, na.rm = TRUE) - truth,
                                            sd = apply(est, 2, stats::sd, na.rm = TRUE),
                                            coverage95 = cover, row.names = NULL)
  }
}
elapsed <- proc.time()[["elapsed"]] - t0
res <- do.call(rbind, rows)
res <- res[order(res$T, match(res$parameter, names(truth)), res$estimate), ]
out <- c(sprintf("# dynamic-mc: %d panels per T, 7 x 7 rook lattice, %s effects", reps, effects),
         sprintf("# run %s on %s, %d worker(s), %.0f s elapsed",
                 format(Sys.time(), tz = "UTC", usetz = TRUE), R.version.string, workers, elapsed),
         capture.output(print(res, digits = 3, row.names = FALSE)),
         unlist(lapply(names(skipped), function(T) {
           k <- skipped[[T]]
           if (!sum(k)) sprintf("# T = %s: the correction was applied to every panel", T)
           else sprintf("# T = %s: not corrected (QML estimate in both rows): %d panel(s): %s",
                        T, sum(k), paste(sprintf("%s [%d]", names(k), k), collapse = "; "))
         })))
writeLines(out, sprintf("bench/dynamic-mc-%s.txt", effects))
writeLines(out)
