# Traces of the dynamic bias correction beyond the dense limit: a 60 x 60
# rook lattice (N = 3600 > sorvane.vcov_dense_max = 3000), T = 6; the shift
# from Hutchinson's estimator (200 probes) against the exact dense traces.
# Run: R_LIBS=<lib> Rscript bench/dynamic-mc-large.R (results in
# bench/RESULTS-dynamic-mc.md).
library(sorvane)
side <- 60L; N <- side^2
g <- expand.grid(i = seq_len(side), j = seq_len(side))
nb <- rbind(cbind(which(g$i < side), which(g$i < side) + 1L), cbind(which(g$j < side), which(g$j < side) + side))
w <- Matrix::sparseMatrix(i = c(nb[, 1], nb[, 2]), j = c(nb[, 2], nb[, 1]), x = 1, dims = c(N, N))
w <- Matrix::Diagonal(x = 1 / Matrix::rowSums(w)) %*% w
w <- methods::as(w, "CsparseMatrix")
set.seed(1)
d <- pnam_simulate(N, 6, W = w, rho = 0.3, beta = 1, tau = 0.4, eta = 0.2)
t1 <- system.time(f <- pnam(y ~ x1, d, W = w, dynamic = TRUE, se = FALSE))
print(t1)
print(rbind(unc = f$uncorrected$coefficients, cor = coef(f)))
print(f$dynamic$bias$traces); print(f$dynamic$bias$accuracy)
op <- options(sorvane.vcov_dense_max = 5000)
t2 <- system.time(fe <- pnam(y ~ x1, d, W = w, dynamic = TRUE, se = FALSE))
print(t2)
print(rbind(exact = fe$dynamic$bias$shift, probes = f$dynamic$bias$shift, se = f$dynamic$bias$accuracy$se))
print(f)
