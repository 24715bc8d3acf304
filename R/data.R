#' Simulated regional panel with two networks
#'
#' A balanced panel of 48 regions on a 6 x 8 grid observed over six years
#' (288 rows), simulated from a random-effects network autoregressive model
#' with network-autocorrelated errors, together with its two networks.
#'
#' `regions` is the long data set; `region_networks` a named list of two
#' row-normalised `48 x 48` matrices, rows and columns named by region:
#' \describe{
#'   \item{`contig`}{rook contiguity: regions sharing a border on the grid.}
#'   \item{`trade`}{each region's exports to three non-adjacent partners,
#'     weighted by volume; directed (not symmetric).}
#' }
#' The data were drawn (by `data-raw/make-data.R`, with [pnam_simulate()]) as
#' `y = 0.3 contig y + 0.25 trade y + 2 + 1.5 x1 - 0.8 x2 + mu + u`, with unit
#' effects `mu` of variance `0.6 * sigma2`, errors `u = 0.35 contig u + eps`
#' and `sigma2 = 0.5`; values are rounded to four decimals.
#'
#' @format `regions`: a data.frame with 288 rows and 5 columns:
#' \describe{
#'   \item{`region`}{factor, the region (`R01` to `R48`).}
#'   \item{`year`}{integer, 2015 to 2020.}
#'   \item{`y`}{the response.}
#'   \item{`x1`, `x2`}{regressors, independent of the unit effects.}
#' }
#' `region_networks`: a list of two numeric `48 x 48` matrices, `contig`
#' and `trade`.
#' @source Simulated; see `data-raw/make-data.R` in the package sources.
#' @examples
#' str(regions)
#' sapply(region_networks, dim)
#' fit <- pnam(y ~ x1 + x2, data = regions, W = region_networks,
#'             effects = "random", M = region_networks$contig)
#' summary(fit)
"regions"

#' @rdname regions
"region_networks"
