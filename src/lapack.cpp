// LU solve with a condition estimate, straight on R's LAPACK.
//
// Kept in a translation unit of its own: R's LAPACK prototypes and
// Armadillo's declare the same Fortran symbols with different types.
#define USE_FC_LEN_T
#include <R.h>
#include <R_ext/Lapack.h>
#ifndef FCONE
#define FCONE
#endif

#include <vector>

#include "lapack.h"

namespace sorvane {

// Solves A x = b for square A (n x n, column-major, overwritten by its LU
// factors); b is overwritten by x.  rcond receives LAPACK's estimate of the
// reciprocal condition number in the 1-norm, 0 when the factorisation meets
// an exactly zero pivot.  Returns false when no solution was computed.
bool lu_solve_rcond(int n, double* a, double* b, double* rcond) {
  *rcond = 0.0;
  if (n == 0) {
    *rcond = 1.0;
    return true;
  }
  std::vector<int> ipiv(n);
  std::vector<double> work(4 * (size_t)n);
  std::vector<int> iwork(n);
  int info = 0;
  const double anorm = F77_CALL(dlange)("1", &n, &n, a, &n, work.data() FCONE);
  F77_CALL(dgetrf)(&n, &n, a, &n, ipiv.data(), &info);
  if (info != 0) return false;
  F77_CALL(dgecon)("1", &n, a, &n, &anorm, rcond, work.data(), iwork.data(),
                   &info FCONE);
  if (info != 0) {
    *rcond = 0.0;
    return false;
  }
  const int nrhs = 1;
  F77_CALL(dgetrs)("N", &n, &nrhs, a, &n, ipiv.data(), b, &n, &info FCONE);
  return info == 0;
}

}  // namespace sorvane
