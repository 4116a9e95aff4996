/*
 * Represents each point-group operation as a signed permutation of the basis functions, and uses
 * it to symmetrise matrices and to label orbitals. The constructor fills the tables once:
 * operation g sends function f to function_maps_[g][f] with the sign phases_[g][f]. The other
 * methods only read these tables, so they describe the basis as it was at construction.
 */
#include "nivra/molecule/basis_symmetrizer.hpp"
#include "foundation/detail/thread_policy.hpp"

#include <stdexcept>
#include <string>

#include "molecule/detail/shell_image.hpp"

namespace nivra {

// Gives the sign that function k of a shell picks up when the axes with negative sx, sy or sz are
// reversed. Only the signs of the three values matter, and an index out of range yields 1.
double get_universal_phase(bool pure, int l, int k, double sx, double sy, double sz) {
    int const nx = sx < 0.0 ? 1 : 0;
    int const ny = sy < 0.0 ? 1 : 0;
    int const nz = sz < 0.0 ? 1 : 0;
    auto sign = [](int power) { return (power % 2 == 0) ? 1.0 : -1.0; };
    if (l < 0 || k < 0) return 1.0;

    if (!pure) {
        int idx = 0;
        // Cartesian functions run with lx falling, then ly: for l = 2 the order is xx, xy, xz, yy,
        // yz, zz. Reversing x alone gives k = 1 (xy) the sign -1.
        for (int lx = l; lx >= 0; --lx)
            for (int ly = l - lx; ly >= 0; --ly, ++idx)
                if (idx == k) return sign(lx * nx + ly * ny + (l - lx - ly) * nz);
        return 1.0;
    }
    // Pure p functions are ordered x, y, z and not by m, so the general rule below does not apply
    // to them.
    if (l == 1) {
        if (k == 0) return nx ? -1.0 : 1.0;
        if (k == 1) return ny ? -1.0 : 1.0;
        if (k == 2) return nz ? -1.0 : 1.0;
        return 1.0;
    }
    if (k > 2 * l) return 1.0;
    // Real solid harmonics: m >= 0 goes like Re(x + iy)^m z^(l-m), m < 0 like Im(x + iy)^|m| z^(l-|m|),
    // times even functions of z and r^2.
    int const m = k - l;
    if (m >= 0) return sign(m * nx + (l - m) * nz);
    int const am = -m;
    // l + am has the same parity as l - am. For l = 2 and k = 0, am is 2 and the power is 3 nx +
    // ny + 4 nz, the sign of xy.
    return sign((am + 1) * nx + ny + (l + am) * nz);
}

// The arguments are kept as pointers, so they should outlive this object.
BasisSymmetrizer::BasisSymmetrizer(BasisSet const& basis, PointGroup const& group, PetiteList const& petite_list)
    : basis_(&basis), group_(&group), petite_list_(&petite_list) {
    build_map_and_matrices();
}

void BasisSymmetrizer::build_map_and_matrices() {
    auto const& ops = group_->get_operations();
    int const n = static_cast<int>(basis_->n_shells());
    std::size_t const nops = ops.size();
    nbf_ = basis_->n_basis_functions();
    std::vector<int> const offset = basis_->shell_to_basis_function_map();

    shell_maps_.assign(nops, std::vector<int>(n, -1));
    function_maps_.assign(nops, std::vector<int>(nbf_, -1));
    phases_.assign(nops, std::vector<double>(nbf_, 0.0));

    for (std::size_t g = 0; g < nops; ++g) {
        Eigen::Matrix3d const& R = ops[g].matrix;
        // Only the diagonal is read, so the operations must be diagonal with entries +1 or -1; the
        // 0.1 merely separates these two values.
        double const sx = R(0, 0) > 0.1 ? 1.0 : -1.0;
        double const sy = R(1, 1) > 0.1 ? 1.0 : -1.0;
        double const sz = R(2, 2) > 0.1 ? 1.0 : -1.0;
        for (int i = 0; i < n; ++i) {
            Shell const& sh = basis_->shell(i);
            int const j = detail::find_image_shell(*basis_, R * detail::shell_position(sh), i);
            if (j < 0) {
                // Without an image the operation would silently drop this shell from every
                // symmetrised matrix and the SCF energy would come out wrong.
                throw std::invalid_argument(
                    "BasisSymmetrizer: basis set is not symmetric under the point group (build it on "
                    "get_aligned_molecule())");
            }
            shell_maps_[g][i] = j;
            int const nf = sh.n_functions();
            for (int f = 0; f < nf; ++f) {
                // The image shell has the same angular momentum, so the f-th function goes to the
                // f-th function of the image.
                function_maps_[g][offset[i] + f] = offset[j] + f;
                phases_[g][offset[i] + f] = get_universal_phase(sh.pure, sh.l(), f, sx, sy, sz);
            }
        }
    }
}

Eigen::MatrixXd BasisSymmetrizer::op_matrix(int g) const {
    if (g < 0 || g >= n_operations())
        throw std::out_of_range("BasisSymmetrizer::op_matrix: no operation " + std::to_string(g));
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(nbf_, nbf_);
    // Column f has its single nonzero entry in the row of the image, so the matrix times a
    // coefficient vector gives the transformed orbital.
    for (std::size_t f = 0; f < nbf_; ++f) M(function_maps_[g][f], f) = phases_[g][f];
    return M;
}

void BasisSymmetrizer::symmetrize(Eigen::MatrixXd& A) const {
    std::size_t const nops = shell_maps_.size();
    if (nops == 0) return;
    if (static_cast<std::size_t>(A.rows()) != nbf_ || static_cast<std::size_t>(A.cols()) != nbf_)
        throw std::invalid_argument("BasisSymmetrizer::symmetrize: matrix is " + std::to_string(A.rows()) + " x " +
                                    std::to_string(A.cols()) + ", expected " + std::to_string(nbf_) + " x " +
                                    std::to_string(nbf_));
    // (M^T A M)(i, j) = p_i p_j A(img i, img j): one gather per element instead of two
    // dense products. Operations are accumulated in list order, as the dense form would.
    // Threads only pay off for large bases: below that the pass over N * nbf^2 elements is
    // shorter than waking the team on a busy machine.
    long const n = static_cast<long>(nbf_);
    // Results are gathered in a second matrix because every column may read from any other column
    // of A. Each thread writes only its own columns, which Eigen stores contiguously.
    Eigen::MatrixXd acc = Eigen::MatrixXd::Zero(n, n);
    double const inv = static_cast<double>(nops);
#pragma omp parallel for schedule(static) if (n >= 512) num_threads(utils::thread_budget())
    for (long j = 0; j < n; ++j) {
        double* out = acc.data() + j * n;
        for (std::size_t g = 0; g < nops; ++g) {
            int const* img = function_maps_[g].data();
            double const* ph = phases_[g].data();
            double const* col = A.data() + static_cast<long>(img[j]) * n;
            double const pj = ph[j];
            for (long i = 0; i < n; ++i) out[i] += (ph[i] * pj) * col[img[i]];
        }
        for (long i = 0; i < n; ++i) out[i] /= inv;
    }
    A.swap(acc);
}

// Applies each operation to an orbital and takes the cosine between image and original: near -1
// means odd, near +1 even.
std::vector<int> BasisSymmetrizer::assign_mo_irreps(Eigen::MatrixXd const& C, double /*threshold*/) const {
    std::size_t const nops = shell_maps_.size();
    std::vector<int> labels(C.cols(), 0);
    if (nops == 0) return labels;
    if (static_cast<std::size_t>(C.rows()) != nbf_)
        throw std::invalid_argument("BasisSymmetrizer::assign_mo_irreps: coefficient matrix has " +
                                    std::to_string(C.rows()) + " rows, expected " + std::to_string(nbf_));
    Eigen::VectorXd v(nbf_);
    for (Eigen::Index c = 0; c < C.cols(); ++c) {
        auto const col = C.col(c);
        unsigned flags = 0;
        for (std::size_t g = 0; g < nops; ++g) {
            for (std::size_t f = 0; f < nbf_; ++f) v(function_maps_[g][f]) = phases_[g][f] * col(f);
            double const d = col.dot(v);
            double const nrm = col.norm() * v.norm();
            // The norm test avoids dividing by zero, so a zero column gets label 0. An orbital of
            // mixed symmetry, with a cosine around 0, counts as even. The shift needs fewer than
            // 33 operations.
            if (nrm > 1e-10 && d / nrm < -0.5) flags |= 1u << g;
        }
        // Bits 1, 2 and 4 of flags become bits 0, 1 and 2 of the label: odd under operations 1 and
        // 4 but even under 2 gives 1 + 4 = 5. The labels therefore depend on the order in which
        // the group lists its operations.
        labels[c] = static_cast<int>(((flags >> 1) & 1u) | (((flags >> 2) & 1u) << 1) | (((flags >> 4) & 1u) << 2));
    }
    return labels;
}

}  // namespace nivra
