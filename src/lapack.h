// Direct LAPACK kernels that Armadillo's public interface does not expose.
#ifndef SORVANE_LAPACK_H
#define SORVANE_LAPACK_H

namespace sorvane {

bool lu_solve_rcond(int n, double* a, double* b, double* rcond);

}  // namespace sorvane

#endif
