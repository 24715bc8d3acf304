# Accuracy and speed of the trace estimator of impacts() on 10,000 units.
#
#   Rscript bench/impacts.R        (IMPACTS_T=3 periods by default)
#
# Exact impacts of a 10,000-unit network need the diagonal of S^-1, which a
# dense inverse gives only at 800 MB per matrix and minutes of work.  Two
# networks whose exact values are cheap stand in:
#   torus   the rook neighbours of a 100 x 100 torus, row-normalised: W is
#           symmetric with the known eigenvalues (cos(2 pi a/100) +
#           cos(2 pi b/100)) / 2, so tr(S^-1) and tr(S^-1 W) are sums over
#           them;
#   blocks  100 groups of 100 units placed at random in the unit square,
#           joined within groups to their 6 nearest neighbours (network
#           `near`) and to the neighbours of ranks 7-12 (`second`),
#           row-normalised: irregular, directed networks whose exact values
#           come from the 100 x 100 blocks of S.
# The estimator is not told about either structure: it sees a sparse
# 10,000 x 10,000 network.  A panel is simulated from the lag model, fitted
# by pnam() (structured engine), and impacts(fit, method = "trace") is
# compared with the exact values at the fit's estimates; the time of the
# point estimate and of simulated inference (R draws) is reported.
# Writes bench/RESULTS-impacts.md.

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(normalizePath(script))
suppressPackageStartupMessages({library(sorvane); library(Matrix)})

T <- as.integer(Sys.getenv("IMPACTS_T", "3"))
set.seed(2026)

torus <- function(side) {
  id <- function(a, b) ((a - 1) %% side) * side + ((b - 1) %% side) + 1
  g <- expand.grid(a = 1:side, b = 1:side)
  i <- id(g$a, g$b)
  nb <- cbind(id(g$a + 1, g$b), id(g$a - 1, g$b), id(g$a, g$b + 1), id(g$a, g$b - 1))
  sparseMatrix(i = rep(i, 4), j = as.vector(nb), x = 0.25, dims = c(side^2, side^2))
}


blocks <- function(G, m) {
  near <- second <- vector("list", G)
  for (g in seq_len(G)) {
    xy <- matrix(runif(2 * m), m)
    D <- as.matrix(dist(xy)); diag(D) <- Inf
    R <- t(apply(D, 1, rank, ties.method = "first"))
    a <- (R <= 6) * 1; b <- (R >= 7 & R <= 12) * 1
    near[[g]] <- a / rowSums(a); second[[g]] <- b / rowSums(b)
  }
  list(near = near, second = second)
}

# exact multipliers d0 = tr(S^-1)/N, d_k = tr(S^-1 W_k)/N, s0, s_k, from blocks
exact_blocks <- function(bl, rho) {
  G <- length(bl[[1]]); m <- nrow(bl[[1]][[1]]); K <- length(bl)
  d0 <- 0; d <- numeric(K); s0 <- 0; s <- numeric(K)
  for (g in seq_len(G)) {
    S <- diag(m)
    for (k in seq_len(K)) S <- S - rho[k] * bl[[k]][[g]]
    Si <- solve(S)
    d0 <- d0 + sum(diag(Si))
    s0 <- s0 + sum(Si)
    for (k in seq_len(K)) {
      d[k] <- d[k] + sum(Si * t(bl[[k]][[g]]))
      s[k] <- s[k] + sum(Si %*% bl[[k]][[g]])
    }
  }
  N <- G * m
  list(d0 = d0 / N, d = d / N, s0 = s0 / N, s = s / N)
}

exact_torus <- function(side, rho) {
  ev <- as.vector(outer(cos(2 * pi * (0:(side - 1)) / side),
                        cos(2 * pi * (0:(side - 1)) / side), "+") / 2)
  list(d0 = mean(1 / (1 - rho * ev)), d = mean(ev / (1 - rho * ev)),
       s0 = 1 / (1 - rho), s = 1 / (1 - rho))
}

impacts_from <- function(mult, beta) {
  dir <- beta * mult$d0
  tot <- beta * mult$s0
  list(direct = dir, indirect = tot - dir, total = tot)
}

as_sparse <- function(bl) bdiag(bl)

run_case <- function(label, W, exact_fun, rho, R) {
  N <- nrow(if (is.list(W) && !inherits(W, "Matrix")) W[[1]] else W)
  K <- if (is.list(W) && !inherits(W, "Matrix")) length(W) else 1L
  d <- pnam_simulate(N, T, W = W, rho = rho, beta = c(1, -0.5))
  t_fit <- system.time(fit <- pnam(y ~ x1 + x2, data = d, W = W, engine = "structured"))[["elapsed"]]
  ex <- impacts_from(exact_fun(unname(fit$theta)), fit$beta)
  t_pt <- system.time(im <- impacts(fit, method = "trace"))[["elapsed"]]
  set.seed(1)
  t_sim <- system.time(ims <- impacts(fit, method = "trace", R = R))[["elapsed"]]
  rel <- function(w) max(abs(im[[w]] / ex[[w]] - 1))
  data.frame(network = label, N = N, T = T, K = K,
             rho = paste(sprintf("%.3f", fit$theta[seq_len(K)]), collapse = ", "),
             direct = sprintf("%.6f", im$direct[["x1"]]),
             exact = sprintf("%.6f", ex$direct[["x1"]]),
             `rel. error direct` = sprintf("%.1e", rel("direct")),
             `rel. error indirect` = sprintf("%.1e", rel("indirect")),
             `rel. error total` = sprintf("%.1e", rel("total")),
             `stated s.e. (rel.)` = sprintf("%.1e", max(attr(im, "trace_se") / abs(im$direct))),
             `fit s` = sprintf("%.1f", t_fit), `impacts s` = sprintf("%.2f", t_pt),
             R = R, `impacts with R draws s` = sprintf("%.1f", t_sim),
             check.names = FALSE)
}

side <- 100
tw <- torus(side)
bl <- blocks(100, 100)
res <- rbind(
  run_case("torus (rook, 100 x 100)", tw, function(r) exact_torus(side, r), 0.5, 1000),
  run_case("blocks: near", as_sparse(bl$near),
           function(r) exact_blocks(bl["near"], r), 0.5, 1000),
  run_case("blocks: near + second", list(near = as_sparse(bl$near), second = as_sparse(bl$second)),
           function(r) exact_blocks(bl, r), c(0.4, 0.2), 1000))
print(res, row.names = FALSE)

md <- c("# Impacts: the trace estimator on 10,000 units", "",
        sprintf("Generated by `bench/impacts.R` on %s; %s; %s.", format(Sys.time(), "%Y-%m-%d %H:%M"),
                R.version.string, sprintf("%d logical CPUs", parallel::detectCores())), "",
        paste("Panels of N = 10,000 units and T =", T, "periods simulated from the lag model",
              "(beta = (1, -0.5)) and fitted by `pnam(..., engine = \"structured\")`.",
              "`impacts(fit, method = \"trace\")` (64 Hutchinson probes) against the exact",
              "impacts at the fit's estimates (eigenvalues of the torus; 100 x 100 blocks",
              "otherwise). Relative errors are the largest over the regressors; the stated",
              "s.e. is the estimator's own Monte Carlo standard error (attribute",
              "`trace_se`), relative to the direct impact. Totals are exact by construction",
              "(series on the vector of ones). Seconds are elapsed time on a shared machine."), "",
        paste("|", paste(names(res), collapse = " | "), "|"),
        paste("|", paste(rep("---", ncol(res)), collapse = " | "), "|"),
        apply(res, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
writeLines(md, file.path(bench_dir, "RESULTS-impacts.md"))
