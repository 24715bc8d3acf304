# Standard errors under skewed innovations: do the reported standard errors
# match the sampling variability of the estimates?
#
#   Rscript bench/vcov.R            (VCOV_REPS=400 for more replicates)
#
# Design: N = 40 units at random in the unit square, joined when closer than
# 0.25 (row-normalised), T = 5 periods, the lag model with rho = 0.6,
# beta = (1, -0.5) and unit fixed effects; the innovations are centred
# chi-square(2) variables scaled to variance 1 (skewness 2, kurtosis 9);
# the regressors are drawn once and held fixed, so that the replicates
# differ only in the innovations and the unit effects (a parametric
# bootstrap of the error distribution).  Each replicate is fitted by
# pnam() (the direct approach) and the three standard errors of rho and
# beta are recorded.  The table compares the Monte-Carlo standard deviation
# of the estimates with the mean of each kind of standard error; the
# pooled model (no effects) is run the same way.  Written to
# bench/RESULTS-vcov.md.
suppressMessages(library(sorvane))
reps <- as.integer(Sys.getenv("VCOV_REPS", "200"))
N <- 40; T <- 5
set.seed(2024)
# an irregular network (a regular one, whose G = W S^-1 has a constant
# diagonal, hides the fourth-moment term from rho and beta): units within
# distance 0.25 of each other in the unit square, at least the nearest one,
# row-normalised
xy <- matrix(runif(2 * N), N, 2)
D <- as.matrix(dist(xy))
w <- (D < 0.25) + 0
diag(w) <- 0
for (i in which(rowSums(w) == 0)) w[i, order(D[i, ])[2]] <- 1
w <- w / rowSums(w)
X <- matrix(rnorm(N * T * 2), N * T, 2)
S <- diag(N * T) - 0.6 * kronecker(diag(T), w)
run <- function(effects) {
  out <- matrix(NA_real_, reps, 12)
  for (r in seq_len(reps)) {
    eps <- (rchisq(N * T, 2) - 2) / 2
    alpha <- if (effects == "fixed") rep(rnorm(N), T) else 0
    y <- solve(S, X %*% c(1, -0.5) + alpha + eps)
    d <- data.frame(unit = rep(1:N, T), time = rep(1:T, each = N), y = drop(y),
                    x1 = X[, 1], x2 = X[, 2])
    fit <- pnam(y ~ x1 + x2, d, index = c("unit", "time"), W = w, effects = effects)
    nm <- c("rho", "x1", "x2")
    out[r, ] <- c(coef(fit)[nm],
                  sqrt(diag(vcov(fit))[nm]),
                  sqrt(diag(vcov(fit, vcov = "expected"))[nm]),
                  sqrt(diag(vcov(fit, vcov = "robust"))[nm]))
  }
  data.frame(effects = effects, parameter = c("rho", "x1", "x2"),
             mc_sd = apply(out[, 1:3], 2, sd),
             observed = colMeans(out[, 4:6]),
             expected = colMeans(out[, 7:9]),
             robust = colMeans(out[, 10:12]),
             mc_sd_se = apply(out[, 1:3], 2, sd) / sqrt(2 * (reps - 1)))
}
t0 <- proc.time()[["elapsed"]]
tab <- rbind(run("fixed"), run("pooled"))
secs <- proc.time()[["elapsed"]] - t0
num <- vapply(tab, is.numeric, NA)
tab[num] <- lapply(tab[num], signif, 4)
print(tab, row.names = FALSE)
lines <- c(
  "# Standard errors under skewed innovations",
  "",
  sprintf("Produced by `Rscript bench/vcov.R` (%d replicates per model, %.0f s on a shared 2-core machine).", reps, secs),
  "",
  "N = 40 units at random in the unit square, neighbours within distance 0.25",
  "(row-normalised, degrees 1 to about 12), T = 5, lag model rho = 0.6,",
  "beta = (1, -0.5), fixed regressors; innovations centred chi-square(2)",
  "scaled to variance 1 (skewness 2, kurtosis 9); unit effects N(0, 1) for the",
  "fixed-effects model (direct approach).  `mc_sd` is the standard deviation of the",
  "estimates over the replicates (its own standard error in `mc_sd_se`); the other",
  "columns are the means of the reported standard errors of each kind.",
  "",
  paste("|", paste(names(tab), collapse = " | "), "|"),
  paste("|", paste(rep("---", ncol(tab)), collapse = " | "), "|"),
  apply(tab, 1, function(r) paste("|", paste(trimws(r), collapse = " | "), "|")),
  "",
  "Under fixed effects the direct approach's observed and expected standard errors",
  "use its sigma2 = e'e/(NT), which estimates (T - 1)/T times the innovation",
  "variance, so they fall short of the sampling variability by about",
  "sqrt(T/(T - 1)) (12% at T = 5); the robust sandwich is built on the Lee-Yu",
  "likelihood of the same estimates and corrects both this and the non-normal",
  "moments.")
writeLines(lines, "bench/RESULTS-vcov.md")
