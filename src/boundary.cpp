// Conversions of R objects into the library's types.
//
// Numeric storage (double, integer, logical, complex, raw) is accepted and
// coerced to double with R's own coercion; anything else is refused with
// Rcpp's exception classes so that errors read as Rcpp's do.
#include "boundary.h"

namespace sorvane {

namespace {

bool numeric_storage(SEXP x) {
  switch (TYPEOF(x)) {
  case REALSXP:
  case INTSXP:
  case LGLSXP:
  case CPLXSXP:
  case RAWSXP:
    return true;
  default:
    return false;
  }
}

// Takes the data pointer of a coerced vector through the typed accessor of
// its storage, which expands an ALTREP vector in place.
void touch_data(SEXP y) {
  switch (TYPEOF(y)) {
  case REALSXP: (void)REAL(y); break;
  case INTSXP:  (void)INTEGER(y); break;
  case LGLSXP:  (void)LOGICAL(y); break;
  default: break;
  }
}

// R's coercion of x to the given storage, with its data pointer taken
// (which expands an ALTREP vector).  Run under unwind protection: an R error
// raised inside (a coercion warning turned into an error by
// options(warn = 2) or a calling handler that exits, an allocation failure)
// becomes Rcpp::LongjumpException, so the call's C++ objects are released
// and the random-number scope is left before R resumes the error.
SEXP coerce(SEXP x, SEXPTYPE type) {
  return Rcpp::unwindProtect([x, type]() -> SEXP {
    SEXP y = PROTECT(TYPEOF(x) == type ? x : Rf_coerceVector(x, type));
    if (Rf_xlength(y) > 0) touch_data(y);
    UNPROTECT(1);
    return y;
  });
}

[[noreturn]] void not_compatible(SEXP x, int target) {
  throw Rcpp::not_compatible(
      "Not compatible with requested type: [type=%s; target=%s].",
      Rf_type2char(TYPEOF(x)), Rf_type2char(target));
}

// Dimensions of a matrix argument: "dim" must have length 2 (checked before
// the storage type).
void matrix_dims(SEXP x, arma::uword& nr, arma::uword& nc) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_length(dim) != 2) throw Rcpp::not_a_matrix();
  if (!numeric_storage(x)) not_compatible(x, REALSXP);
  int r, c;
  if (TYPEOF(dim) == INTSXP) {
    r = INTEGER(dim)[0];
    c = INTEGER(dim)[1];
  } else {
    // R keeps "dim" as integers; be safe against other storage all the same.
    Rcpp::Shield<SEXP> d(Rf_coerceVector(dim, INTSXP));
    r = INTEGER(d)[0];
    c = INTEGER(d)[1];
  }
  if (r < 0 || c < 0 || (R_xlen_t)r * (R_xlen_t)c != Rf_xlength(x))
    throw Rcpp::not_a_matrix();
  nr = (arma::uword)r;
  nc = (arma::uword)c;
}

}  // namespace

arma::mat as_matrix(SEXP x) {
  arma::uword nr, nc;
  matrix_dims(x, nr, nc);
  Rcpp::Shield<SEXP> y(coerce(x, REALSXP));
  arma::mat out(nr, nc);  // Armadillo's size check applies here
  if (out.n_elem > 0) std::copy(REAL(y), REAL(y) + out.n_elem, out.memptr());
  return out;
}

arma::vec as_column(SEXP x) {
  if (!numeric_storage(x)) not_compatible(x, REALSXP);
  const R_xlen_t len = Rf_xlength(x);
  if (len > (R_xlen_t)ARMA_MAX_UWORD) size_limit_error();
  Rcpp::Shield<SEXP> y(coerce(x, REALSXP));
  arma::vec out((arma::uword)len);
  if (len > 0) std::copy(REAL(y), REAL(y) + len, out.memptr());
  return out;
}

double as_double(SEXP x) {
  const R_xlen_t len = Rf_xlength(x);
  if (len != 1)
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].",
                               (int)std::min<R_xlen_t>(len, INT_MAX));
  if (!numeric_storage(x)) not_compatible(x, REALSXP);
  Rcpp::Shield<SEXP> y(coerce(x, REALSXP));
  return REAL(y)[0];
}

bool as_flag(SEXP x) {
  const R_xlen_t len = Rf_xlength(x);
  if (len != 1)
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].",
                               (int)std::min<R_xlen_t>(len, INT_MAX));
  if (!numeric_storage(x)) not_compatible(x, LGLSXP);
  Rcpp::Shield<SEXP> y(coerce(x, LGLSXP));
  return LOGICAL(y)[0] != 0;  // NA counts as true
}

NetworkList as_network_list(SEXP x) {
  // A list is used as it is; anything else becomes one through as.list(),
  // evaluated in the global environment (so that as.list methods apply).
  // The object is handed to as.list() quoted: a symbol or a call given as
  // the argument is data, never code to run.  An as.list() method may
  // return something other than a list; that is refused here, before any
  // element is read.
  if (TYPEOF(x) == VECSXP) return NetworkList(x);
  Rcpp::Shield<SEXP> quote_fun(Rf_findFun(Rf_install("quote"), R_BaseEnv));
  Rcpp::Shield<SEXP> quoted(Rf_lang2(quote_fun, x));
  Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install("as.list"), quoted));
  Rcpp::Shield<SEXP> res(Rcpp::Rcpp_fast_eval(call, R_GlobalEnv));
  if (TYPEOF(res) != VECSXP) not_compatible(res, VECSXP);
  return NetworkList(res);
}

MatrixArg::MatrixArg(SEXP x) {
  arma::uword nr, nc;
  matrix_dims(x, nr, nc);
  held_ = coerce(x, REALSXP);
  // A read-only alias of the R vector's memory; nothing ever writes to it.
  if (nr * nc > 0) {
    view_.reset(new arma::mat(REAL(held_), nr, nc, false, true));
  } else {
    view_.reset(new arma::mat(nr, nc));
  }
}

}  // namespace sorvane

namespace sorvane {

// The innermost R function call active when the routine was invoked: the
// function that issued the .Call.  sys.calls() must run inside a function
// context to see the call stack, so it is evaluated through a throw-away
// closure whose own call is then dropped from the end of the list.
SEXP calling_function_call() {
  // `function() sys.calls()`, evaluated in the base environment, makes the
  // closure (its environment is then the base environment).
  Rcpp::Shield<SEXP> body(Rf_lang1(Rf_install("sys.calls")));
  Rcpp::Shield<SEXP> def(
      Rf_lang4(Rf_install("function"), R_NilValue, body, R_NilValue));
  Rcpp::Shield<SEXP> fun(Rcpp::Rcpp_fast_eval(def, R_BaseEnv));
  Rcpp::Shield<SEXP> expr(Rf_lang1(fun));
  Rcpp::Shield<SEXP> calls(Rcpp::Rcpp_fast_eval(expr, R_BaseEnv));
  SEXP prev = R_NilValue;
  for (SEXP cur = calls; cur != R_NilValue && CDR(cur) != R_NilValue;
       cur = CDR(cur))
    prev = cur;
  return prev == R_NilValue ? R_NilValue : CAR(prev);
}

SEXP error_condition(const std::exception& ex, bool include_call) {
  const std::string ex_class = demangle(typeid(ex).name());
  const std::string ex_msg = ex.what();
  Rcpp::Shelter<SEXP> shelter;
  SEXP call = R_NilValue, cppstack = R_NilValue;
  if (include_call) {
    call = shelter(calling_function_call());
    cppstack = shelter(rcpp_get_stack_trace());
  }
  SEXP classes = shelter(get_exception_classes(ex_class));
  SEXP condition = shelter(make_condition(ex_msg, call, cppstack, classes));
  rcpp_set_stack_trace(R_NilValue);
  return condition;
}

SEXP error_condition(const Rcpp::exception& ex) {
  ex.copy_stack_trace_to_r();
  return error_condition(ex, ex.include_call());
}

}  // namespace sorvane
