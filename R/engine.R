# The engine interface.  An engine is one answer to the question "what is
# the profile log-likelihood of this model frame at these parameters?";
# pnam() and everything after the fit (standard errors, plots, inference)
# talk to the model only through it.  Every engine is a list with
#
#   name                      a short label ("dense", "structured", ...);
#   params                    names of the nonlinear parameters, in order:
#                             the network coefficients, then "phi" (random
#                             effects), then "lambda" (error network);
#   objective(theta)          minus the profile log-likelihood at the unnamed
#                             vector theta (beta and sigma2 at their GLS
#                             values); Inf (or NaN) where it is undefined;
#   gls(theta)                list(beta (named), sigma2, residuals, fitted),
#                             stacked period-major as the frame;
#   loglik(theta, beta, sigma2)
#                             the full Gaussian log-likelihood,
#
# such that loglik(theta, g$beta, g$sigma2) == -objective(theta) for
# g <- gls(theta).  Engines may add descriptive elements (storage,
# factorisation).  The engines:
#   engine_dense()       the native routines on n x n matrices (any network);
#   engine_structured()  Kronecker structure of time-invariant N x N networks.

# Engine choice.  The structured engine (another file of the package) is
# looked up by name, so the dense engine works on its own.
pnam_engine <- function(frame, engine = c("auto", "dense", "structured"),
                        logdet = "auto", logdet_control = list()) {
  engine <- choose_arg(engine, c("auto", "dense", "structured"), "engine")
  logdet <- choose_arg(logdet, c("auto", "exact", "approximate"), "logdet")
  ns <- asNamespace("sorvane")
  have <- exists("engine_structured", envir = ns, inherits = FALSE) &&
    exists("structured_applies", envir = ns, inherits = FALSE)
  applies <- function() have && isTRUE(get("structured_applies", envir = ns)(frame))
  if (engine == "structured") {
    if (!have) stop("the structured engine is not available in this build of sorvane",
                    call. = FALSE)
    if (!applies())
      stop("the structured engine needs every network (W and M) to be N x N, the same in every period; use engine = \"dense\"",
           call. = FALSE)
  }
  if (engine == "structured" || (engine == "auto" && applies()))
    return(get("engine_structured", envir = ns)(frame, logdet = logdet,
                                                 logdet_control = logdet_control))
  # the dense engine's log-determinants are exact, from n x n LU factors
  if (logdet == "approximate")
    stop("approximate log-determinants need the structured engine: every network (W and M) N x N and the same in every period",
         call. = FALSE)
  engine_dense(frame)
}

