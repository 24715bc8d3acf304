# The structured evaluation engine: the four profile likelihoods for networks
# that are the same in every period.
#
# With W_k = kron(I_T, w_k) and M = kron(I_T, m) for N x N matrices w_k and m,
# every n x n object of the stacked panel (n = N*T) is a Kronecker product
# with I_T or with a T x T period matrix, and every determinant and solve
# reduces to one of size N:
#
#   S = kron(I_T, S_N),        S_N = I_N - sum_k rho_k w_k,   ln|S| = T ln|S_N|
#   I - lambda M = kron(I_T, A_N),   A_N = I_N - lambda m
#   Omega^-1 = kron(Q, I_N) + kron(P, I_N) / (1 + T phi)           (random)
#   Omega^-1 = kron(Q, A_N'A_N) + kron(P, G),                       (random + M)
#     G = (T phi I_N + C)^-1,  C = (A_N'A_N)^-1,
#
# with P = J_T / T the projection on the unit means and Q = I_T - P.  A vector
# of the panel is handled as the N x T matrix V of its periods; S v is
# vec(S_N V), and the weighted cross-products split into a within part (VQ)
# and a mean part (the unit means m_V = V 1_T / T):
#
#   u' Omega^-1 v = <A U Q, A V Q> + T (A m_U)' H^-1 (A m_V),
#   H = I_N + T phi A_N A_N',
#
# which follows from G = A'A (I + T phi A'A)^-1 and
# A (I + T phi A'A)^-1 = (I + T phi AA')^-1 A.  In the same way
# |Omega| = |T phi I + C| |C|^(T-1) = |H| / |A_N|^(2T), by Sylvester's
# determinant identity.  H is sparse whenever m is, so no variant needs a dense
# N x N matrix when the networks are sparse.
#
# For random effects with an error network the block engine's Woodbury
# form, H = I_N + phi Z'A'AZ = I_N + T phi A_N'A_N, has the determinant of
# the H above (Sylvester's identity again).  So the structured engine is the
# block engine's static case (R/engine-block.R): a network that is the same
# in every period of a balanced panel is one block shared by all periods,
# whose log-determinant is evaluated once per evaluation and weighted by T,
# and whose products take all periods in one reshaped N x Tq product.  This
# file checks that the frame is of that kind, chooses one storage for the
# N x N matrices and labels the log-determinants as those of S_N, A_N and
# H; the evaluation is the block engine's.

#' Can the structured engine fit this panel?
#'
#' The structured engine of [pnam()] evaluates the likelihoods through the
#' Kronecker structure of networks that are the same in every period.  It
#' applies when the panel is balanced and every lag network, and the error
#' network if there is one, is given as an `N x N` matrix (acting as
#' `kron(I_T, w)` on the stacked panel).
#'
#' @param frame a model frame: a list with the stacked response `y`
#'   (length `N*T`, period-major), the regressor matrix `X`, the counts `N`
#'   and `T`, the named list `W` of lag networks, the error network `M` (or
#'   `NULL`) and `effects` (`"fixed"`, `"random"`, `"twoways"`, `"time"`
#'   or `"pooled"`), as built by [pnam_frame()].  `W` may be an empty list
#'   when `M` is given (network errors only).  The optional elements
#'   `n_obs`, `ld_scale` and `recentre` of [pnam_frame()] select the Lee-Yu
#'   likelihood; without them the likelihood counts `N*T` observations.
#' @return `structured_applies()`: `TRUE` or `FALSE`.
#' @seealso [engine_structured()]
#' @export
#' @examples
#' N <- 5; T <- 3
#' w <- matrix(0, N, N); w[cbind(1:N, c(2:N, 1))] <- 1   # a directed ring
#' frame <- list(y = rnorm(N * T), X = cbind(x = rnorm(N * T)), N = N, T = T,
#'               W = list(rho = w), M = NULL, effects = "fixed")
#' structured_applies(frame)                           # TRUE
#' frame$W$rho <- kronecker(diag(T), w)                # the stacked n x n form
#' structured_applies(frame)                           # FALSE
structured_applies <- function(frame) {
  ok <- tryCatch({
    N <- .st_count(frame$N)
    T <- .st_count(frame$T)
    nets <- c(frame$W, if (!is.null(frame$M)) list(frame$M))
    is.list(frame$W) &&
      is.numeric(frame$y) && length(frame$y) == N * T &&
      all(vapply(nets, net_is_square, logical(1), size = N))
  }, error = function(e) FALSE)
  isTRUE(ok)
}

#' The structured likelihood engine
#'
#' Builds the evaluation engine that [pnam()] uses for panels whose networks
#' are the same in every period (see [structured_applies()]).  It evaluates
#' the same profile objectives as the native routines [pnam_ll_fixed_find()],
#' [pnam_ll_random_find()], [pnam_ll_fixed_error_find()] and
#' [pnam_ll_random_error_find()] on the stacked panel with every network
#' expanded to `kron(I_T, w)`, but never forms an `N*T x N*T` matrix: all
#' determinants and solves are of size `N`, products are taken period by
#' period, and the random-effects structures are applied through unit means.
#'
#' Sparse networks (Matrix-package classes) stay sparse.  The
#' log-determinant of the filter `S_N = I_N - sum_k rho_k w_k` comes from a
#' sparse LU factorisation when its factors stay sparse (networks with
#' spatially coherent links, such as nearest neighbours); when they would
#' fill in, from the supernodal Cholesky factor of `S_N' S_N`, which is
#' several times faster there (the LU takes over again for nearly singular
#' filters); symmetric networks are factorised by Cholesky directly.  With
#' random effects and network errors, the covariance enters through
#' `I_N + T phi A_N A_N'` (`A_N = I_N - lambda m`), also sparse and
#' factorised by Cholesky.  Every Cholesky factorisation reuses one symbolic
#' analysis across evaluations, and log-determinants are remembered per
#' parameter value.  Dense networks use base R's LAPACK.
#'
#' The cost of an evaluation is `O(n (p + K))` plus the factorisations of
#' size `N`; memory grows linearly in `n` for sparse networks.
#'
#' @inheritParams structured_applies
#' @param storage `"sparse"` or `"dense"` arithmetic for the `N x N`
#'   matrices; `"auto"` (the default) takes sparse arithmetic when the
#'   networks together fill at most a tenth of an `N x N` matrix, whatever
#'   class they come in.
#' @param logdet `"auto"`, `"exact"` or `"approximate"` log-determinants,
#'   as in [pnam()] (section Log-determinants); `"approximate"` implies
#'   sparse storage.
#' @param logdet_control a list of `probes`, `steps` and `seed` of the
#'   approximate route (`NULL` elements take the defaults).
#' @return A list with elements
#'   \describe{
#'   \item{`name`}{`"structured"`;}
#'   \item{`storage`}{`"sparse"` or `"dense"`;}
#'   \item{`factorisation`}{how the filter's log-determinant is computed:
#'     `"dense LU"`, `"sparse LU"`, `"sparse Cholesky"` (symmetric networks)
#'     or `"sparse Cholesky of the Gram matrix"` (see Details), or the
#'     stochastic Lanczos quadrature of the approximate route;}
#'   \item{`logdet_route`}{a sentence naming the log-determinant route;}
#'   \item{`logdet_accuracy(theta)`}{the Monte-Carlo standard error
#'     (`se`) and the truncation bound (`truncation`) of the error that
#'     approximate log-determinants put into the log-likelihood at `theta`,
#'     and `estimated` (1 when the spectrum interval behind the bound was
#'     estimated); zeros on the exact route;}
#'   \item{`params`}{names of the nonlinear parameters: the network
#'     coefficients, then `"phi"` (random effects), then `"lambda"` (error
#'     network);}
#'   \item{`objective(theta)`}{minus the profile log-likelihood at the
#'     parameters `theta` (in the order of `params`); `Inf` at a singular
#'     filter or covariance, `NaN` where the likelihood is undefined;}
#'   \item{`gls(theta)`}{the profiled coefficients: a list with `beta`,
#'     `sigma2` (the maximum-likelihood variance), `residuals` (`S y - X beta`)
#'     and `fitted` (`y - residuals`), stacked period-major;}
#'   \item{`loglik(theta, beta, sigma2)`}{the Gaussian log-likelihood at all
#'     parameters;}
#'   \item{`gradient(theta, accurate = FALSE)`}{the gradient of `objective`
#'     (analytic in the residuals, with the derivatives of the exact
#'     log-determinants from forward differences of their factorisations,
#'     relative error about `1e-7`; central ones with `accurate = TRUE`,
#'     about `1e-10`), which [pnam()] hands to its optimiser; `NULL` on the
#'     approximate route.}
#'   }
#' @seealso [structured_applies()], [pnam()]
#' @export
#' @examples
#' set.seed(1)
#' N <- 8; T <- 3; n <- N * T
#' w <- matrix(runif(N * N), N); diag(w) <- 0; w <- w / rowSums(w)
#' frame <- list(y = rnorm(n), X = cbind(x = rnorm(n)), N = N, T = T,
#'               W = list(rho = w), M = NULL, effects = "random")
#' eng <- engine_structured(frame)
#' eng$params                                   # "rho" "phi"
#' eng$objective(c(0.3, 0.5))
#' # the same value as the native routine on the stacked panel
#' pnam_ll_random_find(frame$y, frame$X, list(kronecker(diag(T), w)),
#'                     N, T, 0.3, 0.5)
#' fit <- eng$gls(c(0.3, 0.5))
#' eng$loglik(c(0.3, 0.5), fit$beta, fit$sigma2)  # minus the objective
engine_structured <- function(frame, storage = c("auto", "sparse", "dense"),
                              logdet = c("auto", "exact", "approximate"),
                              logdet_control = list()) {
  storage <- match.arg(storage)
  logdet <- match.arg(logdet)
  if (logdet == "approximate" && storage == "dense")
    stop("approximate log-determinants work on sparse networks: use storage = \"sparse\" or \"auto\"",
         call. = FALSE)
  if (!is.list(frame)) stop("'frame' must be a model frame (a list)", call. = FALSE)
  engine_effects(frame)
  N <- .st_count(frame$N, "N")
  T <- .st_count(frame$T, "T")
  if (!layout_of(frame)$balanced)
    stop(paste0("the structured engine needs a balanced panel (every unit in every ",
                "period); fit this unbalanced panel with engine_block()"), call. = FALSE)
  inp <- engine_input(frame, N * T, sprintf("N*T = %.0f", N * T))
  nets <- c(inp$W, if (inp$has_M) list(inp$M))
  what <- c(sprintf("network '%s'", inp$rho_names), if (inp$has_M) "error network 'M'")
  for (k in seq_along(nets)) {
    if (!net_is_square(nets[[k]], N))
      stop(sprintf("%s must be an N x N matrix (N = %.0f) for the structured engine",
                   what[k], N), call. = FALSE)
    nets[[k]] <- .st_as_sparse(nets[[k]])
    if (!all(is.finite(nets[[k]]@x)))
      stop(sprintf("%s holds non-finite values", what[k]), call. = FALSE)
  }
  inp$W[] <- nets[seq_len(inp$K)]
  if (inp$has_M) inp$M <- nets[[inp$K + 1L]]
  # one storage for the N x N matrices: sparse where the networks together
  # fill at most a tenth of them
  if (storage == "auto")
    storage <- if (logdet == "approximate" || .st_density(nets, N) <= 0.1) "sparse" else "dense"
  block_result(block_build(frame, storage, logdet, logdet_control, inp), "structured")
}
