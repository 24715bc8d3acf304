#' sorvane: panel network autoregressive models
#'
#' Maximum-likelihood fitting of panel network autoregressive models
#' \deqn{S y = X\beta + u, \quad S = I - \rho_1 W_1 - \dots - \rho_K W_K,}{S y = X beta + u, S = I - rho_1 W_1 - ... - rho_K W_K,}
#' for N units observed over T periods, with fixed or random unit effects and
#' with or without network-autocorrelated errors.  The Gaussian
#' log-likelihoods and their profile objectives are computed in C++; see
#' [pnam()] for the fitting interface and [netfilter()] for the native
#' building blocks.
#'
#' Panels are stacked period-major: a vector of length `n = N*T` holds `T`
#' consecutive blocks of `N` values, one block per period.
#'
#' @keywords internal
#' @useDynLib sorvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
