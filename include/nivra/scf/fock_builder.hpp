#pragma once
// Integral-direct Fock builder: contracts shell quartets (PQ|RS) from the
// engine with the density change since the previous call, screened by Schwarz
// bounds times shell-pair density bounds.

#include <cstddef>
#include <memory>

#include <Eigen/Dense>

#include "nivra/molecule/basis_set.hpp"

#include "nivra/export.hpp"

namespace nivra {

class IntegralEngine;
class PetiteList;
class IncoreERIStore;

class NIVRA_API FockBuilder {
public:
    // Keeps a share of the engine and a reference to the basis (which must
    // outlive the builder); copies the core Hamiltonian and the shell Schwarz
    // matrix Q(P, Q) = sqrt(max |(PQ|PQ)|).
    FockBuilder(std::shared_ptr<IntegralEngine> engine, BasisSet const& basis,
                Eigen::MatrixXd const& h_core, Eigen::MatrixXd const& schwarz);

    // With a petite list only its unique quartets are visited, each weighted;
    // the result is then a skeleton matrix that the caller symmetrises.
    // Not owned; nullptr switches symmetry off.
    void set_petite_list(PetiteList const* petite_list) { petite_list_ = petite_list; }

    // With a store, blocks are read from it instead of being computed (the
    // in-core mode); the store's quartets (and weights) replace the petite
    // list. Not owned; nullptr returns to integral-direct builds.
    void set_store(IncoreERIStore const* store) { store_ = store; }

    // The next compute() is a full build.
    void reset();

    // Closed shell when Db is empty or the same object as Da: Fa = h + 2J[Da] - K[Da]
    // and Fb is not touched. Open shell: Fa = h + J[Da+Db] - K[Da],
    // Fb = h + J[Da+Db] - K[Db]. Densities are per spin.
    void compute(Eigen::MatrixXd const& Da, Eigen::MatrixXd const& Db, Eigen::MatrixXd& Fa,
                 Eigen::MatrixXd& Fb);

    // Shell quartets whose integrals the last compute() requested (or read
    // from the store).
    std::size_t last_quartet_count() const { return last_quartets_; }

private:
    std::shared_ptr<IntegralEngine> engine_;
    BasisSet const* basis_;
    int nbf_;
    Eigen::MatrixXd h_core_;
    Eigen::MatrixXd schwarz_;
    Eigen::MatrixXd g_alpha_;
    Eigen::MatrixXd g_beta_;
    bool first_build_ = true;
    Eigen::MatrixXd d_prev_alpha_;
    Eigen::MatrixXd d_prev_beta_;
    PetiteList const* petite_list_ = nullptr;
    IncoreERIStore const* store_ = nullptr;
    std::size_t last_quartets_ = 0;
};

}  // namespace nivra
