# Dynamic fits against SDPDmod::SDPDm on Cigar (46 states, 1963-1992) with
# the usa46 network, row-normalised: logc ~ logp + logy, y[t-1] and W y[t-1].
#   unit effects:  SDPDm(dynamic = TRUE, LYtrans = TRUE, effect = "individual")
#                  against pnam(dynamic = TRUE, effects = "fixed")
#   two-way:       SDPDm(..., effect = "twoways") against effects = "twoways"
# The exact log-likelihood of each estimate is pnam's engine's (the direct
# approach's likelihood, which SDPDm's unit-effects fit also maximises), so
# the two estimates are compared on the same function.
# Run: R_LIBS=<lib>:/usr/local/lib/R/site-library Rscript bench/dynamic-peer.R
suppressMessages({library(sorvane); library(SDPDmod)})
data("Cigar", package = "plm"); data("usa46", package = "SDPDmod")
Cigar <- transform(Cigar, logc = log(sales), logp = log(price), logy = log(ndi))
w <- usa46 / rowSums(usa46); dimnames(w) <- NULL
nm <- c("rho", "tau", "eta", "logp", "logy")
peer_of <- function(peer, corrected) {
  if (corrected) c(peer$rho1, peer$coefficients1, sigma2 = peer$sige1)
  else c(peer$rho, peer$coefficients, sigma2 = peer$sige)
}
fmt <- function(x, d = 5) formatC(x, digits = d, format = "fg", flag = "#")
row <- function(label, v) cat(sprintf("| %s | %s |\n", label, paste(fmt(v), collapse = " | ")))
for (eff in c("individual", "twoways")) {
  pe <- if (eff == "individual") "fixed" else "twoways"
  tp <- system.time(peer <- SDPDm(logc ~ logp + logy, data = Cigar, W = w,
                                  index = c("state", "year"), model = "sar", effect = eff,
                                  dynamic = TRUE, LYtrans = TRUE))
  tf <- system.time(fo <- pnam(logc ~ logp + logy, Cigar, index = c("state", "year"), W = w,
                               effects = pe, dynamic = TRUE))
  # the expected information is refused for two-way effects concentrated out
  # exactly (see ?pnam)
  fe <- if (pe == "fixed") pnam(logc ~ logp + logy, Cigar, index = c("state", "year"), W = w,
                                effects = pe, dynamic = TRUE, vcov = "expected")
  cat(sprintf("\n### effects = %s (SDPDm %.1f s, pnam %.1f s elapsed)\n\n", pe, tp[3], tf[3]))
  cat("| estimate |", paste(c(nm, "sigma2"), collapse = " | "), "|\n|",
      paste(rep("---", 7), collapse = " | "), "|\n")
  u <- fo$uncorrected
  row("pnam QML", c(u$coefficients[nm], u$sigma2))
  row("SDPDm QML", peer_of(peer, FALSE))
  row("pnam corrected (observed information)", c(fo$coefficients[nm], fo$sigma2))
  if (!is.null(fe)) row("pnam corrected (expected information)", c(fe$coefficients[nm], fe$sigma2))
  row("SDPDm corrected", peer_of(peer, TRUE))
  row("pnam s.e. (observed, at corrected)", sqrt(diag(fo$vcov))[c(nm, "sigma2")])
  if (!is.null(fe)) row("pnam s.e. (expected, at corrected)", sqrt(diag(fe$vcov))[c(nm, "sigma2")])
  row("SDPDm s.e. (at corrected)", c(peer$rho.se1, peer$std1, NA))
  b <- stats::setNames(c(peer$coefficients), c("tau", "eta", "logp", "logy"))
  ll_peer <- fo$engine$loglik(peer$rho[[1]], unname(b[names(u$beta)]), peer$sige[[1]])
  cat(sprintf(paste0("\nexact log-likelihood of the direct approach: pnam's QML %.4f, at SDPDm's QML %.4f ",
                     "(SDPDm reports %.4f with its tabulated log-determinant)\n"),
              fo$loglik, ll_peer, peer$likl))
}
