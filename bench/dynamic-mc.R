# Monte Carlo of the uncorrected QML estimate of the dynamic model with unit
# effects: mean bias and coverage of the 95% Wald intervals of tau, rho and
# eta on a 7 x 7 rook lattice (row-normalised), T = 8 and 20 returned
# periods (the first is the initial condition), panels drawn by
# pnam_simulate(..., tau =, eta =) after a burn-in of 50 periods.
# Run: R_LIBS=<lib> Rscript bench/dynamic-mc.R [reps]; results in
# bench/dynamic-mc.txt.
library(sorvane)
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[1]) else 100L
side <- 7L
N <- side^2
g <- expand.grid(i = seq_len(side), j = seq_len(side))
w <- outer(seq_len(N), seq_len(N), function(a, b)
  as.numeric(abs(g$i[a] - g$i[b]) + abs(g$j[a] - g$j[b]) == 1))
w <- w / rowSums(w)
truth <- c(rho = 0.3, tau = 0.4, eta = 0.2)
rows <- list()
for (T in c(8L, 20L)) {
  est <- se <- matrix(NA_real_, reps, 3, dimnames = list(NULL, names(truth)))
  for (r in seq_len(reps)) {
    set.seed(1000L * T + r)
    d <- pnam_simulate(N, T, W = w, rho = truth[["rho"]], beta = 1, tau = truth[["tau"]],
                       eta = truth[["eta"]])
    f <- suppressWarnings(pnam(y ~ x1, d, W = w, dynamic = TRUE))
    est[r, ] <- coef(f)[names(truth)]
    se[r, ] <- sqrt(diag(vcov(f)))[names(truth)]
  }
  cover <- colMeans(abs(est - rep(truth, each = reps)) <= 1.96 * se, na.rm = TRUE)
  rows[[length(rows) + 1L]] <- data.frame(T = T, parameter = names(truth), true = truth,
                                          mean_bias = colMeans(est) - truth,
                                          sd = apply(est, 2, stats::sd),
                                          coverage95 = cover, row.names = NULL)
}
res <- do.call(rbind, rows)
out <- c(sprintf("# dynamic-mc: %d panels per T, 7 x 7 rook lattice, unit effects, uncorrected QML", reps),
         sprintf("# run %s on %s", format(Sys.time(), tz = "UTC", usetz = TRUE), R.version.string),
         capture.output(print(res, digits = 3, row.names = FALSE)))
writeLines(out, "bench/dynamic-mc.txt")
writeLines(out)
