# The panel of bench/gradient.R and bench/se-hessian.R, sourced by both:
# N units at random in the unit square, the 6 nearest neighbours as the
# network (row-normalised, the same in every period), T periods of the lag
# model with network errors (rho = 0.4, lambda = 0.3, beta = (1, -0.5),
# unit random effects).  Defines `w` and `d` from `N` and `Tn`.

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
