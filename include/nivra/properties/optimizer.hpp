#pragma once
// Geometry optimisation over Cartesian nuclear coordinates for any gradient function:
// steepest descent, Polak-Ribiere conjugate gradient or BFGS on the inverse Hessian, with
// optional Armijo backtracking and (BFGS) a trust radius. Bohr, Hartree, Hartree/bohr.

#include <functional>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "nivra/molecule/molecule.hpp"
#include "nivra/properties/gradient_result.hpp"

#include "nivra/export.hpp"

namespace nivra {
namespace gradient {

struct NIVRA_API OptConfig {
    int algorithm = 2;                       // 0 steepest descent, 1 conjugate gradient, 2 BFGS
    double max_force_threshold = 4.5e-4;     // largest |gradient component|
    double rms_force_threshold = 3e-4;
    double max_step_threshold = 1.8e-3;      // bohr
    double rms_step_threshold = 1.2e-3;      // bohr
    double energy_change_threshold = 1e-6;   // Hartree
    int max_iterations = 100;
    bool use_line_search = true;
    double line_search_initial_alpha = 1.0;
    double line_search_shrink = 0.5;
    double line_search_c1 = 1e-4;
    int line_search_max_trials = 20;
    double trust_radius = 0.3;               // bohr, BFGS only
    int print_level = 1;                     // 0 silent, 1 table and summary, 2 also geometries
    bool print_geometry = true;
};

struct NIVRA_API OptResult {
    bool converged = false;
    int n_iterations = 0;
    Molecule final_molecule;
    double final_energy = 0.0;
    Eigen::VectorXd final_gradient;
    double final_max_force = 0.0;
    double final_rms_force = 0.0;
    double final_energy_change = 0.0;  // |last two energies|; 0 with fewer than two
    std::vector<double> energy_history;     // energy before each step
    std::vector<double> max_force_history;  // largest gradient component before each step
    std::vector<double> rms_force_history;
    std::string algorithm_name;
    std::string message;
};

class NIVRA_API GeometryOptimizer {
public:
    using GradientFunction = std::function<GradientResult(Molecule const&)>;

    GeometryOptimizer(GradientFunction gradient_function, OptConfig const& config);

    // A whole run from start. std::invalid_argument for an algorithm outside 0-2; every
    // gradient of the function must have 3N components (std::runtime_error
    // "Gradient size mismatch: expected 3N but got L" otherwise). Exceptions of the gradient
    // function propagate, the optimiser keeping the state it had reached.
    OptResult optimize(Molecule const& start);
    // One step; true when the convergence criteria hold after it.
    bool step();

    void steepest_descent_step();
    void conjugate_gradient_step();
    void bfgs_step();
    void initialize_bfgs_hessian();
    // Inverse-Hessian BFGS update; skipped when s.y < 1e-10. Vectors of another length than
    // H throw std::invalid_argument, as do a direction or coordinates that do not fit the
    // current molecule in line_search and coords_to_molecule.
    void update_bfgs_hessian(Eigen::VectorXd const& s, Eigen::VectorXd const& y);
    Eigen::VectorXd apply_trust_region(Eigen::VectorXd const& step);
    // Armijo backtracking along direction; trial gradients are discarded.
    double line_search(Eigen::VectorXd const& direction);
    bool check_convergence(Eigen::VectorXd const& step);
    // RMS and largest |v_i|; both 0 for an empty vector.
    void compute_statistics(Eigen::VectorXd const& v, double& rms, double& max);

    Eigen::VectorXd molecule_to_coords(Molecule const& molecule) const;
    Molecule coords_to_molecule(Eigen::VectorXd const& coords) const;

    void print_header();
    void print_iteration(int iteration, Eigen::VectorXd const& step);
    void print_results(OptResult const& result);

    // Current state, for inspection.
    Eigen::MatrixXd const& inverse_hessian() const { return H; }
    Eigen::VectorXd const& direction() const { return d; }
    Eigen::VectorXd const& coordinates() const { return x; }
    Eigen::VectorXd const& current_gradient() const { return g; }
    double current_energy() const { return E; }

private:
    GradientResult evaluate(Molecule const& molecule);

    OptConfig config;
    GradientFunction gradient_function;
    Molecule molecule;
    Eigen::VectorXd x;
    Eigen::VectorXd g;
    double E = 0.0;
    Eigen::VectorXd d;
    Eigen::MatrixXd H;
    Eigen::VectorXd g_prev;
    std::vector<double> energy_history;
    std::vector<double> max_force_history;
    std::vector<double> rms_force_history;
};

}  // namespace gradient
}  // namespace nivra
