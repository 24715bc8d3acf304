# The main job: fit the four model variants to the shipped regional panel,
# print each summary, and draw the slices of the objective of the richest model.
suppressPackageStartupMessages(library(sorvane))

cat(sprintf("regions: %d regions x %d years; networks: %s\n",
            nlevels(regions$region), length(unique(regions$year)),
            paste(names(region_networks), collapse = ", ")))

timed <- function(label, expr) {
  t0 <- proc.time()[["elapsed"]]
  fit <- expr
  cat("\n", strrep("=", 78), "\n", label, "\n", strrep("=", 78), "\n", sep = "")
  print(summary(fit))
  cat(sprintf("(fitted in %.1f s)\n", proc.time()[["elapsed"]] - t0))
  fit
}

contig <- region_networks$contig
fits <- list(
  "fixed effects" = timed("fixed effects",
    pnam(y ~ x1 + x2, data = regions, W = region_networks)),
  "random effects" = timed("random effects",
    pnam(y ~ x1 + x2, data = regions, W = region_networks, effects = "random")),
  "fixed effects, network errors" = timed("fixed effects, network errors",
    pnam(y ~ x1 + x2, data = regions, W = region_networks, M = contig)),
  "random effects, network errors" = timed("random effects, network errors",
    pnam(y ~ x1 + x2, data = regions, W = region_networks, effects = "random",
         M = contig))
)

cat("\nModel comparison\n")
cmp <- data.frame(
  logLik = vapply(fits, function(f) as.numeric(logLik(f)), 0),
  df = vapply(fits, function(f) attr(logLik(f), "df"), 0),
  AIC = vapply(fits, AIC, 0),
  BIC = vapply(fits, BIC, 0))
print(round(cmp, 2))
cat("(the fixed-effects likelihoods are those of the demeaned panel: comparable\n",
    " with each other, not with the random-effects ones)\n\n", sep = "")

# The richest model again through the dense engine: n x n matrices and the
# native likelihood routines.
best <- fits[["random effects, network errors"]]
t0 <- proc.time()[["elapsed"]]
dense <- pnam(y ~ x1 + x2, data = regions, W = region_networks, effects = "random",
              M = contig, engine = "dense")
cat(sprintf(paste0("Dense engine, random effects with network errors: log-likelihood ",
                   "%.6f (%s engine: %.6f), largest coefficient difference %.1e, ",
                   "%.1f s\n\n"),
            dense$loglik, best$engine$name, best$loglik,
            max(abs(coef(dense) - coef(best))), proc.time()[["elapsed"]] - t0))

out <- file.path("demo-output", "profile.png")
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
grDevices::png(out, width = 1000, height = 800, res = 120)
plot(best)
invisible(grDevices::dev.off())
cat("Slices of the objective written to", normalizePath(out), "\n")
