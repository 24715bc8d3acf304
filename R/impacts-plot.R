# The plot of impact measures: one panel per regressor, the direct, indirect
# and total impacts as points with the quantile intervals of the simulation.
# The drawing works on a long table with a 'horizon' column, so impacts
# that come at several horizons (short and long run) share a panel, one
# row of points per impact and horizon; a static fit has one horizon.

#' Plot impact measures with their intervals
#'
#' Draws, for each regressor, its direct, indirect and total impacts as
#' points with the quantile intervals of the simulated draws of
#' [impacts()] (the intervals of [summary.pnam_impacts()]), one panel per
#' regressor, each on its own scale, with a dashed line at zero.
#'
#' The intervals come from the draws, so the impacts must have been
#' computed with `R` draws: `plot()` of impacts computed without them is
#' refused (call `impacts(fit, R = 1000)`; the point estimates alone are
#' printed by `print()`).
#'
#' @param x a `"pnam_impacts"` object from [impacts()] with `R` draws.
#' @param level the coverage of the intervals.
#' @param which names or positions of the regressors to draw (default all).
#' @param main an overall title above the panels; `NULL` for none.
#' @param long for a dynamic fit (`pnam(..., dynamic = TRUE)`), its
#'   long-run impacts, `impacts(fit, horizon = "long", R = )`, drawn in the
#'   same panels as the short-run impacts `x`, told apart by colour and
#'   symbol with a legend; `NULL` (the default) draws the long run that `x`
#'   holds when it has both horizons (`impacts(fit, R = )` of a dynamic fit),
#'   else `x` alone.
#' @param ... graphical parameters passed to [plot.default()] for each
#'   panel (such as `xlab`, `xlim` or `cex.main`).
#' @return Invisibly, the data.frame drawn: one row per regressor and
#'   impact with `term` (the regressor), `effect` (`"direct"`, `"indirect"`
#'   or `"total"`), `estimate`, `conf.low` and `conf.high`, and with `long`
#'   a column `horizon` (`"short run"`, `"long run"`).
#' @seealso [impacts()], [summary.pnam_impacts()]
#' @export
#' @examples
#' fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig)
#' set.seed(1)
#' im <- impacts(fit, R = 200)
#' plot(im)
#' plot(im, level = 0.9, which = "x1")
plot.pnam_impacts <- function(x, level = 0.95, which = NULL,
                              main = default_impacts_title(x, level), long = NULL, ...) {
  drawn <- function(im) {
    if (is.null(im$sres))
      stop("these impacts have no simulated draws to give intervals: ",
           "compute them with impacts(fit, R = <number of draws>) before plotting",
           call. = FALSE)
    tab <- tidy.pnam_impacts(im, conf.int = TRUE, conf.level = level)
    tab[, c("term", "effect", "estimate", "conf.low", "conf.high")]
  }
  if (is.null(long)) long <- x[["long"]]          # both horizons of impacts(fit)
  x[["long"]] <- NULL
  tab <- drawn(x)
  if (!is.null(long)) {
    if (!inherits(long, "pnam_impacts") || !identical(long$horizon, "long") ||
        identical(x$horizon, "long"))
      stop("'long' must be the long-run impacts of the dynamic fit, ",
           "impacts(fit, horizon = \"long\", R = ), and 'x' its short-run impacts",
           call. = FALSE)
    lt <- drawn(long)
    if (!setequal(lt$term, tab$term))
      stop("'x' and 'long' must be impacts of the same regressors", call. = FALSE)
    tab <- rbind(cbind(tab, horizon = "short run"), cbind(lt, horizon = "long run"))
  }
  regs <- unique(tab$term)
  if (!is.null(which)) {
    idx <- if (is.character(which)) match(which, regs)
           else if (is.numeric(which) && isTRUE(all(which == round(which)))) which
           else stop("'which' must give regressor names or positions", call. = FALSE)
    if (!length(idx) || anyNA(idx) || any(idx < 1 | idx > length(regs)))
      stop(sprintf("'which' must name regressors among %s", paste(regs, collapse = ", ")),
           call. = FALSE)
    regs <- regs[unique(idx)]
    tab <- tab[tab$term %in% regs, , drop = FALSE]
  }
  rownames(tab) <- NULL
  plot_impact_panels(if (is.null(long)) cbind(tab, horizon = "") else tab, regs, main, ...)
  invisible(tab)
}

default_impacts_title <- function(x, level) {
  sprintf("Impacts with %s%% intervals from %d draws",
          format(100 * level, trim = TRUE), if (is.null(x$R)) 0L else x$R)
}

# Draws the panels of a long table (term, effect, horizon, estimate,
# conf.low, conf.high): one panel per term, one row of the panel per impact
# and horizon, the horizons told apart by colour and symbol with a legend.
plot_impact_panels <- function(tab, regs, main, ...) {
  effects <- c("direct", "indirect", "total")
  horizons <- unique(tab$horizon)
  H <- length(horizons)
  cols <- c("black", "steelblue4", "firebrick", "darkgreen")[(seq_len(H) - 1L) %% 4L + 1L]
  pchs <- c(19, 17, 15, 18)[(seq_len(H) - 1L) %% 4L + 1L]
  nc <- ceiling(sqrt(length(regs)))
  nr <- ceiling(length(regs) / nc)
  op <- graphics::par(mfrow = c(nr, nc), mar = c(4, 6, 2.2, 1),
                      oma = c(if (H > 1L) 2 else 0, 0, if (is.null(main)) 0 else 2, 0))
  on.exit(graphics::par(op))
  dots <- list(...)
  # rows from the top: direct, indirect, total; horizons close together
  pos <- function(e, h) 3 * (length(effects) - e) + 1 + (H - h) / H * 0.6 - 0.3 * (H > 1L)
  for (r in regs) {
    d <- tab[tab$term == r, , drop = FALSE]
    e <- match(d$effect, effects)
    h <- match(d$horizon, horizons)
    y <- pos(e, h)
    xr <- range(0, d$conf.low, d$conf.high, d$estimate, finite = TRUE)
    args <- list(xlim = xr, xlab = "impact", main = r)
    args <- c(args[setdiff(names(args), names(dots))], dots)
    do.call(graphics::plot, c(list(d$estimate, y, ylim = c(0.5, 3 * length(effects) - 0.5),
                                   yaxt = "n", ylab = "", type = "n"), args))
    graphics::abline(v = 0, lty = 2, col = "grey50")
    graphics::segments(d$conf.low, y, d$conf.high, y, lwd = 2, col = cols[h])
    graphics::points(d$estimate, y, pch = pchs[h], col = cols[h])
    graphics::axis(2, at = pos(seq_along(effects), (H + 1) / 2), las = 1,
                   labels = c("Direct", "Indirect", "Total"))
  }
  if (!is.null(main))
    graphics::mtext(main, side = 3, outer = TRUE, line = 0.5, font = 2)
  if (H > 1L) {
    graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
    graphics::plot.new()
    graphics::legend("bottom", legend = horizons, col = cols, pch = pchs, lwd = 2,
                     horiz = TRUE, bty = "n")
  }
}
