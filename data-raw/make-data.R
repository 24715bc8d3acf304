# Builds the example panel `regions` and its networks `region_networks`
# (data/regions.rda, data/region_networks.rda).  Run from the package root
# with the package installed:  Rscript data-raw/make-data.R
library(sorvane)
set.seed(20240611)

# 48 regions on a 6 x 8 grid.
nr <- 6; nc <- 8; N <- nr * nc; T <- 6
ids <- sprintf("R%02d", seq_len(N))
rc <- expand.grid(row = seq_len(nr), col = seq_len(nc))

# contig: rook contiguity (shared borders), row-normalised.
contig <- outer(seq_len(N), seq_len(N), function(i, j)
  as.numeric(abs(rc$row[i] - rc$row[j]) + abs(rc$col[i] - rc$col[j]) == 1))
contig <- contig / rowSums(contig)

# trade: each region exports to three partners that are not its neighbours,
# with gamma-distributed volumes; directed, row-normalised.
trade <- matrix(0, N, N)
for (i in seq_len(N)) {
  cand <- setdiff(which(contig[i, ] == 0), i)
  trade[i, sample(cand, 3)] <- rgamma(3, shape = 2)
}
trade <- trade / rowSums(trade)
dimnames(contig) <- dimnames(trade) <- list(ids, ids)
region_networks <- list(contig = contig, trade = trade)

# Random unit effects, lags on both networks, errors spilling over borders.
d <- pnam_simulate(N, T, W = region_networks, rho = c(0.3, 0.25),
                   beta = c(1.5, -0.8), effects = "random", phi = 0.6,
                   M = contig, lambda = 0.35, sigma2 = 0.5, intercept = 2)
regions <- data.frame(region = factor(d$unit, levels = ids),
                      year = 2014L + d$period,
                      y = round(d$y, 4), x1 = round(d$x1, 4), x2 = round(d$x2, 4))

save(regions, file = "data/regions.rda", compress = "xz", version = 2)
save(region_networks, file = "data/region_networks.rda", compress = "xz", version = 2)
