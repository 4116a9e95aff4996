#pragma once
// Building blocks of third-order Møller-Plesset energies: four contraction
// kernels that reduce amplitude and integral tensors to one energy term each,
// and a named store of four-index tensors.
//
// The kernels do not know about spin: the caller picks the spin blocks
// (antisymmetrised or plain integrals) and the prefactor. In a spin-orbital
// basis, with T(i,j,a,b) = <ij||ab>/D_ijab,
//
//   E3 = contract_ladder_pp(T, <cd||ab>, 1/8)
//      + contract_ladder_hh(T, <kl||ij>, 1/8)
//      + contract_ring_ph (T, <kb||cj>, 1).
//
// Every tensor is column-major: element (i,j,k,l) of a tensor with extents
// (w,x,y,z) sits at i + w*(j + x*(k + y*l)). The kernels read that storage as
// matrices ("pair views"); the extents that fix the view sizes come from the
// first tensor argument (X5 for the mixed ring), the others must hold exactly
// the number of elements of their view or std::invalid_argument is thrown.

#include <map>
#include <string>

#include <unsupported/Eigen/CXX11/Tensor>

#include "nivra/export.hpp"

namespace nivra {

namespace kernels {

using Tensor4 = Eigen::Tensor<double, 4>;

// s * sum_{ijabcd} T(i,j,a,b) T(i,j,c,d) V(c,d,a,b).
// T has extents (w,x,y,z); V is read as a (y*z) x (y*z) matrix.
NIVRA_API double contract_ladder_pp(const Tensor4& T, const Tensor4& V, double s);

// s * sum_{ijklab} T(i,j,a,b) W(k,l,i,j) T(k,l,a,b).
// T has extents (w,x,y,z); W is read as a (w*x) x (w*x) matrix.
NIVRA_API double contract_ladder_hh(const Tensor4& T, const Tensor4& W, double s);

// s * sum_{ijkabc} T(i,j,a,b) T(i,k,a,c) X(k,c,j,b).
// T has extents (w,x,y,z) with x*z == w*y (occupied-occupied-virtual-virtual
// amplitudes); X is read as a (w*y) x (w*y) matrix.
NIVRA_API double contract_ring_ph(const Tensor4& T, const Tensor4& X, double s);

// s * <X5', X4'*X2' - X1'*X3>, where ' exchanges the two middle indices.
// With (w,x,y,z) the extents of X5, r = w*y and c = x*z: X1' is read as r x r,
// X2' as c x c, X3 (not swapped) as r x c and X4' as r x c.
NIVRA_API double contract_ring_mixed_exchange(const Tensor4& X1, const Tensor4& X2, const Tensor4& X3,
                                              const Tensor4& X4, const Tensor4& X5, double s);

}  // namespace kernels

// A named store of four-index tensors for a UMP3 calculation. Not synchronised:
// callers serialise allocate/free/clear_all on one workspace.
class NIVRA_API UMP3Workspace {
public:
    // Gives the entry `name` (created if absent) the extents (d0,d1,d2,d3). When
    // the element count is unchanged the storage and its values are kept and only
    // the extents change; otherwise the old storage is released and new,
    // uninitialised storage is obtained. Throws std::invalid_argument for a
    // negative extent (the store is left untouched) and std::bad_alloc when the
    // storage cannot be obtained (the entry then stays, empty, with extents 0).
    Eigen::Tensor<double, 4>& allocate(const std::string& name, long d0, long d1, long d2,
                                       long d3);

    // Throws std::runtime_error when `name` is not stored.
    Eigen::Tensor<double, 4>& get(const std::string& name);

    // Releases the entry; an unknown name is ignored.
    void free(const std::string& name);

    void clear_all();

    // Sum of 8 bytes per element over all entries, in MiB.
    double get_memory_usage_mb() const;

    std::map<std::string, Eigen::Tensor<double, 4>> tensors;
};

}  // namespace nivra
