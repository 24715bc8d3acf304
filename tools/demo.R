# The main job: fit the four model variants and a two-way model with Durbin
# terms to the shipped regional panel, print each summary, compare the
# comparable ones and draw the slices of the objective of the richest model.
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

# Two-way fixed effects with Durbin terms (the network lags of x1 and x2),
# and the same model without them: their likelihoods count the same
# observations of the same demeaned panel.
fits[["two-way effects"]] <- timed("two-way fixed effects",
  pnam(y ~ x1 + x2, data = regions, W = contig, effects = "twoways"))
fits[["two-way effects, Durbin terms"]] <- timed("two-way fixed effects, Durbin terms",
  pnam(y ~ x1 + x2, data = regions, W = contig, effects = "twoways", durbin = TRUE))
tw <- fits[["two-way effects, Durbin terms"]]
cat("Durbin terms:\n")
print(tw$durbin)
e <- effects(tw)
cat(sprintf("Intercept %.4f; period effects (deviations from it):\n", e$intercept))
print(round(e$period, 4))

# Likelihoods are put side by side only within groups of comparable fits:
# the same effects, transformation and count of observations.
cat("\nModel comparison\n")
key <- vapply(fits, function(f) with(f$likelihood, sprintf(
  "%s effects%s, %d observations",
  switch(effects, fixed = "unit", time = "period", twoways = "two-way", effects),
  if (lee_yu) " (Lee-Yu)" else "", n_obs)), "")
for (k in unique(key)) {
  grp <- fits[key == k]
  cmp <- data.frame(
    logLik = vapply(grp, function(f) as.numeric(logLik(f)), 0),
    df = vapply(grp, function(f) attr(logLik(f), "df"), 0),
    AIC = vapply(grp, AIC, 0),
    BIC = vapply(grp, BIC, 0))
  cat("-- ", k, "\n", sep = "")
  print(round(cmp, 2))
}
cat("(likelihoods of different effects are not comparable: the fixed-effects\n",
    " ones are those of a demeaned panel)\n\n", sep = "")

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
