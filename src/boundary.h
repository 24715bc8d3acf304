// The failure path of the call wrappers.
//
// Rcpp's END_RCPP, with one change: the condition's "call" is the R
// function call that issued the .Call.  (Rcpp looks the stack up with
// sys.calls() evaluated at top level, which sees no frames at all.)
#ifndef SORVANE_BOUNDARY_H
#define SORVANE_BOUNDARY_H

#include "sorvane.h"

namespace sorvane {
// Evaluates the closure's list of active calls and returns the entry before the last, since the
// last is the closure's own: for f(), g(), closure it gives g(). With only the closure on the
// stack it returns R_NilValue. The result is unprotected, so the caller must protect it before
// allocating again.
SEXP calling_function_call();
// The condition's class comes from the demangled dynamic type of ex, so a derived exception keeps
// its own class. With include_call false, both the call and the C++ stack stay NULL. The stored
// stack trace is cleared at the end so that a later error cannot pick it up. The result is
// returned unprotected.
SEXP error_condition(const std::exception& ex, bool include_call);
// Copies the exception's stack trace to R first, because the two-argument overload reads it back
// from there; include_call() then decides whether it is used.
SEXP error_condition(const Rcpp::exception& ex);
}  // namespace sorvane

// Closes the try block opened by BEGIN_RCPP, which also declares the variables used here. The
// handlers only record an outcome (1 interrupt, 2 error condition, 3 pending R jump); the calls
// that may longjmp come after them, once the exception object has been destroyed. Rcpp::exception
// must be caught before its base std::exception, or its own include_call() setting would be
// ignored. nprot counts each PROTECT for the final UNPROTECT.
#define SORVANE_END_RCPP                                                       \
  }                                                                            \
  catch (Rcpp::internal::InterruptedException & __ex__) {                      \
    rcpp_output_type = 1;                                                      \
  }                                                                            \
  catch (Rcpp::LongjumpException & __ex__) {                                   \
    rcpp_output_type = 3;                                                      \
    rcpp_output_condition = __ex__.token;                                      \
  }                                                                            \
  catch (Rcpp::exception & __ex__) {                                           \
    rcpp_output_type = 2;                                                      \
    rcpp_output_condition = PROTECT(sorvane::error_condition(__ex__));         \
    ++nprot;                                                                   \
  }                                                                            \
  catch (std::exception & __ex__) {                                            \
    rcpp_output_type = 2;                                                      \
    rcpp_output_condition = PROTECT(sorvane::error_condition(__ex__, true));   \
    ++nprot;                                                                   \
  }                                                                            \
  catch (...) {                                                                \
    rcpp_output_type = 2;                                                      \
    rcpp_output_condition =                                                    \
        PROTECT(string_to_try_error("c++ exception (unknown reason)"));        \
    ++nprot;                                                                   \
  }                                                                            \
  if (rcpp_output_type == 1) {                                                 \
    Rf_onintr();                                                               \
  }                                                                            \
  if (rcpp_output_type == 2) {                                                 \
    SEXP expr = PROTECT(Rf_lang2(stop_sym, rcpp_output_condition));            \
    ++nprot;                                                                   \
    Rf_eval(expr, R_BaseEnv);                                                  \
  }                                                                            \
  if (rcpp_output_type == 3) {                                                 \
    Rcpp::internal::resumeJump(rcpp_output_condition);                         \
  }                                                                            \
  UNPROTECT(nprot);                                                            \
  return R_NilValue;

#endif
