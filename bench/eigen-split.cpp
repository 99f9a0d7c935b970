// Where the eigenvalues' time goes: the solver the package uses (Eigen's
// SelfAdjointEigenSolver, eigenvalues only) at n = 1000, 1500 and 2000,
// split into the reduction to tridiagonal form and the implicit QR sweeps
// on the tridiagonal matrix.  bench/eigen-split.sh compiles it once per
// build of the numeric cores, with that build's flags.
#include <Eigen/Eigenvalues>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main() {
    for (const Eigen::Index n : {1000, 1500, 2000}) {
        const Eigen::MatrixXd X = Eigen::MatrixXd::Random(n, n);
        const Eigen::MatrixXd S = X + X.transpose();
        double whole = 1e300, reduction = 1e300, sweeps = 1e300;
        for (int run = 0; run < 3; ++run) {
            double t = seconds();
            Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(S, Eigen::EigenvaluesOnly);
            whole = std::min(whole, seconds() - t);
            t = seconds();
            Eigen::MatrixXd work = S;
            Eigen::VectorXd diagonal(n), offDiagonal(n - 1);
#if EIGEN_VERSION_AT_LEAST(3, 4, 0)
            Eigen::VectorXd householder(n - 1);
            Eigen::internal::tridiagonalization_inplace(work, diagonal, offDiagonal, householder,
                                                        false);
#else
            Eigen::internal::tridiagonalization_inplace(work, diagonal, offDiagonal, false);
#endif
            reduction = std::min(reduction, seconds() - t);
            t = seconds();
            Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> tridiagonal;
            tridiagonal.computeFromTridiagonal(diagonal, offDiagonal, Eigen::EigenvaluesOnly);
            sweeps = std::min(sweeps, seconds() - t);
            if ((tridiagonal.eigenvalues() - solver.eigenvalues()).cwiseAbs().maxCoeff() >
                1e-8 * solver.eigenvalues().cwiseAbs().maxCoeff())
                std::printf("n = %ld: the split disagrees with the solver\n", static_cast<long>(n));
        }
        std::printf(
            "n = %4ld: solver %.3f s; tridiagonal reduction %.3f s (%.0f%%, %.1f GFLOP/s "
            "at 4/3 n^3); QR sweeps %.3f s\n",
            static_cast<long>(n), whole, reduction, 100 * reduction / (reduction + sweeps),
            4.0 / 3.0 * n * n * n / reduction / 1e9, sweeps);
    }
    return 0;
}
