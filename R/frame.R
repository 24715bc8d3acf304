# The model frame: formula + long data + networks -> the stacked panel that
# every engine works on.
#
# Stacking is period-major (all N units of period 1, then period 2, ...),
# units sorted by their identifiers within each period.  `frame$order` maps
# the stacking back to the user's rows: stacked position s holds data row
# `order[s]`, so `x_user[order] <- x_stacked` restores the user's order.

#' Build the model frame of a panel network model
#'
#' `pnam_frame()` is the first stage of [pnam()]: it checks the data and the
#' networks, puts the rows into the panel stacking and applies the
#' transformation of the chosen effects (demeaning, or the Lee-Yu
#' transformation).  The engines ([engine_dense()], [engine_structured()],
#' [engine_block()]) take its result.
#'
#' @section Panel layout:
#' Each row of `data` is one unit in one period; the columns named by
#' `index` identify them; each unit appears at most once per period.  Rows
#' may come in any order.  Internally the panel is stacked period-major: the
#' units of the first period (in the sorted order of their identifiers, or
#' the level order of a factor), then those of the second period, and so on.
#' Identifiers are sorted in an order that does not depend on the locale:
#' numbers by value, strings by their bytes as in the C locale
#' (`sort(method = "radix")`), so that upper case comes before lower case
#' (`"B"` before `"a"`) and `"10"` before `"9"`; periods likewise.  Give a
#' factor to choose another order.
#' A panel in which some units miss some periods (unbalanced) is stacked
#' over the observed pairs only and fitted by the block engine
#' ([engine_block()]): each period's network is restricted to the units
#' present (a row-normalised network, non-negative with every row summing
#' to 1 within `1e-6` per link so that weights stored to 6 decimals count, is
#' normalised again among them, as spdep's `subset.listw` does; other
#' networks are restricted without rescaling; a unit left without neighbours
#' has an empty row; `print()` and `summary()` of the fit say which networks
#' were normalised again), unit fixed
#' effects demean each unit over its own periods, period effects each
#' period over its own units, two-way effects take the residuals of the
#' least-squares fit on unit and period dummies (the exact within
#' projection; on a balanced panel it is the usual two-way demeaning), and
#' random effects use each unit's own number of periods.  The Lee-Yu
#' transformation needs a balanced panel.
#'
#' @section Networks:
#' A network is an `N x N` matrix (the same in every period, acting on the
#' stacked panel as `kronecker(diag(T), w)`) or an `n x n` matrix with
#' `n = N*T` (one matrix for the whole stacked panel, rows and columns in
#' the stacking above).  It may be a base numeric matrix, a matrix of the
#' Matrix package (dense or sparse), or an spdep `listw` object (converted
#' to a sparse matrix of its weights; spdep itself is not needed for that).
#' Row `i` of an `N x N` network belongs to the `i`-th unit in sorted
#' order (the locale-independent order of Panel layout:
#' `sort(unique(ids), method = "radix")`, or the levels of a factor), unless
#' the matrix has row names that are exactly the unit identifiers, in which
#' case rows and columns are matched by name.  Naming the rows is the safe
#' way to pair networks with units.  Row
#' names that are not the unit identifiers are refused, to avoid a silent
#' mismatch, and so are duplicated row or column names.  Networks are not
#' row-normalised for you (in an unbalanced
#' panel a network that is row-normalised is normalised again among the
#' units present in each period, see Panel layout).  A network with
#' non-zero diagonal entries (units linked to themselves) is fitted as
#' given, with a warning naming it.  An spdep neighbours list (class `nb`)
#' holds no weights and is refused: convert it with `spdep::nb2listw()`.
#'
#' A `listw` is matched to the units by its region ids (`attr(nb,
#' "region.id")` of its neighbour list) in the same way: ids that are the
#' unit identifiers are matched by id.  A `listw` built without ids carries
#' the default ids `"1"`, `"2"`, ..., and its regions are matched by
#' position: region `i` is the `i`-th unit in sorted order (row `i` of the
#' stacked panel for an `n x n` listw).  Any other ids, such as those of
#' `spdep::cell2nb()`, are refused with a message naming ids that match no
#' unit; rebuild the listw with `region.id` set to the unit identifiers.
#'
#' `W` may be one network or a list of them; the coefficient of a single
#' network is called `rho`, those of a named list `rho_<name>` and those of
#' an unnamed list `rho1`, `rho2`, ...  Networks of a list that are linearly
#' dependent as matrices (one a multiple of another, or a combination of
#' others, on the stacked panel; on an unbalanced panel also after the
#' restriction to the units present) are refused, naming them: their
#' coefficients cannot be told apart.
#'
#' A network may also change over time: one `N x N` network per period,
#' marked by [pnam_network()], given as a list named by the period labels,
#' or as an element of the list of networks that is itself a list (see
#' [pnam_network()] for the exact rule); an `n x n` matrix whose links stay
#' within periods is recognised as such.  Networks that change over time,
#' and every network of an unbalanced panel, are held per period in the
#' frame (class `"pnam_periodic"`).
#'
#' @section Effects:
#' `effects` chooses the effects and the transformation of the panel:
#' \describe{
#'   \item{`"fixed"`}{unit fixed effects: the response and the regressors are
#'     demeaned unit by unit (the within transformation);}
#'   \item{`"time"`}{period fixed effects: demeaned period by period;}
#'   \item{`"twoways"`}{unit and period fixed effects: both means removed
#'     (`x - unit mean - period mean + overall mean` on a balanced panel;
#'     see Panel layout for unbalanced ones);}
#'   \item{`"random"`}{random unit effects (no transformation);}
#'   \item{`"pooled"`}{no effects (no transformation; the intercept stays).}
#' }
#' Under fixed effects of any kind the intercept and the regressors that the
#' effects absorb (time-invariant ones under unit effects, ones constant
#' across units under period effects) are dropped, the latter with a warning.
#' The network lags are taken of the untransformed response and then
#' transformed like it, `Q(W_t y_t)`, which concentrates the fixed effects
#' out of the likelihood exactly (see [pnam()], Effects and
#' transformations); the engines compute them.  Under the Lee-Yu
#' transformation the lags act on the transformed panel.
#'
#' @section Durbin terms:
#' `durbin = TRUE` adds, for every lag network `W_k`, the network lag
#' `W_k x` of every regressor (not of the intercept); a one-sided formula
#' such as `~ x1 + x2` names the regressors (terms of `formula`) to lag.
#' The lags are taken of the untransformed regressors and then transformed
#' like them, `Q(W_t x_t)`, like the lag of the response (under the Lee-Yu
#' transformation, the lags of the transformed regressors, transformed
#' again).  Their columns are named `<network>:<regressor>`, where the
#' network is `W` for a single unnamed network, `W1`, `W2`, ... for an
#' unnamed list and the list names otherwise (`contig:x1` for the network
#' `contig` of `W = list(contig = , trade = )`).  The frame's `durbin`
#' element is a data.frame with columns `coef` (the column name), `network`
#' (the coefficient of the network, such as `rho_contig`, or `rho` for a
#' single network) and `regressor` (the lagged regressor), with no rows
#' when there are no Durbin terms.
#'
#' The Durbin terms lag with the networks `durbin_W` when it is given,
#' else with the lag networks `W`, else with the error network `M` (the
#' spatial Durbin error model, SDEM, as spatialreg's
#' `errorsarlm(Durbin = TRUE)`); with `durbin_W` and neither `W` nor `M`
#' the model is the SLX model, `y = X beta + W X theta + effects + e`,
#' which has no network coefficient.  Beside lag networks `W`, `durbin_W`
#' gives `S y = X beta + V X theta + ...` with `V` the Durbin networks, so
#' that the lags of the outcome and of the regressors may use different
#' networks; the columns `Q (V x)` are built like those lagged with `W`.
#' The columns of `durbin_W` are named as above (`W:x1` for one network,
#' `<name>:x1` for a named list), the `network` column of the table holds
#' that name, and the networks are the frame's `durbin_W` element (`NULL`
#' when the Durbin terms lag with `W`).
#'
#' @section Formula:
#' Effects are chosen with `effects`, not in the formula: a formula
#' with a bar, such as `y ~ x | unit`, is refused.  So are the panel
#' operators `lag()`, `lead()` and `diff()` (and plm's `Lag()`, `Lead()`,
#' `Diff()`): on a balanced panel they leave the first or last periods of
#' every unit missing, and on a plain data.frame `lag()` is [stats::lag()],
#' which returns a vector unchanged.  Add the shifted variable to the data
#' as a column, computed unit by unit in period order, and drop the periods
#' it leaves missing.
#'
#' Regressor columns (after the expansion of factors into their levels)
#' may not take the names of the model's other parameters: `rho`,
#' `rho_<name>`, `rho1`, `rho2`, ..., `phi`, `lambda`, `sigma2`,
#' `sigma2_mu`, `tau`, `eta`, `eta_<name>`, `eta1`, ...; such a column is
#' refused with its name, as its coefficient would be confused with the
#' parameter in every table.  So are two columns of the same name.
#'
#' @param formula a two-sided formula, `response ~ regressors`, evaluated in
#'   `data` as by [lm()]; `.` stands for every column other than the index
#'   columns and the response.  See Formula for what is refused.
#' @param data a data.frame in long form: one row per unit and period; or a
#'   `pdata.frame` of the plm package, whose own index gives the unit and
#'   the period when `index` is not given.
#' @param index the names (or positions) of the unit and period columns of
#'   `data`; by default its first two columns (for a `pdata.frame`, its
#'   index).
#' @param W one network or a list of networks (see Networks), or `NULL`
#'   for a model with an error network `M` only.
#' @param effects `"fixed"` (unit effects), `"random"` (random unit effects),
#'   `"twoways"` (unit and period effects), `"time"` (period effects) or
#'   `"pooled"` (none); see Effects.
#' @param M `NULL`, or one network for the error process
#'   `u = lambda M u + eps`, in any of the forms accepted for `W`.
#' @param lee_yu logical: use the transformation approach of Lee and Yu
#'   (2010) for fixed effects (see [pnam()]); `FALSE` (the default) gives the
#'   direct approach.
#' @param durbin `FALSE`, `TRUE` or a one-sided formula: the Durbin terms
#'   (see Durbin terms).
#' @param durbin_W `NULL`, or the networks of the Durbin lags wherever
#'   they are not the lag networks (one network or a list, in any of the
#'   forms accepted for `W`): with `W = NULL, M = NULL` the SLX model, with
#'   `M` a spatial Durbin error model whose Durbin network is not `M`, with
#'   `W` a spatial Durbin model whose regressors lag with other networks
#'   than the outcome (its impacts are those of `S^-1 (beta_r I + sum_j
#'   theta_jr V_j)`, see [impacts()]).  By default the Durbin terms lag
#'   with `W`, else with `M` (SDEM).  Refused without Durbin terms.
#' @param subset optional rows of `data` to use: a logical vector with one
#'   value per row (`NA` counts as `FALSE`) or row numbers.  In [pnam()] it
#'   is evaluated in `data`, as in [lm()].
#' @param na.action `na.fail` (the default: missing values are refused) or
#'   `na.omit`: rows with a missing value in the index or the model's
#'   variables are dropped, which may leave the panel unbalanced.  The
#'   number of rows dropped by `subset` and `na.action` is kept in the
#'   frame (`rows_dropped`) and shown by `print()` and `summary()` of fits.
#' @param dynamic `FALSE`, `TRUE` or `"time"`: the lags of the response of
#'   a dynamic model (see [pnam()], Dynamic panels).  The frame then holds
#'   the rows that have a previous period: `N`, `T`, the layout and the
#'   networks are those of that panel, the regressors end with the demeaned
#'   lags `tau`, `eta...`, and `dynamic` records the mode, the terms and the
#'   number of rows dropped.
#' @return A list of class `"pnam_frame"` with the stacked response `y` and
#'   regressors `X` (within-transformed for fixed effects; Durbin terms are
#'   the transformed lags of the untransformed regressors), the counts `N`
#'   and `T`, the named list of networks `W`, the error network `M` (or
#'   `NULL`), `effects`, `lee_yu`, the likelihood's count of observations
#'   `n_obs` and weight of the log-determinants `ld_scale`, `recentre`
#'   (network products demeaned across units again, Lee-Yu with period
#'   effects), the Durbin table `durbin`, the untransformed regressors
#'   `X_raw` (no intercept), and bookkeeping used to map results back to the
#'   data: `order`, `units`, `periods`, `y_raw` (the stacked untransformed
#'   response), `rownames`, `terms`, `dropped`, `model` (the model frame
#'   of the formula's variables in the rows of `data`); the layout of the
#'   panel: `present` (an `N x T` logical matrix of the observed unit-period
#'   pairs), `row_unit` and `row_period` (unit and period of each stacked
#'   row), and `rows_dropped` (rows dropped by `subset` and `na.action`).
#' @seealso [pnam()], [engine_dense()], [engine_block()]
#' @export
#' @examples
#' set.seed(1)
#' w <- matrix(c(0, 1, 0, 0,
#'               1, 0, 1, 0,
#'               0, 1, 0, 1,
#'               0, 0, 1, 0), 4, byrow = TRUE)
#' w <- w / rowSums(w)
#' d <- pnam_simulate(N = 4, T = 3, W = w, rho = 0.3, beta = 1)
#' fr <- pnam_frame(y ~ x1, d, W = w)
#' fr$N; fr$T; names(fr$W)
#' head(cbind(fr$y, fr$X))
pnam_frame <- function(formula, data, index = NULL, W = NULL,
                       effects = c("fixed", "random", "twoways", "time", "pooled"),
                       M = NULL, lee_yu = FALSE, durbin = FALSE,
                       subset = NULL, na.action = NULL, durbin_W = NULL,
                       dynamic = FALSE) {
  effects <- choose_arg(effects, pnam_effects, "effects")
  frame_build(formula, data, index, W, effects, M, lee_yu, durbin, subset, na.action,
              durbin_W, dynamic)
}

# The constructor proper, for a checked `effects` (pnam() checks its
# arguments once, before anything is built).
frame_build <- function(formula, data, index, W, effects, M, lee_yu, durbin, subset,
                        na.action, durbin_W, dynamic) {
  dyn <- dynamic_mode(dynamic)
  dynamic_check(dyn, effects, lee_yu, W)
  if (!is.logical(lee_yu) || length(lee_yu) != 1L || is.na(lee_yu))
    stop("'lee_yu' must be TRUE or FALSE", call. = FALSE)
  if (lee_yu && !(effects %in% c("fixed", "time", "twoways")))
    stop(sprintf(paste0("'lee_yu = TRUE' is the transformation approach for fixed ",
                        "effects; it does not apply to effects = \"%s\" (use ",
                        "effects = \"fixed\", \"time\" or \"twoways\")"), effects),
         call. = FALSE)
  if (!missing(formula) && is.character(formula) && length(formula) == 1L)
    formula <- tryCatch(stats::as.formula(formula), error = function(e) NULL)
  if (missing(formula) || !inherits(formula, "formula") || length(formula) != 3L)
    stop("'formula' must be a two-sided formula such as y ~ x1 + x2",
         call. = FALSE)
  if (missing(data) || !is.data.frame(data))
    stop("'data' must be a data.frame in long form (one row per unit and period)",
         call. = FALSE)
  if (nrow(data) == 0L) stop("'data' has no rows", call. = FALSE)
  durbin_check_networks(W, M, durbin, durbin_W)
  # refused before anything is evaluated (model.frame() would warn first)
  formula_check_calls(formula, pdata = inherits(data, "pdata.frame"))
  if (inherits(data, "pdata.frame")) {
    pd <- frame_pdata(data, index)
    data <- pd$data
    index <- pd$index
  }

  index <- frame_index(index, data)
  kept <- frame_rows(data, formula, index, subset, na.action)
  data <- kept$data
  panel <- frame_panel(data, index)
  N <- panel$N
  T <- panel$T
  n <- length(panel$order)
  if (N < 2L)
    stop("the panel has a single unit: a network model needs at least two units",
         call. = FALSE)
  if (T < 2L && effects %in% c("fixed", "twoways", "random"))
    stop(sprintf(paste0("the panel has a single period: %s effects need at ",
                        "least two periods per unit (the %s)"),
                 if (effects == "twoways") "two-way" else effects,
                 if (effects != "random")
                   "within transformation leaves nothing to fit"
                 else "unit-effect variance is not separable from sigma2"),
         call. = FALSE)

  vars <- frame_variables(formula, data, index)
  tt <- vars$terms
  if (!is.null(attr(tt, "offset")))
    stop("offset() terms are not supported: subtract the offset from the response",
         call. = FALSE)
  mf <- stats::model.frame(tt, data = data, na.action = stats::na.pass,
                           drop.unused.levels = TRUE)
  # the terms of the model frame carry the data-dependent bases of poly(),
  # scale(), ns() ... (their "predvars"), so that new data are evaluated on
  # the fit's basis, as by predict.lm()
  tt <- attr(mf, "terms")
  y <- stats::model.response(mf)
  if (is.null(y) || !is.numeric(y) || NCOL(y) != 1L)
    stop("the response must be a single numeric column", call. = FALSE)
  names(y) <- NULL                              # (as.numeric() would write out the row names)
  y <- as.numeric(y)
  X <- stats::model.matrix(tt, mf)
  contr <- attr(X, "contrasts")                 # for new data, with the xlevels
  frame_check_finite(y, X, vars$response)
  frame_check_names(X, tt)

  ord <- panel$order
  y <- y[ord]
  x_assign <- attr(X, "assign")                 # terms of the columns, for 'durbin'
  X <- X[ord, , drop = FALSE]
  attr(X, "assign") <- x_assign
  y_raw <- y

  # networks first: the Durbin terms and the Lee-Yu checks need them
  Wl <- if (!is.null(W)) normalise_networks(W, N, T, panel$units, what = "W",
                                            periods = panel$periods) else list()
  Ml <- if (!is.null(M)) normalise_networks(M, N, T, panel$units, what = "M",
                                            periods = panel$periods)
  if (length(Ml) > 1L)
    stop("'M' must be a single network (the error process has one coefficient)",
         call. = FALSE)
  if (!is.null(Ml)) Ml <- Ml[[1L]]
  Dl <- if (!is.null(durbin_W) && !is.null(durbin) && !isFALSE(durbin))
    normalise_networks(durbin_W, N, T, panel$units, what = "durbin_W", periods = panel$periods)
  dyn_lags <- NULL
  dyn_dropped <- 0L
  dyn_prev <- NULL
  if (dyn != "none") {
    # the lags of the response, and the panel of the rows that have them
    # (R/dynamic.R)
    dp <- dynamic_panel(dyn, y, X, Wl, Ml, panel, Dl)
    Dl <- dp$D
    panel <- dp$panel
    N <- panel$N
    T <- panel$T
    n <- length(panel$order)
    ord <- panel$order
    y <- y_raw <- dp$y
    X <- dp$X
    Wl <- dp$W
    Ml <- dp$M
    dyn_lags <- dp$lags
    dyn_dropped <- dp$dropped
    dyn_prev <- dp$prev
    if (T < 2L && effects %in% c("fixed", "twoways"))
      stop(sprintf(paste0("%s effects of a dynamic model need at least three periods: the ",
                          "first is the initial condition, and the within transformation ",
                          "of a single remaining period leaves nothing to fit"),
                   if (effects == "twoways") "two-way" else "unit"), call. = FALSE)
  }
  nets <- periodic_networks(Wl, Ml, N, T, panel$present)
  Wl <- nets$W
  Ml <- nets$M
  # the networks of the Durbin lags where they are not the lag networks
  Dl <- durbin_networks(Dl, Wl, Ml, durbin, N, T, panel)
  layout <- panel_layout(N, T, panel$present, panel$row_unit, panel$row_period)
  balanced <- layout$balanced
  if (!balanced && lee_yu)
    stop(sprintf(paste0("the panel is unbalanced (%d of %d unit-period pairs observed); ",
                        "Lee-Yu transformations are fitted on balanced panels only: ",
                        "use lee_yu = FALSE (the direct approach), or balance the panel"),
                 n, N * T), call. = FALSE)
  if (lee_yu) frame_check_lee_yu(c(Wl, Dl), Ml, effects, N)

  tr <- if (is.null(Dl)) frame_transform(y, X, effects, N, T, tt, durbin, Wl, lee_yu,
                                         layout = layout)
        else frame_transform(y, X, effects, N, T, tt, durbin, Dl, lee_yu, layout = layout,
                             label = identity)
  y <- tr$y
  X <- tr$X
  dropped <- tr$dropped
  if (!is.null(dyn_lags)) {
    # regressors of the static model of the rows kept, concentrated like the
    # Durbin terms (R/dynamic.R)
    X <- cbind(X, demean_panel(dyn_lags, effects, N, T, layout))
    tr$X_raw <- cbind(tr$X_raw, dyn_lags)
  }
  dimnames(X) <- list(NULL, colnames(X))
  frame_check_rank(X)


  K <- length(Wl)
  p <- ncol(X)
  k <- p + K + 1L + (effects == "random") + !is.null(Ml)
  removed <- switch(effects, fixed = N, time = T, twoways = N + T - 1L, 0L)
  if (!balanced && effects == "twoways")     # rank of the dummies of the observed pairs
    removed <- N + T - dummy_projection(matrix(0, n, 0L), layout$row_unit, layout$row_period,
                                        N, T, "twoways")$components
  n_eff <- n - removed
  if (k >= n_eff)
    stop(sprintf(paste0("the model has more parameters than the data can ",
                        "identify: %d (%d regressor%s, %d network coefficient%s%s%s, ",
                        "sigma2) against %d observations%s"),
                 k, p, if (p == 1) "" else "s", K, if (K == 1) "" else "s",
                 if (effects == "random") ", phi" else "",
                 if (!is.null(Ml)) ", lambda" else "",
                 n_eff,
                 if (n != N * T) " (observed rows)"
                 else switch(effects,
                        fixed = sprintf(" left after removing the %d unit means (N*T - N)", N),
                        time = sprintf(" left after removing the %d period means (N*T - T)", T),
                        twoways = sprintf(" left after removing the unit and period means (N*T - N - T + 1)"),
                        " (N*T)")),
         call. = FALSE)

  lik <- likelihood_count(effects, lee_yu, N, T, n)
  structure(list(
    y = y, X = X, N = N, T = T, W = Wl, M = Ml, effects = effects,
    lee_yu = lee_yu, recentre = lik$recentre, n_obs = lik$n_obs,
    ld_scale = lik$ld_scale, durbin = tr$durbin, durbin_W = Dl, X_raw = tr$X_raw,
    order = ord, units = panel$units, periods = panel$periods,
    period_type = period_type(data[[index[2L]]]),
    y_raw = y_raw, rownames = rownames(data), nrow_data = nrow(data),
    terms = tt, response = vars$response, index = index, dropped = dropped,
    model = mf, xlevels = stats::.getXlevels(tt, mf), contrasts = contr,
    present = panel$present, row_unit = panel$row_unit, row_period = panel$row_period,
    layout = layout, rows_dropped = kept$dropped,
    dynamic = list(mode = dyn, terms = colnames(dyn_lags), rows_dropped = dyn_dropped,
                   prev = dyn_prev)
  ), class = "pnam_frame")
}

#' @export
print.pnam_frame <- function(x, ...) {
  net <- function(w) if (net_is_periodic(w)) "per period"
                      else paste(dim(w), collapse = " x ")
  cat(sprintf("pnam model frame: %d units x %d periods = %d rows, %s effects\n",
              x$N, x$T, length(x$y), x$effects))
  if (!is.null(note <- panel_note(x$present))) cat(note, "\n")
  if (!is.null(note <- rows_note(x$rows_dropped))) cat(note, "\n")
  cat("regressors:", if (ncol(x$X)) paste(colnames(x$X), collapse = ", ") else "(none)", "\n")
  cat("networks:  ", paste(sprintf("%s [%s]", names(x$W), vapply(x$W, net, "")),
                           collapse = ", "), "\n")
  if (!is.null(x$M)) cat("error network: [", net(x$M), "]\n", sep = "")
  if (!is.null(x$durbin_W))
    cat("Durbin networks:", paste(sprintf("%s [%s]", names(x$durbin_W),
                                          vapply(x$durbin_W, net, "")), collapse = ", "), "\n")
  invisible(x)
}

# The choices of the model's kind of effects, engine and log-determinants
# (the first is the default).
pnam_effects <- c("fixed", "random", "twoways", "time", "pooled")
pnam_engines <- c("auto", "dense", "structured", "block")
pnam_logdets <- c("auto", "exact", "approximate")

# A frame's kind of effects, checked (engines may be handed hand-built
# frames).
frame_effects <- function(effects) {
  if (!(is.character(effects) && length(effects) == 1L &&
        effects %in% pnam_effects))
    stop(sprintf("'frame$effects' must be one of %s",
                 paste0("\"", pnam_effects, "\"", collapse = ", ")), call. = FALSE)
  effects
}

# The frame as the engines take it: what every engine needs checked, and
# the defaults of a hand-built frame (a list with y, X, N, T, W, M and
# effects, as the examples of the engines build one): the likelihood
# counts every row (n_obs) and weighs the log-determinants by 1
# (ld_scale), without the Lee-Yu transformation and its recentring, and
# the panel is balanced unless the frame gives its layout (present,
# row_unit, row_period).  A frame of pnam_frame() holds all of these, so
# this is the only place where defaults live.
frame_validate <- function(frame) {
  if (!is.list(frame)) stop("'frame' must be a model frame (a list)", call. = FALSE)
  frame_effects(frame$effects)
  if (inherits(frame$layout, "pnam_layout")) return(frame)
  .st_count(frame$N, "N")
  .st_count(frame$T, "T")
  if (is.null(frame$W)) frame["W"] <- list(list())
  if (is.null(frame$lee_yu)) frame$lee_yu <- FALSE
  if (is.null(frame$n_obs)) frame$n_obs <- length(frame$y)
  if (is.null(frame$ld_scale)) frame$ld_scale <- 1
  if (is.null(frame$recentre)) frame$recentre <- FALSE
  frame$layout <- layout_of(frame)
  frame
}

# match.arg() with a message that names the argument.
choose_arg <- function(x, choices, name) {
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !(x %in% choices))
    stop(sprintf("'%s' must be one of %s", name,
                 paste0("\"", choices, "\"", collapse = ", ")), call. = FALSE)
  x
}

# ---- the panel index -----------------------------------------------------

frame_index <- function(index, data) {
  if (is.null(index)) {
    if (ncol(data) < 3L)
      stop("'data' needs a unit column, a period column and the model's variables",
           call. = FALSE)
    index <- names(data)[1:2]
  }
  if (is.numeric(index)) {
    if (length(index) != 2L || anyNA(index) || any(index < 1) ||
        any(index > ncol(data)) || any(index != round(index)))
      stop("'index' must give two column positions of 'data'", call. = FALSE)
    index <- names(data)[index]
  }
  if (!is.character(index) || length(index) != 2L || anyNA(index))
    stop("'index' must name two columns of 'data': the unit and the period",
         call. = FALSE)
  miss <- setdiff(index, names(data))
  if (length(miss))
    stop(sprintf("index column%s %s not found in 'data'",
                 if (length(miss) > 1) "s" else "",
                 paste0("'", miss, "'", collapse = ", ")), call. = FALSE)
  if (index[1] == index[2])
    stop("'index' names the same column twice: give the unit and the period columns",
         call. = FALSE)
  index
}

# ---- what the formula may contain ------------------------------------------

# The calls of an expression, outermost first (with `asis = FALSE`, not
# those inside I()).
formula_calls <- function(e, asis = TRUE) {
  if (!is.call(e)) return(list())
  if (!asis && identical(e[[1L]], as.name("I"))) return(list())
  c(list(e), unlist(lapply(as.list(e)[-1L], formula_calls, asis = asis),
                    recursive = FALSE))
}

# The name of the function a call calls (`f`, `pkg::f` or `pkg:::f`).
call_name <- function(e) {
  f <- e[[1L]]
  if (is.call(f) && length(f) == 3L && as.character(f[[1L]]) %in% c("::", ":::"))
    f <- f[[3L]]
  if (is.name(f)) as.character(f) else ""
}

panel_operators <- c("lag", "lead", "diff", "Lag", "Lead", "Diff")

# Refuses a bar (effects or grouping written into the formula) and the panel
# operators lag(), lead(), diff(): on a balanced panel they leave the first
# (or last) periods of every unit missing, and on a plain data.frame lag()
# is stats::lag(), which returns a vector unchanged.
formula_check_calls <- function(formula, pdata = FALSE) {
  text <- function(e) paste(deparse(e, width.cutoff = 200L), collapse = " ")
  calls <- formula_calls(formula, asis = FALSE)     # I(a | b) is a regressor
  bar <- which(vapply(calls, call_name, "") %in% c("|", "||"))
  if (length(bar))
    stop(sprintf(paste0("the formula has a '|' (%s): pnam() takes no effects ",
                        "or groups in the formula; write the regressors only ",
                        "(such as y ~ x1 + x2), choose the effects with the 'effects' ",
                        "argument (\"fixed\", \"random\", \"twoways\", \"time\" or ",
                        "\"pooled\") and name the ",
                        "unit and period columns with 'index'"),
                 text(calls[[bar[1L]]])), call. = FALSE)
  calls <- formula_calls(formula)
  op <- which(vapply(calls, call_name, "") %in% panel_operators)
  if (length(op)) {
    e <- text(calls[[op[1L]]])
    why <- if (pdata)
      paste0("pnam() does not compute panel lags, leads or differences, which ",
             "leave the first or last periods of every unit missing (an ",
             "unbalanced panel)")
    else
      paste0("'data' is a plain data.frame, so nothing computes it unit by unit ",
             "in period order (lag() there is stats::lag(), which returns a ",
             "vector unchanged)")
    stop(sprintf(paste0("the formula uses %s: %s; add the shifted variable to ",
                        "'data' as a column computed unit by unit in period order ",
                        "(for example with plm's lag() on a pdata.frame), drop the ",
                        "periods it leaves missing, and use that column in the formula"),
                 e, why), call. = FALSE)
  }
  invisible()
}

# A plm pdata.frame as a plain data.frame: the index comes from the object
# (its "index" attribute names the unit and the period), index columns that
# were dropped from the data are put back, and the columns lose the
# "pseries" class so that model.frame() sees plain vectors.
frame_pdata <- function(data, index) {
  pidx <- attr(data, "index")
  ok <- is.data.frame(pidx) && ncol(pidx) >= 2L && nrow(pidx) == nrow(data)
  if (is.null(index)) {
    if (!ok)
      stop(paste0("'data' is a pdata.frame without a valid \"index\" attribute: ",
                  "give 'index', the unit and period columns"), call. = FALSE)
    index <- names(pidx)[1:2]
  }
  rn <- attr(data, "row.names")
  cols <- lapply(unclass(data), function(x) {
    if (inherits(x, "pseries")) {
      attr(x, "index") <- NULL
      cl <- setdiff(class(x), "pseries")
      if (length(cl) && !all(cl %in% c("numeric", "integer", "character", "logical", "complex")))
        class(x) <- cl
      else x <- unclass(x)
    }
    x
  })
  out <- structure(cols, class = "data.frame", row.names = rn)
  if (ok && is.character(index))
    for (v in intersect(setdiff(index, names(out)), names(pidx)))
      out[[v]] <- pidx[[v]]
  list(data = out, index = index)
}

# Sorted labels of an index column: factor levels that occur, else the
# values sorted by radix order, which for strings is the C locale's byte
# order whatever the session's collation ("B" before "a"), so that networks
# matched by position meet the same units in every locale.
index_levels <- function(x) {
  if (is.factor(x)) return(levels(droplevels(x)))
  u <- unique(x)
  as.character(u[order(u, method = "radix")])
}

# The sorted labels of an index column and the position of every row's
# label among them, as match(as.character(x), index_levels(x)) gives them;
# numbers are matched as numbers where their labels are distinct, which
# spares writing out millions of labels.
index_codes <- function(x) {
  if (is.factor(x)) {
    x <- droplevels(x)
    return(list(levels = levels(x), codes = as.integer(x)))
  }
  if (is.numeric(x)) {
    u <- sort(unique(x))
    lev <- as.character(u)
    # whole numbers below 1e15 have distinct labels (15 significant digits)
    if ((is.integer(u) || all(u == trunc(u) & abs(u) < 1e15)) || !anyDuplicated(lev))
      return(list(levels = lev, codes = match(x, u)))
  }
  lev <- index_levels(x)
  list(levels = lev, codes = match(as.character(x), lev))
}

show_some <- function(x, max = 6L) {
  x <- as.character(x)
  if (length(x) > max) paste0(paste(x[seq_len(max)], collapse = ", "),
                              sprintf(", ... (%d in all)", length(x)))
  else paste(x, collapse = ", ")
}

frame_panel <- function(data, index) {
  unit <- data[[index[1]]]
  period <- data[[index[2]]]
  for (k in 1:2) {
    v <- data[[index[k]]]
    if (!is.atomic(v) || is.complex(v) || is.raw(v) || !is.null(dim(v)))
      stop(sprintf("index column '%s' must hold simple identifiers (numbers, strings or a factor)",
                   index[k]), call. = FALSE)
    if (anyNA(v))
      stop(sprintf("index column '%s' has missing values in rows %s",
                   index[k], show_some(which(is.na(v)))), call. = FALSE)
  }
  uc <- index_codes(unit)
  tc <- index_codes(period)
  units <- uc$levels; ui <- uc$codes
  periods <- tc$levels; ti <- tc$codes
  N <- length(units)
  T <- length(periods)

  key <- (ti - 1L) * N + ui                      # stacked position of each row
  dup <- tabulate(key, N * T)[key] > 1L
  if (any(dup)) {
    pairs <- unique(data.frame(u = unit[dup], t = period[dup]))
    stop(sprintf(paste0("duplicated (unit, period) pairs: %s (rows %s); each ",
                        "unit may appear once per period"),
                 show_some(sprintf("(%s, %s)", pairs$u, pairs$t), 4L),
                 show_some(which(dup))), call. = FALSE)
  }
  # an unbalanced panel keeps its layout: the observed (unit, period) pairs
  present <- matrix(FALSE, N, T)
  present[cbind(ui, ti)] <- TRUE
  ord <- order(key)
  list(N = N, T = T, units = units, periods = periods, order = ord,
       present = present, row_unit = ui[ord], row_period = ti[ord])
}

utils_head <- function(x, n) x[seq_len(min(length(x), n))]

# ---- variables -------------------------------------------------------------

frame_variables <- function(formula, data, index) {
  lhs <- all.vars(formula[[2L]])
  rhs_data <- data[setdiff(names(data), index)]
  tt <- tryCatch(stats::terms(formula, data = rhs_data),
                 error = function(e)
                   stop("cannot read the formula: ", conditionMessage(e), call. = FALSE))
  vars <- all.vars(attr(tt, "variables"))
  miss <- setdiff(vars, names(data))
  if (length(miss))
    stop(sprintf("variable%s %s not found in 'data'",
                 if (length(miss) > 1) "s" else "",
                 paste0("'", miss, "'", collapse = ", ")), call. = FALSE)
  for (v in vars) {
    x <- data[[v]]
    ok <- is.null(dim(x)) && !inherits(x, c("Date", "POSIXt", "difftime")) &&
      (if (v %in% lhs) is.numeric(x) else is.numeric(x) || is.logical(x) || is.factor(x))
    if (!ok) {
      what <- if (is.character(x)) "character"
              else if (is.factor(x)) "a factor"
              else paste0("of class ", class(x)[1])
      hint <- if (v %in% lhs) "the response must be numeric"
              else "regressors must be numeric, logical or factors"
      stop(sprintf("column '%s' is %s: %s%s", v, what, hint,
                   if (is.character(x)) " (convert it with as.numeric() or factor())" else ""),
           call. = FALSE)
    }
    if (anyNA(x))
      stop(sprintf(paste0("column '%s' has missing values in rows %s; drop those ",
                          "rows (na.action = na.omit) or impute them"),
                   v, show_some(which(is.na(x)))), call. = FALSE)
  }
  list(terms = tt, response = if (length(lhs) == 1L) lhs else deparse(formula[[2L]]))
}

frame_check_finite <- function(y, X, response) {
  bad_y <- which(!is.finite(y))
  if (length(bad_y))
    stop(sprintf("the response '%s' is not finite in rows %s", response,
                 show_some(bad_y)), call. = FALSE)
  bad <- which(!is.finite(X), arr.ind = TRUE)
  if (length(bad)) {
    cols <- unique(colnames(X)[bad[, 2L]])
    stop(sprintf(paste0("regressor%s %s %s non-finite values (Inf, -Inf or NaN; log(0) ",
                        "is -Inf) in rows %s: drop those rows or change the variable"),
                 if (length(cols) > 1) "s" else "",
                 paste0("'", cols, "'", collapse = ", "),
                 if (length(cols) > 1) "have" else "has",
                 show_some(sort(unique(bad[, 1L])))), call. = FALSE)
  }
  if (!is.finite(sum(y^2)) || !all(is.finite(colSums(X^2))))
    stop("the data are too large in magnitude (their sums of squares overflow): rescale them",
         call. = FALSE)
  if (length(y) > 1L && all(y == y[1L]))
    stop(sprintf("the response '%s' is constant: there is nothing to fit", response),
         call. = FALSE)
}

# Names the fit gives its other parameters: network coefficients (rho,
# rho_<network>, rho1, ...), phi, lambda, sigma2, sigma2_mu and those of the
# dynamic terms (tau, eta, eta_<network>, eta1, ...).  A regressor column of
# such a name would share its coefficient's name with the parameter, and
# every table and method that looks results up by name would mix them.
reserved_name_pattern <- "^((rho|eta)([0-9]+|_[^:]+)?|phi|lambda|sigma2|sigma2_mu|tau)$"

frame_check_names <- function(X, tt) {
  cols <- colnames(X)
  twice <- unique(cols[duplicated(cols)])
  if (length(twice))       # e.g. the level "y" of a factor "a" beside a variable "ay"
    stop(sprintf(paste0("the regressor column%s %s would appear twice (two terms of the ",
                        "formula give columns of that name, such as a factor's level and ",
                        "a variable); rename the variable or the factor level"),
                 if (length(twice) > 1) "s" else "", paste0("'", twice, "'", collapse = ", ")),
         call. = FALSE)
  bad <- which(grepl(reserved_name_pattern, cols))
  if (!length(bad)) return(invisible())
  labels <- attr(tt, "term.labels")[attr(X, "assign")[bad]]
  what <- ifelse(labels == cols[bad], sprintf("'%s'", cols[bad]),
                 sprintf("'%s' (from the term '%s')", cols[bad], labels))
  stop(sprintf(paste0("the regressor column%s %s %s the name of a model parameter ",
                      "(the names rho, rho_<name>, rho1, rho2, ..., phi, lambda, sigma2, ",
                      "sigma2_mu, tau, eta, eta_<name> are taken): rename the variable ",
                      "(or the factor level) in 'data', for example to '%s'"),
               if (length(bad) > 1) "s" else "", paste(what, collapse = ", "),
               if (length(bad) > 1) "have" else "has",
               paste0("my_", cols[bad[1L]])), call. = FALSE)
}

# The rank is judged on the equilibrated columns (each divided by its root
# mean square), so that the units of a regressor do not decide it.
frame_check_rank <- function(X) {
  p <- ncol(X)
  if (!p) return(invisible())
  s <- design_scales(list(X = X))$x
  q <- qr(X / rep(s, each = nrow(X)), tol = 1e-9)
  if (q$rank < p) {
    alias <- colnames(X)[q$pivot[seq.int(q$rank + 1L, p)]]
    stop(sprintf(paste0("the regressors are collinear: %s %s a linear ",
                        "combination of the others (after the transformation ",
                        "of the model); remove %s"),
                 paste0("'", alias, "'", collapse = ", "),
                 if (length(alias) > 1) "are each" else "is",
                 if (length(alias) > 1) "them" else "it"), call. = FALSE)
  }
}

# ---- rows of the data: subset and missing values ---------------------------

# Applies `subset` (a logical vector over the rows of `data`, NA counting as
# FALSE, or row numbers) and `na.action` (na.fail, the default, or na.omit
# over the index columns and the model's variables).  Returns the rows kept
# and how many each step dropped.
frame_rows <- function(data, formula, index, subset = NULL, na.action = NULL) {
  n0 <- nrow(data)
  drop_subset <- 0L
  if (!is.null(subset)) {
    if (is.logical(subset) && length(subset) == n0) {
      keep <- which(subset %in% TRUE)
    } else if (is.numeric(subset) && !anyNA(subset) && all(subset == round(subset)) &&
               (all(subset >= 1 & subset <= n0) || all(subset <= -1 & subset >= -n0))) {
      keep <- seq_len(n0)[subset]
    } else {
      stop(sprintf(paste0("'subset' must be a logical vector with one value per row ",
                          "of 'data' (%d) or row numbers of 'data'"), n0), call. = FALSE)
    }
    if (!length(keep)) stop("'subset' selects no rows of 'data'", call. = FALSE)
    drop_subset <- n0 - length(keep)
    data <- data[keep, , drop = FALSE]
  }
  how <- na_action_name(na.action)
  drop_na <- 0L
  if (how == "na.omit") {
    vars <- intersect(c(index, all.vars(formula)), names(data))
    ok <- stats::complete.cases(data[vars])
    drop_na <- sum(!ok)
    if (!any(ok)) stop("every row of 'data' has a missing value in the model's variables",
                       call. = FALSE)
    data <- data[ok, , drop = FALSE]
  }
  list(data = data, dropped = c(subset = drop_subset, na = drop_na))
}

na_action_name <- function(na.action) {
  if (is.null(na.action)) return("na.fail")
  if (is.character(na.action) && length(na.action) == 1L &&
      na.action %in% c("na.fail", "na.omit")) return(na.action)
  if (identical(na.action, stats::na.fail)) return("na.fail")
  if (identical(na.action, stats::na.omit)) return("na.omit")
  stop(paste0("'na.action' must be na.fail (missing values are refused) or na.omit ",
              "(rows with missing values are dropped, which may leave the panel unbalanced)"),
       call. = FALSE)
}

# A note on the rows that subset and na.action dropped.
rows_note <- function(dropped) {
  if (is.null(dropped) || !any(dropped > 0)) return(NULL)
  parts <- c(if (dropped[["subset"]] > 0) sprintf("%d by 'subset'", dropped[["subset"]]),
             if (dropped[["na"]] > 0) sprintf("%d with missing values (na.omit)", dropped[["na"]]))
  sprintf("rows dropped: %s", paste(parts, collapse = ", "))
}

# The frame with another response y_raw (untransformed, stacked in the
# frame's row order): the refits of the bootstrap.  A dynamic frame gets
# the lags of the new response (dynamic_with_lags()).  Everything the frame
# derives from the response is recomputed by the constructor's own
# transformation, frame_transform(), handed no regressors (the design does
# not change); regressors, networks and counts are kept.
frame_with_response <- function(frame, y_raw) {
  y_raw <- as.numeric(y_raw)
  if (length(y_raw) != length(frame$y_raw))
    stop(sprintf("the new response has %d values for the %d rows of the model frame",
                 length(y_raw), length(frame$y_raw)), call. = FALSE)
  # the lags of the response are regressors of a dynamic model (R/dynamic.R)
  if (!is.null(frame$dynamic) && !identical(frame$dynamic$mode, "none"))
    frame <- dynamic_with_lags(frame, y_raw)
  none <- matrix(0, length(y_raw), 0L)
  attr(none, "assign") <- integer(0)
  tr <- frame_transform(y_raw, none, frame$effects, frame$N, frame$T, frame$terms,
                        FALSE, frame$W, isTRUE(frame$lee_yu), layout = layout_of(frame))
  for (nm in setdiff(names(tr), c("X", "X_raw", "dropped", "durbin"))) frame[[nm]] <- tr[[nm]]
  frame$y_raw <- y_raw
  r <- attr(frame$terms, "response")
  if (is.data.frame(frame$model) && isTRUE(r > 0))
    frame$model[[r]][frame$order] <- y_raw
  frame
}
