# Time to find the interval of one network's coefficient (network_interval()),
# by route: all eigenvalues (<= 2000 rows), Lanczos on the symmetric form,
# Arnoldi for non-symmetrisable networks.  Run from the package root with the
# package installed:
#   R_LIBS=<lib> Rscript bench/region.R > bench/region.out
# Each row: network, rows, route, seconds (elapsed and user CPU, one run),
# the interval, and for the 800-unit network the exact interval beside it.
suppressPackageStartupMessages(library(sorvane))
suppressPackageStartupMessages(library(Matrix))

lattice <- function(N, normalise = TRUE) {
  side <- round(sqrt(N))
  id <- matrix(seq_len(side * side), side)
  pairs <- rbind(cbind(as.vector(id[-side, ]), as.vector(id[-1, ])),
                 cbind(as.vector(id[, -side]), as.vector(id[, -1])))
  A <- sparseMatrix(i = c(pairs[, 1], pairs[, 2]), j = c(pairs[, 2], pairs[, 1]),
                    x = 1, dims = c(side^2, side^2))
  if (normalise) Diagonal(x = 1 / rowSums(A)) %*% A else A
}
# k nearest neighbours of N points on a jittered grid, found among the
# neighbouring cells (directed, row-normalised)
knn <- function(N, k) {
  side <- ceiling(sqrt(N))
  xy <- cbind(((seq_len(N) - 1) %% side) + 0.5 + runif(N, -0.3, 0.3),
              ((seq_len(N) - 1) %/% side) + 0.5 + runif(N, -0.3, 0.3))
  nb <- RANN_free_knn(xy, k)
  sparseMatrix(rep(seq_len(N), k), as.vector(nb), x = 1 / k, dims = c(N, N))
}
RANN_free_knn <- function(xy, k) {
  cell <- floor(xy) + 1
  side <- max(cell)
  key <- (cell[, 2] - 1) * side + cell[, 1]
  members <- split(seq_len(nrow(xy)), factor(key, levels = seq_len(side * side)))
  t(vapply(seq_len(nrow(xy)), function(i) {
    cx <- cell[i, 1] + (-3:3); cy <- cell[i, 2] + (-3:3)
    cx <- cx[cx >= 1 & cx <= side]; cy <- cy[cy >= 1 & cy <= side]
    cand <- unlist(members[as.vector(outer(cx, (cy - 1) * side, `+`))], use.names = FALSE)
    cand <- cand[cand != i]
    dd <- (xy[cand, 1] - xy[i, 1])^2 + (xy[cand, 2] - xy[i, 2])^2
    cand[order(dd)[seq_len(k)]]
  }, integer(k)))
}

row <- function(name, w, exact = NULL) {
  gc()
  t <- system.time(iv <- sorvane:::network_interval(w))
  cat(sprintf("| %s | %d | %s | %.1f | %.1f | (%.6g, %.6g) | %s |\n", name, nrow(w), iv$rule,
              t[["elapsed"]], t[["user.self"]], iv$lower, iv$upper,
              if (is.null(exact)) "" else sprintf("(%.6g, %.6g)", exact$lower, exact$upper)))
}

set.seed(1)
cat("| network | rows | route | elapsed s | user s | interval | exact interval |\n|---|---|---|---|---|---|---|\n")
w800 <- knn(800, 6)
row("6-nearest neighbours", w800)
old <- options(sorvane.region_eigen_max = 10L)
row("6-nearest neighbours, iterative route forced", w800,
    exact = { options(old); sorvane:::network_interval(w800) })
options(old)
row("6-nearest neighbours", knn(2000, 6))
row("6-nearest neighbours", knn(100000, 6))
row("rook lattice, row-normalised", lattice(1e6))
row("rook lattice, binary", lattice(1e6, normalise = FALSE))
