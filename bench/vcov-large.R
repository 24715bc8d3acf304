# Expected standard errors of a large panel: the route beyond the dense
# limit (sparse LU solves and Hutchinson traces with 200 probes).
#
#   Rscript bench/vcov-large.R         (VCOV_SIDE=150 for a 150 x 150 grid)
#
# N = side^2 units on a square grid (rook contiguity, row-normalised),
# T = 5, the lag model with unit fixed effects, rho = 0.4, beta = (1, -1),
# simulated by pnam_simulate().  The fit runs without standard errors; then
# vcov(fit, vcov = "expected") and vcov(fit, vcov = "observed") are timed
# (elapsed seconds, one run each, on a shared 2-core machine) and their
# standard errors compared.  Written to bench/RESULTS-vcov-large.md.
suppressMessages({library(sorvane); library(Matrix)})
side <- as.integer(Sys.getenv("VCOV_SIDE", "100"))
N <- side^2; T <- 5
ij <- expand.grid(i = 1:side, j = 1:side)
id <- function(i, j) (j - 1) * side + i
from <- to <- integer(0)
for (d in list(c(1, 0), c(-1, 0), c(0, 1), c(0, -1))) {
  ok <- ij$i + d[1] >= 1 & ij$i + d[1] <= side & ij$j + d[2] >= 1 & ij$j + d[2] <= side
  from <- c(from, id(ij$i[ok], ij$j[ok]))
  to <- c(to, id(ij$i[ok] + d[1], ij$j[ok] + d[2]))
}
w <- sparseMatrix(from, to, x = 1, dims = c(N, N))
w <- Diagonal(x = 1 / rowSums(w)) %*% w
set.seed(1)
d <- pnam_simulate(N, T, W = w, rho = 0.4, beta = c(1, -1))
el <- function(expr) { t0 <- proc.time()[[3]]; v <- expr; list(v = v, s = proc.time()[[3]] - t0) }
f <- el(pnam(y ~ x1 + x2, d, W = w, se = FALSE))
e <- el(vcov(f$v, vcov = "expected"))
o <- el(vcov(f$v, vcov = "observed"))
tab <- data.frame(parameter = names(coef(f$v)),
                  expected = signif(sqrt(diag(e$v)), 5),
                  observed = signif(sqrt(diag(o$v)), 5))
print(tab, row.names = FALSE)
lines <- c("# Expected standard errors of a large panel", "",
           sprintf(paste0("Produced by `Rscript bench/vcov-large.R`: N = %d units on a %d x %d grid ",
                          "(rook, row-normalised), T = %d, unit fixed effects, lag model."),
                   N, side, side, T), "",
           sprintf("- fit without standard errors: %.1f s", f$s),
           sprintf("- `vcov(fit, vcov = \"expected\")` (sparse solves, 200 Hutchinson probes): %.1f s", e$s),
           sprintf("- `vcov(fit, vcov = \"observed\")` (numerical Hessian): %.1f s", o$s), "",
           "| parameter | expected | observed |", "| --- | --- | --- |",
           apply(tab, 1, function(r) paste("|", paste(trimws(r), collapse = " | "), "|")))
writeLines(lines, "bench/RESULTS-vcov-large.md")
