# pnam(): the fitting pipeline
#   formula + data -> pnam_frame() -> engine -> pnam_optimize() -> results
# Each stage is a function of its own; the optimiser, the standard errors
# and the methods only use the engine's closures.

#' Fit a panel network autoregressive model
#'
#' Fits by maximum likelihood the model
#' \deqn{y = \sum_k \rho_k W_k y + X\beta + \sum_k W_k X \theta_k + u}{y = sum_k rho_k W_k y + X beta + sum_k W_k X theta_k + u}
#' for `N` units observed over `T` periods, with unit, period or two-way
#' fixed effects (removed by demeaning), random unit effects (variance ratio
#' `phi` to the idiosyncratic variance) or no effects (pooled), optionally
#' network-autocorrelated errors `u = lambda M u + eps`, and optionally the
#' Durbin terms `W_k X` (network lags of the regressors).  Without lag
#' networks (`W = NULL`) and with `M` it fits the network-error model, with
#' `durbin = TRUE` the spatial Durbin error model (the Durbin terms lag with
#' `M`), and with `durbin = TRUE, durbin_W = w` and no `M` the SLX model,
#' which has no network coefficient (least squares with the effects
#' concentrated out; see [pnam_frame()], Durbin terms).  Beside `W`,
#' `durbin_W` lags the regressors with networks other than `W`.
#'
#' @section Effects and transformations:
#' With `lee_yu = FALSE` (the direct approach) the fixed effects are
#' concentrated out of the likelihood exactly: it is the likelihood of the
#' model with one dummy per unit (per period, or both) at their
#' maximum-likelihood values.  Its residual is `Q(S y - X beta)`, `Q` the
#' demeaning of the response and the regressors (see [pnam_frame()]): the
#' network lags of the response are demeaned after lagging, `Q(W_t y_t)`,
#' and so are the Durbin terms, `Q(W_t x_t)`.  The log-likelihood counts all
#' `N*T` observations and `T ln|S_N|` (the observed rows and
#' `sum_t ln|S_t|` for networks per period and unbalanced panels).  With an
#' error network `M` the effects are removed by their GLS projection under
#' the error filter `A_t = I - lambda M_t` (for unit effects
#' `c = (sum_t A_t'A_t)^-1 sum_t A_t'A_t r_t`, `r_t = S_t y_t - X_t beta`;
#' for period effects the projection on `A_t 1` in each period).
#'
#' For a network that is the same in every period of a balanced panel,
#' unit effects give what splm's `spml(..., model = "within",
#' effect = "individual")` computes; splm lags the demeaned response,
#' `W(Q y)`, which under period and two-way effects differs from the
#' demeaned lag unless the column sums of each network equal its row sums
#' (see the README, Differences from peers).  `effects = "pooled"` is
#' splm's `model = "pooling"`.
#'
#' With `lee_yu = TRUE` the likelihood is that of the panel transformed by
#' orthonormal complements of the means (Lee and Yu, 2010), which counts
#' \itemize{
#'   \item unit effects: `N(T - 1)` observations and `(T - 1) ln|S_N|` (the
#'     same estimates as the direct approach, `sigma2` times `T / (T - 1)`);
#'   \item period effects: `(N - 1)T` observations and
#'     `T (ln|S_N| - ln(1 - sum_k rho_k))`;
#'   \item two-way effects: `(N - 1)(T - 1)` observations and
#'     `(T - 1)(ln|S_N| - ln(1 - sum_k rho_k))`,
#' }
#' and the error network's log-determinant likewise with `lambda`.  It
#' needs a balanced panel and `N x N` networks that are the same in every
#' period, row-normalised for period and two-way effects; other inputs are
#' refused.  `sigma2` is then the innovation variance.
#'
#' Log-likelihoods are comparable only between fits of the same data with
#' the same effects and transformation: each fit records them in
#' `fit$likelihood` (`effects`, `lee_yu`, `n_obs`), and [logLik()] reports
#' `n_obs` as its number of observations.
#'
#' Random-effects fits report the unit-effect variance
#' `sigma2_mu = phi * sigma2` (`fit$sigma2_mu`: estimate and delta-method
#' standard error); [effects.pnam()] returns the estimated effects of a
#' fixed-effects fit.
#'
#' @section Estimation:
#' The network coefficients, `phi` and `lambda` maximise the profile
#' log-likelihood, in which `beta` and `sigma2` are replaced by their GLS
#' estimates.  With a single such parameter [optimize()] searches its
#' interval (when a side of it is a search box, see below, within the
#' bracket of the best of 40 grid points, as the profile may have a second
#' mode far from 0); otherwise [nlminb()] (a bounded quasi-Newton method) starts from
#' zero network coefficients, a rough `phi` from pooled OLS residuals and
#' `lambda = 0`.  The search stays inside the region where the network filter
#' `S = I - sum_k rho_k W_k` (and `I - lambda M`) is invertible:
#' \itemize{
#'   \item one network: `rho` in `(1/e_min, 1/e_max)`, the extreme real
#'     eigenvalues of `W` (of the `N x N` matrix for a time-invariant
#'     network; per-period networks: the intersection of the periods'
#'     intervals).  Networks of at most 2000 rows get all their eigenvalues
#'     from LAPACK (of the symmetric form when `W` is symmetric or
#'     `D^1/2 W D^-1/2` is).  Larger ones get estimates: Lanczos iterations
#'     on that symmetric form, else Arnoldi iterations for the rightmost
#'     eigenvalues of `W` and `-W` (a complex eigenvalue's real part may set
#'     the bound, which only narrows the interval); a non-negative network
#'     whose rows all sum to `s` has the largest eigenvalue `s` exactly, and
#'     an estimate that reaches the row- or column-sum bound of the spectral
#'     radius is replaced by that bound.  An estimated interval is checked at
#'     the estimate, where it matters (beyond the row-sum bound): by a sparse
#'     Cholesky factorisation of the symmetric form of `I - rho W` (positive
#'     definite exactly inside the region), else by the sign of `det(I - rho
#'     W)` from a sparse LU; an estimate that fails the check moves the bound
#'     to the last point that passes it, and the search runs again.  A side
#'     without a real eigenvalue (a network with links only upstream has none
#'     at all) leaves the region unbounded there: it is searched up to 10
#'     over the spectral radius (over the largest row sum when that is 0), an
#'     estimate on that face of the search box is reported with a warning,
#'     and a `start` beyond it widens the box to twice the start;
#'   \item several networks: every `rho` for which the filter stays
#'     invertible along the line from 0, i.e. no real eigenvalue of
#'     `sum_k rho_k W_k` lies at or above 1 (so a positive and a negative
#'     network effect may together exceed the row sums).  It is checked at
#'     each point the optimiser visits: accepted at once when the largest
#'     absolute row sum of `sum_k rho_k W_k` is below 1; for non-negative
#'     networks and coefficients from bounds of its Perron root; otherwise
#'     from the eigenvalues of the combined network when it has at most 2000
#'     rows (exact), and beyond that from its rightmost eigenvalue estimated by
#'     Arnoldi iterations on sparse products (no eigenvalue with real part
#'     at or above 1, a sufficient condition).  The search runs in the box
#'     of twice each network's one-network search interval;
#'   \item `phi >= 0`; `lambda` in the one-network interval of `M`.
#' }
#' The summary's `Region:` line states the rule that ran.
#'
#' The structured and block engines hand [nlminb()] the gradient and the
#' Hessian of the profile objective: the gradient analytic
#' in the residuals (by the envelope theorem, at the profiled `beta` and
#' `sigma2`), with the derivatives of the log-determinants from central
#' differences of their factorisations (or of their stochastic estimates on
#' the approximate route); the Hessian from second differences of the same
#' log-determinant values and differences of the analytic part.  `nlminb()`
#' then takes Newton steps in its trust region; for random effects from the
#' better of two starts (zero network coefficients, or instrumental-variables
#' estimates), and from both when the instrumental-variables start or the
#' optimum it leads to lies far out in the interval of a network coefficient
#' (beyond half of the way to a bound), keeping the better optimum.
#' `options(sorvane.hessian = FALSE)` asks for quasi-Newton steps instead
#' (on the gradient for random effects, on differences of the objective
#' otherwise, unless `options(sorvane.gradient = TRUE)`), and
#' `options(sorvane.gradient = FALSE)` for differences of the objective
#' everywhere.  The dense engine differences the objective.  A single
#' nonlinear parameter is found by golden-section search.
#'
#' From the optimiser's best point a final local step polishes the optimum:
#' Newton steps on the profile objective with a finite-difference Hessian
#' of the nonlinear parameters (the engine's Hessian, or differences of its
#' gradient, where it has them), accepted only when they lower the objective.  An optimiser that stops without convergence, or an estimate
#' on the edge of the region (or of the search box), gives a warning and is
#' recorded in the result (`fit$optim$converged`).  When [nlminb()] reports
#' "singular" or "false convergence", the Newton decrement at the polished
#' point decides: a stationary point with a positive definite Hessian (as
#' when the search starts at its own optimum) is a converged fit.
#'
#' A response that the model fits exactly (a residual variance of
#' zero up to rounding) is refused as a perfect fit: its likelihood has no
#' maximum.
#'
#' Nothing depends on the units of the data: the engines work on the
#' transformed regressors and response divided by their root mean squares,
#' and the estimates, the log-likelihood (shifted by `n_obs ln c` for a
#' response multiplied by `c`) and the standard errors are mapped back.
#' Whether regressors are collinear or absorbed by the effects, and whether
#' the response varies, is judged in each column's own units.
#'
#' @section Standard errors:
#' `vcov` chooses the covariance matrix of the estimates (all of them,
#' network coefficients, `phi`, `lambda`, `beta` and `sigma2`); the other
#' kinds remain available afterwards through `vcov(fit, vcov = )`,
#' `summary(fit, vcov = )`, `tidy(fit, vcov = )` and `confint(fit, vcov = )`.
#' \describe{
#'   \item{`"observed"`}{(the default) the inverse of minus the Hessian of
#'     the full log-likelihood.  The structured and block engines form it
#'     from their derivatives: analytic in `beta` and `sigma2`, central
#'     differences of the analytic gradient of the residual part and of the
#'     log-determinant functions in the nonlinear parameters (a few
#'     factorisations per parameter).  The dense engine, and any engine
#'     under `options(sorvane.hessian = FALSE)`, differentiates the
#'     log-likelihood numerically with Richardson-extrapolated differences
#'     (numDeriv).  The two agree to about 1e-7 relative in the standard
#'     errors inside the region; near its edge the engine's steps shrink with
#'     the distance to it (to 1/300 of it), and it stays accurate where the
#'     numerical one loses digits.  A Hessian that is not negative definite is
#'     reported with a warning.  Definiteness is judged on the Hessian
#'     scaled to unit diagonal, so that parameters of very different sizes
#'     (a `sigma2` of 0.001, say) do not raise a false alarm.}
#'   \item{`"expected"`}{the inverse of the analytic expected (Fisher)
#'     information under normality (Lee 2004 for the lag model, with its
#'     panel, random-effects and error-network forms): the traces of
#'     `G_k = W_k S^-1` and their products, exact from dense inverses of the
#'     `N x N` filters (per period for networks that change over time; of
#'     the stacked panel for `n x n` networks and for random effects on such
#'     panels).  Beyond 3000 rows per block (option
#'     `sorvane.vcov_dense_max`) the networks stay sparse: products with
#'     `G_k` come from sparse LU solves and the traces from Hutchinson's
#'     estimator with 200 Rademacher probes (option `sorvane.vcov_probes`,
#'     drawn from a fixed seed), for models without random effects and
#'     without the Lee-Yu recentring of period effects; larger blocks of
#'     those are refused (use `"observed"`).  In the direct approach the
#'     information counts `n = NT` observations of the demeaned panel: these
#'     are the standard errors of splm's `spml(model = "within")` (which
#'     reports the covariance of the coefficients block-diagonally, with the
#'     same standard errors).  With the fixed effects concentrated out
#'     exactly, the analytic form covers unit effects with networks that are
#'     the same in every period of a balanced panel; period and two-way
#'     effects of the direct approach, networks that change over time and
#'     fixed effects on unbalanced panels are refused (use `"observed"`, or
#'     `lee_yu = TRUE`).  splm's random-effects fits take the variance
#'     parameters from a numerical Hessian and `beta` from the GLS
#'     covariance alone, so they differ from both kinds here.}
#'   \item{`"robust"`}{the quasi-maximum-likelihood sandwich of Lee (2004,
#'     Econometrica 72), valid for independent innovations that are not
#'     normal: `I^-1 (I + Delta) I^-1`, `I` the expected information and
#'     `Delta` the terms in the third and fourth moments of the innovations,
#'     estimated from the residuals.  Available for pooled models, the Lee-Yu
#'     transformations and the direct approach with unit effects and
#'     time-invariant networks (through its Lee-Yu twin, which has the same
#'     `rho` and `beta`: with `T` periods its standard errors are about
#'     `sqrt(T / (T - 1))` times the expected ones, the direct approach's
#'     `sigma2` estimating `(T - 1)/T` of the innovation variance); refused
#'     for random effects, the direct approach with period or two-way
#'     effects and for fixed effects on unbalanced panels, and beyond the
#'     dense limit (it needs the diagonals of `G_k`).}
#' }
#' See the comments at the top of R/vcov.R for the derivations.
#'
#' In the direct approach the log-likelihood counts `n = N*T` observations
#' (the observed rows of an unbalanced panel).  Under fixed effects it is
#' that of the transformed panel, as for a spatial lag model fitted to the
#' demeaned data: the effects are not counted as parameters.  With unit
#' effects `sigma2 = e'e / (N T)` estimates the variance of the
#' demeaned errors, `sigma2 (T - 1) / T` (multiply by `T / (T - 1)` for the
#' innovation variance; the network coefficients and `beta` are unaffected).
#' Fitted values include the estimated effects, so that
#' `fitted(fit) + residuals(fit)` is the response; residuals are
#' `S y - X beta` (for fixed effects, `S y - X beta - D c` with the
#' effects `D c` at their maximum-likelihood values: the demeaned
#' `Q(S y - X beta)` without an error network).
#'
#' @section Dynamic panels:
#' `dynamic = TRUE` adds the previous period's response `y[t-1]` (coefficient
#' `tau`) and, for every lag network, its network lag `W_k y[t-1]`
#' (coefficients named like those of the networks: `eta` for a single
#' network, `eta_<name>` for a named list, `eta1`, `eta2`, ... for an
#' unnamed one); `dynamic = "time"` adds `y[t-1]` only.  Lags follow the
#' period order within each unit; with networks that change over time the
#' network lag of the previous period is `W_{k,t-1} y[t-1]`, the network of
#' period `t-1` (Lee and Yu, 2012), on an unbalanced panel restricted to the
#' units present then.  The estimate is the quasi-maximum-likelihood
#' estimate conditional on each unit's first period (the initial
#' condition), in the direct approach: the lags are regressors of the rows
#' that have a previous period, built from the untransformed panel and
#' demeaned like the Durbin terms, so that the fixed effects of every kind
#' stay exact; it equals the static fit of the rows `t >= 2` with the two
#' columns added by hand, with every engine, log-determinant, Durbin terms
#' and network errors.  Each unit's first period, and a period that follows
#' a gap, has no lag and is dropped (print and summary report how many
#' rows); [nobs()] is the number of rows the likelihood counts, `N(T - 1)`
#' on a balanced panel.  The summary shows the dynamic terms in a group of
#' their own and the stability of the estimate: the spectral radius of
#' `S^-1 (tau I + sum_k eta_k W_k)` (all eigenvalues for networks of at most
#' 2000 rows; the largest over the periods for networks that change over
#' time), with a warning when it is 1 or more (long-run impacts, see
#' [impacts()] with `horizon = "long"`, are then undefined).  `fit$dynamic`
#' records the mode, the terms, the rows dropped, `bias_correction` and the
#' stability.
#'
#' With fixed effects the QML estimate has a bias of order `1/T` (unit
#' effects) and `1/N` (period effects, direct approach).  By default
#' (`bias_correction = NULL`) dynamic fits with unit effects get the
#' correction of Yu, de Jong and Lee (2008, J. Econometrics 146) and those
#' with two-way effects that of Lee and Yu (2010, Econometric Theory 26),
#' derived here for several networks, Durbin terms and (with unit effects)
#' network errors: `theta_c = theta + V s`, `V` the inverse information at
#' the estimate and `s` minus the expected score, from the traces of
#' `((1 - tau) I - sum_k (rho_k + eta_k) W_k)^-1` (see the comments at the
#' top of R/dynamic-bias.R).  The traces are exact up to
#' `sorvane.vcov_dense_max` units (3000) and beyond estimated with
#' `sorvane.vcov_probes` Rademacher probes (200), with the Monte Carlo
#' standard error of the correction reported.  The standard errors are
#' computed at the corrected estimate (the correction needs the information
#' matrix, computed even with `se = FALSE`), after which `sigma2` estimates
#' the innovation variance; the residuals and fitted values are those of
#' the corrected estimate, and `logLik()` stays the maximised
#' log-likelihood.  The uncorrected estimate is kept in `fit$uncorrected`
#' (coefficients, `sigma2`, `vcov`, residuals), `fit$dynamic$bias` records
#' the correction (or why none was made) and print and summary say which
#' estimate they show.  Period effects alone get the `1/N` correction only
#' when asked (`TRUE`).  No correction is made (and `TRUE` is refused) for
#' pooled fits (no incidental parameters), networks that change over time or
#' unbalanced panels, and network errors with period or two-way effects (not
#' derived); a QML estimate that is not stable is not corrected (with a
#' warning when the correction was asked for), and a corrected estimate
#' that is not stable is reported with a warning.
#'
#' Refused: random effects (the random unit effect is part of the first
#' response and so correlated with `y[t-1]`; a consistent estimator needs a
#' model of the initial condition, not offered) and the Lee-Yu
#' transformation.  [predict()] gives the in-panel predictions of the rows
#' used and, with `newdata` holding the regressors of later periods,
#' forecasts from the last observed period; [simulate()] and
#' [pnam_bootstrap()] draw dynamic panels period by period from the observed
#' initial condition; [impacts()] gives short- and long-run impacts.
#'
#' @section Engines:
#' `engine = "dense"` evaluates the likelihood with `n x n` matrices
#' ([engine_dense()]); `"structured"` ([engine_structured()]) uses the
#' Kronecker structure of time-invariant `N x N` networks and is meant for
#' large `N`; `"block"`
#' ([engine_block()]) handles networks that change over time but link units
#' within periods only, one factorisation per period, and unbalanced panels;
#' `"auto"` takes the structured engine when every network is `N x N`, else
#' the block engine when every network stays within periods, else the dense
#' one.  All give the same estimates where they apply (to about 1e-7 after
#' the final polishing step, the objectives to 1e-9).  An unbalanced panel
#' (see [pnam_frame()]) is fitted by the block engine only.
#'
#' @section Log-determinants:
#' The structured engine needs `ln|S_N|` (and `ln|A_N|`, and with random
#' effects and network errors `ln|I + T phi A_N A_N'|`) at every
#' evaluation, the block engine the same per period (`ln|S_t|`, `ln|A_t|`;
#' the route is chosen per period) and `ln|I + phi Z'A'AZ|`.
#' `logdet = "exact"` factorises the `N x N` sparse matrices (sparse LU or
#' Cholesky).  `"approximate"` estimates them by stochastic
#' Lanczos quadrature: a fixed set of Rademacher probe vectors, drawn once
#' per fit from a locally seeded generator (your random number stream is
#' left alone), so that the objective is a smooth, deterministic function of
#' the parameters; networks that are symmetric, or symmetric after a
#' diagonal similarity (row-normalised contiguities and lattices), need one
#' Lanczos run per probe for the whole fit, others use the Gram matrix
#' `S_N' S_N` through products with `S_N` only.  Nothing `n x n` nor dense
#' `N x N` is formed.  `summary()` reports the route and a bound on the
#' error it puts into the log-likelihood at the estimate: the Monte-Carlo
#' standard error over the probes (an estimate) plus a bound on the
#' truncation error of the quadrature: the gap between its Gauss and
#' Gauss-Radau rules, which bracket the exact quadratic forms given a
#' rigorous lower bound of the spectrum; where none is known the summary
#' says the truncation figure is an estimate (see the comments of
#' R/logdet.R).  `"auto"` (the default) is exact unless
#' the fill of the Cholesky factor, predicted before any numeric
#' factorisation (from the symbolic analysis for `N <= 2000`, otherwise from
#' two breadth-first samples of the network), exceeds `1e8` entries or `1e9`
#' predicted flops (options `sorvane.logdet_nnz_max` and
#' `sorvane.logdet_flops_max`): typically geographic networks up to a few
#' hundred thousand units stay exact, random or social graphs of more than
#' a few thousand units go approximate.  Under `"auto"`, networks that fill
#' more than a tenth of an `N x N` matrix are handled as dense matrices,
#' exactly; the dense engine is always exact (`"approximate"` is refused
#' there).
#'
#' @section Progress and tracing:
#' Long fits report their progress through \pkg{progressr}: the set-up of
#' the log-determinants (the choice of the route, the probes' Lanczos runs
#' of the approximate one), each evaluation of the objective by the
#' optimiser with the best log-likelihood so far, and the evaluations of
#' the numerical Hessian for the standard errors ([pnam_bootstrap()]
#' reports its replicates).  Nothing is shown unless progress handlers are
#' enabled: wrap the call in `progressr::with_progress()`, or call
#' `progressr::handlers(global = TRUE)` once per session; the handlers
#' decide how it looks (`progressr::handlers("cli")` shows the messages,
#' with the best log-likelihood, beside the bar).  The number of
#' evaluations of the search is not known in advance: its bar counts them
#' against the optimiser's limit (for [nlminb()] `eval.max` values, each
#' with a finite-difference gradient of one more value per parameter) and
#' completes when the search and the final polishing step end, so that its
#' share and any time estimate a handler derives from it are pessimistic.
#'
#' `control = list(trace = TRUE)` prints the optimiser's path: a header
#' naming the nonlinear parameters and `-logL`, then one line per
#' evaluation of the objective (the profile negative log-likelihood) with
#' its number, the parameters and the value (`Inf` outside the admissible
#' region), including the evaluations of the final polishing step, and a
#' last line `optimum` with the estimate and `-logLik(fit)`.  It works for
#' [nlminb()] and for the [optimize()] search of a single parameter alike.
#'
#' @inheritParams pnam_frame
#' @param W one network or a list of networks (see [pnam_frame()]), or
#'   `NULL` (the default) for a model with an error network `M` only, or
#'   with Durbin terms only (`durbin_W`).
#' @param engine `"auto"`, `"dense"`, `"structured"` or `"block"` (see
#'   Engines).
#' @param logdet `"auto"`, `"exact"` or `"approximate"` log-determinants
#'   (see Log-determinants); `"approximate"` needs the structured or the
#'   block engine.
#' @param dynamic `FALSE` (the default), `TRUE` (`y[t-1]` and its network
#'   lags) or `"time"` (`y[t-1]` only); see Dynamic panels.
#' @param bias_correction for dynamic fits: `NULL` (the default) corrects
#'   the bias of the estimate where the theory gives a correction (unit and
#'   two-way fixed effects), `TRUE` asks for it (refused where it is not
#'   available), `FALSE` keeps the uncorrected QML estimate; see Dynamic
#'   panels.
#' @param start optional start values of the nonlinear parameters, named
#'   (any subset of `rho...`, `phi`, `lambda`) or a full unnamed vector.
#' @param se logical: compute the Hessian and standard errors?  `FALSE`
#'   skips it (the costliest step after the search on large panels).
#' @param vcov the covariance matrix of the estimates: `"observed"`,
#'   `"expected"` or `"robust"` (see Standard errors).
#' @param control a list of tuning values: `tol` (optimiser tolerance,
#'   default `1e-10`), `eval.max`, `iter.max` (limits of [nlminb()], which
#'   searches two or more nonlinear parameters; a single one is searched by
#'   [optimize()] to `tol`, where they do not apply) and
#'   `hessian_r` (Richardson steps of the numerical Hessian, at least 2,
#'   default 2); for
#'   approximate log-determinants `logdet_probes` (default 30, fewer for
#'   `N > 100000`, down to 10), `logdet_steps` (most Lanczos steps, default
#'   50) and `logdet_seed` (seed of the probes); `trace = TRUE` prints the
#'   optimiser's path (see Progress and tracing).
#' @return An object of class `"pnam"`; see [summary.pnam()] and the other
#'   methods: [coef()], [vcov()], [logLik()] (and so [AIC()], [BIC()]),
#'   [nobs()], [fitted()], [residuals()], [plot()].  Its elements include
#'   `coefficients` (network coefficients, `phi`, `lambda`, `beta`),
#'   `sigma2`, `sigma2_mu` (random effects), `vcov` (of all estimates
#'   including `sigma2`), `vcov_type` (its kind), `loglik`, `likelihood` (what the log-likelihood
#'   counts), `durbin` (the Durbin terms, see [pnam_frame()]),
#'   `optim` (method, convergence, message, number of objective
#'   evaluations and of analytic gradients, `gradients`), `bounds`, `engine` (the engine's closures), `N`, `T`,
#'   `frame` (the model frame, see [pnam_frame()]) and `args` (the
#'   arguments other than the formula, as given, used by [update()]).
#'   [sigma()], [model.matrix()], [model.frame()], [formula()], [terms()]
#'   and [update()] work as for [lm()]; see [sigma.pnam()].
#' @seealso [pnam_frame()], [pnam_network()] for networks per period,
#'   [engine_dense()], [engine_structured()], [engine_block()],
#'   [pnam_simulate()], [regions] for an example data set.
#' @export
#' @examples
#' # a small simulated panel: 20 units on a ring, 4 periods
#' set.seed(3)
#' N <- 20
#' w <- matrix(0, N, N)
#' w[cbind(1:N, c(2:N, 1))] <- 0.5
#' w[cbind(1:N, c(N, 1:(N - 1)))] <- 0.5
#' d <- pnam_simulate(N, T = 4, W = w, rho = 0.5, beta = c(1, -1))
#' fit <- pnam(y ~ x1 + x2, data = d, W = w)
#' summary(fit)
#' AIC(fit)
#'
#' # random effects on the shipped panel, two networks
#' fit2 <- pnam(y ~ x1 + x2, data = regions, W = region_networks,
#'              effects = "random")
#' coef(fit2)
#' fit2$sigma2_mu
#'
#' # two-way fixed effects with Durbin terms
#' fit3 <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig,
#'              effects = "twoways", durbin = TRUE)
#' coef(fit3)
#' fit3$durbin
#'
#' # network errors only, Lee-Yu transformation of the unit effects
#' fit4 <- pnam(y ~ x1 + x2, data = regions, M = region_networks$contig,
#'              lee_yu = TRUE)
#' logLik(fit4)
#'
#' # approximate log-determinants (meant for very large panels), with the
#' # route and its error bound in the summary
#' fit5 <- pnam(y ~ x1 + x2, data = regions, W = region_networks$trade,
#'              logdet = "approximate")
#' rbind(approximate = coef(fit5),
#'       exact = coef(pnam(y ~ x1 + x2, data = regions, W = region_networks$trade)))
#'
#' # progress of the fit (shown when run interactively), and the optimiser's path
#' progressr::with_progress(
#'   fit6 <- pnam(y ~ x1 + x2, data = regions, W = region_networks, effects = "random")
#' )
#' fit7 <- pnam(y ~ x1 + x2, data = regions, W = region_networks$contig,
#'              se = FALSE, control = list(trace = TRUE))
pnam <- function(formula, data, index = NULL, W = NULL,
                 effects = c("fixed", "random", "twoways", "time", "pooled"),
                 M = NULL, lee_yu = FALSE, durbin = FALSE,
                 engine = c("auto", "dense", "structured", "block"),
                 logdet = c("auto", "exact", "approximate"),
                 start = NULL, se = TRUE, vcov = c("observed", "expected", "robust"),
                 control = list(), subset = NULL, na.action = NULL, durbin_W = NULL,
                 dynamic = FALSE, bias_correction = NULL) {
  cl <- match.call()
  # subset is evaluated in the data, as by lm(), before the arguments are
  # recorded (update() then reuses the rows it selected)
  subset <- if (!missing(data) && is.data.frame(data))
    eval(substitute(subset), data, parent.frame()) else subset
  args <- given_args(environment(), sys.function(), "formula")
  effects <- choose_arg(effects, pnam_effects, "effects")
  engine <- choose_arg(engine, pnam_engines, "engine")
  logdet <- choose_arg(logdet, pnam_logdets, "logdet")
  vcov <- choose_arg(vcov, vcov_types, "vcov")
  control <- check_control(control)
  if (!is.logical(se) || length(se) != 1L || is.na(se))
    stop("'se' must be TRUE or FALSE", call. = FALSE)
  check_bias_correction(bias_correction)

  frame <- frame_build(formula, data, index, W, effects, M, lee_yu, durbin, subset,
                       na.action, durbin_W, dynamic)
  bias_plan <- dynamic_bias_plan(frame, bias_correction)   # R/dynamic-bias.R
  if (se && vcov == "robust" && !is.null(why <- robust_refusal(frame)))
    stop("pnam: the robust (QML sandwich) covariance is not available for ", why,
         call. = FALSE)
  if (se && vcov == "expected" && !is.null(why <- expected_refusal(frame)))
    stop("pnam: the expected information is not available for ", why, call. = FALSE)
  eng <- engine_build(frame, engine, logdet, logdet_control_of(control))
  bounds <- pnam_bounds(frame)
  theta0 <- pnam_start(frame, eng, bounds, start)
  if (!is.null(attr(theta0, "bounds"))) {         # a start that widened the search box
    bounds <- attr(theta0, "bounds")
    attr(theta0, "bounds") <- NULL
  }
  opt <- pnam_optimize(eng, bounds, theta0, control)
  if (!is.null(opt$bounds)) bounds <- opt$bounds  # an estimated interval corrected
  fit <- pnam_results(frame, eng, bounds, opt, se = se, control = control, call = cl,
                      vcov = vcov)
  fit$args <- args                     # for update(): the arguments as given
  if (!identical(fit$dynamic$mode, "none")) {
    fit <- dynamic_bias_correct(fit, bias_plan, se = se, vcov = vcov, control = control)
    fit$dynamic$stability <- dynamic_stability(fit)
    if (identical(fit$dynamic$stability$stable, FALSE))
      warning(sprintf(paste0("pnam: the estimated dynamic model is not stable (spectral radius ",
                             "of S^-1 (tau I + sum eta W) %.4g >= 1): long-run impacts are ",
                             "then undefined"), fit$dynamic$stability$radius), call. = FALSE)
  }
  fit
}

# The values of the arguments of `fun` in its evaluation frame `env`, taken
# before the body changes them: defaults for those not given, nothing for
# those missing; `skip` left out.
given_args <- function(env, fun, skip = character(0)) {
  nm <- setdiff(names(formals(fun)), c(skip, "..."))
  given <- !vapply(nm, function(a) eval(call("missing", as.name(a)), env), NA)
  mget(nm[given], envir = env)
}

# Checks the tuning values of pnam() and fills in the defaults.
check_control <- function(control) {
  if (!is.list(control)) stop("'control' must be a list", call. = FALSE)
  known <- c("tol", "eval.max", "iter.max", "hessian_r", "logdet_probes",
             "logdet_steps", "logdet_seed", "trace")
  bad <- setdiff(names(control), known)
  if (length(control) && (is.null(names(control)) || any(names(control) == "")))
    stop("the elements of 'control' must be named", call. = FALSE)
  if (length(bad))
    stop(sprintf("unknown element%s of 'control': %s (known: %s)",
                 if (length(bad) > 1) "s" else "", paste(bad, collapse = ", "),
                 paste(known, collapse = ", ")), call. = FALSE)
  out <- list(tol = 1e-10, eval.max = 400L, iter.max = 300L, hessian_r = 2L)
  for (nm in names(control)) {
    v <- control[[nm]]
    if (nm == "trace") {
      if (!is.logical(v) || length(v) != 1L || is.na(v))
        stop("control$trace must be TRUE or FALSE", call. = FALSE)
      out$trace <- v
      next
    }
    whole <- nm != "tol"
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v <= 0 ||
        (whole && v != round(v)))
      stop(sprintf("control$%s must be a positive %s", nm, if (whole) "whole number" else "number"),
           call. = FALSE)
    # numDeriv's Richardson extrapolation needs two step sizes at least
    if (nm == "hessian_r" && v < 2)
      stop("control$hessian_r must be a whole number of at least 2 (Richardson steps of the Hessian)",
           call. = FALSE)
    out[[nm]] <- if (whole) as.integer(v) else v
  }
  out
}

# The settings of the approximate log-determinants among the tuning values
# (NULL where not given: the defaults of R/logdet.R).
logdet_control_of <- function(control) {
  list(probes = control$logdet_probes, steps = control$logdet_steps,
       seed = control$logdet_seed)
}

# The unit-effect variance of random effects, sigma2_mu = phi sigma2, with
# its delta-method standard error from V (NULL without random effects).
sigma2_mu_of <- function(theta, sigma2, V) {
  if (!("phi" %in% names(theta))) return(NULL)
  g_mu <- c(phi = sigma2, sigma2 = theta[["phi"]])
  Vp <- V[c("phi", "sigma2"), c("phi", "sigma2")]
  c(Estimate = theta[["phi"]] * sigma2,
    `Std. Error` = sqrt(max(drop(crossprod(g_mu, Vp %*% g_mu)), 0)))
}

# From the optimum to the results object.
pnam_results <- function(frame, engine, bounds, opt, se = TRUE, control = list(),
                         call = NULL, vcov = "observed") {
  theta <- opt$par
  g <- engine$gls(unname(theta))
  beta <- g$beta
  sigma2 <- g$sigma2
  # An exact fit has an unbounded likelihood: there is no maximum, and its
  # Hessian would only be noise.  Its sigma2 is rounding error, or the
  # optimiser's tolerance in the network coefficients (about 1e-19 of the
  # response's variance): anything below 1e-16 of that variance, an R^2
  # that double precision cannot tell from 1, is taken for one.
  if (is.finite(sigma2) && sigma2 <= 1e-16 * mean((frame$y - mean(frame$y))^2))
    stop(sprintf(paste0("the model fits the response exactly (a perfect fit): the residual ",
                        "variance sigma2 = %.3g is zero up to rounding, so the likelihood ",
                        "has no maximum and nothing can be estimated; the response is an ",
                        "exact function of the regressors%s"),
                 sigma2, if (length(frame$W)) " (and of its network lags)" else ""),
         call. = FALSE)
  loglik <- -opt$value
  est <- c(theta, beta, sigma2 = sigma2)
  H <- NULL
  hessian_ok <- NA
  V <- matrix(NA_real_, length(est), length(est), dimnames = list(names(est), names(est)))
  if (se && vcov != "observed") {
    # a covariance that cannot be computed leaves the fit without standard
    # errors, as a failed Hessian does
    Vt <- tryCatch(switch(vcov,
                          expected = vcov_expected(frame, engine, theta, beta, sigma2),
                          robust = vcov_robust(frame, engine, theta, beta, sigma2)),
                   error = function(e) {
                     warning(sprintf("pnam: no %s standard errors: %s", vcov,
                                     conditionMessage(e)), call. = FALSE)
                     NULL
                   })
    if (!is.null(Vt)) V[] <- Vt
  }
  if (se && vcov == "observed") {
    r <- if (is.null(control$hessian_r)) 2L else control$hessian_r
    sc <- hessian_scale(frame, bounds, unname(theta), unname(beta), sigma2)
    H <- tryCatch(pnam_hessian(engine, unname(theta), unname(beta), sigma2,
                               scale = sc, r = r, bounds = bounds),
                  error = function(e) {
                    warning("pnam: the Hessian could not be computed: ",
                            conditionMessage(e), call. = FALSE)
                    NULL
                  })
    if (!is.null(H)) {
      dimnames(H) <- list(names(est), names(est))
      vv <- pnam_vcov(H)
      V <- vv$vcov
      hessian_ok <- vv$ok
      if (!vv$ok)
        warning(paste0("pnam: the Hessian of the log-likelihood is not negative ",
                       "definite at the estimate",
                       if ("phi" %in% names(theta) && theta[["phi"]] < 1e-6)
                         " (phi is on its bound 0)" else "",
                       "; standard errors are unreliable"), call. = FALSE)
    }
  }
  # the unit-effect variance of random effects, sigma2_mu = phi sigma2, with
  # its delta-method standard error
  sigma2_mu <- sigma2_mu_of(theta, sigma2, V)
  n_obs <- frame$n_obs
  # results in the user's row order
  res_user <- fit_user <- rep(NA_real_, frame$nrow_data)
  res_user[frame$order] <- g$residuals
  fit_user[frame$order] <- frame$y_raw - g$residuals
  names(res_user) <- names(fit_user) <- frame$rownames

  structure(list(
    call = call,
    formula = stats::formula(frame$terms),
    terms = frame$terms,
    effects = frame$effects,
    lee_yu = isTRUE(frame$lee_yu),
    coefficients = c(theta, beta),
    theta = theta,
    beta = beta,
    sigma2 = sigma2,
    sigma2_mu = sigma2_mu,
    vcov = V,
    vcov_type = vcov,
    hessian = H,
    hessian_ok = hessian_ok,
    loglik = loglik,
    df = length(est),
    nobs = n_obs,
    likelihood = list(effects = frame$effects, lee_yu = isTRUE(frame$lee_yu),
                      n_obs = n_obs, response = frame$response,
                      N = frame$N, T = frame$T),
    durbin = frame$durbin,
    dynamic = if (is.null(frame$dynamic)) list(mode = "none", terms = character(0),
                                                rows_dropped = 0L)
              else c(frame$dynamic, list(bias_correction = FALSE)),
    N = frame$N, T = frame$T,
    units = frame$units, periods = frame$periods,
    residuals = res_user,
    fitted.values = fit_user,
    networks = names(frame$W),
    error_network = !is.null(frame$M),
    dropped = frame$dropped,
    present = frame$present,
    normalisation = normalisation_note(frame$W, frame$M, frame$present),
    rows_dropped = frame$rows_dropped,
    optim = opt,
    bounds = bounds,
    engine = engine,
    frame = frame
  ), class = "pnam")
}
