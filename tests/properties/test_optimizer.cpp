// Geometry optimiser mechanics on analytic model surfaces.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "gradient_fixtures.hpp"
#include "nivra/properties/optimizer.hpp"

using namespace nivra;
using namespace nivra::gradient;
using test_support::CaptureStream;
using test_support::StreamFormat;

namespace {

// Two atoms give the six coordinates that Quadratic(6) expects. z sets how far the start lies from
// the minimum; the model surfaces read coordinates and ignore the element.
Molecule two_atoms(double z) {
    Molecule m(0, 1);
    m.add_atom(1, 0.1, -0.2, 0.0);
    m.add_atom(1, 0.3, 0.1, z);
    return m;
}

// Flattens the positions as x, y, z per atom, so atom i starts at 3i. It is separate from the
// optimiser's own molecule_to_coords, which lets the tests compare against an independent
// conversion.
Eigen::VectorXd coords(Molecule const& m) {
    Eigen::VectorXd x(3 * static_cast<Eigen::Index>(m.n_atoms()));
    for (std::size_t i = 0; i < m.n_atoms(); ++i) {
        x[3 * static_cast<Eigen::Index>(i)] = m.atom(i).x;
        x[3 * static_cast<Eigen::Index>(i) + 1] = m.atom(i).y;
        x[3 * static_cast<Eigen::Index>(i) + 2] = m.atom(i).z;
    }
    return x;
}

// E = 1/2 (x - x0)^T A (x - x0) with a fixed, well-conditioned positive definite A.
struct Quadratic {
    Eigen::MatrixXd A;
    Eigen::VectorXd x0;
    // Counts evaluations. The tests pass the object through std::ref, because a std::function
    // would otherwise hold a copy and this counter would stay at 0.
    int calls = 0;
    // n must be three times the number of atoms, or the subtraction in operator() would mix
    // vectors of different length.
    explicit Quadratic(int n) {
        Eigen::MatrixXd B = Eigen::MatrixXd::Zero(n, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) B(i, j) = std::sin(1.0 + i + 2.0 * j);
        A = 0.3 * B * B.transpose() / n + 0.6 * Eigen::MatrixXd::Identity(n, n);
        x0 = Eigen::VectorXd::LinSpaced(n, 0.2, -0.3);
    }
    GradientResult operator()(Molecule const& m) {
        ++calls;
        const Eigen::VectorXd d = coords(m) - x0;
        GradientResult r;
        // A is symmetric, so A d is the exact gradient of the energy below. The two must agree,
        // since the line search judges energies by the slope taken from the gradient.
        r.gradient = A * d;
        r.energy = 0.5 * d.dot(A * d);
        return r;
    }
};

// Silent configuration with the other defaults kept, so line search and the 0.3 trust radius stay
// on unless a test changes them. Algorithm 0 is steepest descent, 1 conjugate gradient and 2 BFGS.
OptConfig quiet(int algorithm) {
    OptConfig c;
    c.algorithm = algorithm;
    c.print_level = 0;
    return c;
}

// Other tests lean on these values without setting them, among them the 20 line search trials, the
// 0.3 trust radius and the 4.5e-4 force threshold. Changing a default means revisiting those tests
// too.
TEST(optimizer, DefaultSettings) {
    const OptConfig c;
    EXPECT_EQ(c.algorithm, 2);
    EXPECT_EQ(c.max_force_threshold, 4.5e-4);
    EXPECT_EQ(c.rms_force_threshold, 3e-4);
    EXPECT_EQ(c.max_step_threshold, 1.8e-3);
    EXPECT_EQ(c.rms_step_threshold, 1.2e-3);
    EXPECT_EQ(c.energy_change_threshold, 1e-6);
    EXPECT_EQ(c.max_iterations, 100);
    EXPECT_TRUE(c.use_line_search);
    EXPECT_EQ(c.line_search_initial_alpha, 1.0);
    EXPECT_EQ(c.line_search_shrink, 0.5);
    EXPECT_EQ(c.line_search_c1, 1e-4);
    EXPECT_EQ(c.line_search_max_trials, 20);
    EXPECT_EQ(c.trust_radius, 0.3);
    EXPECT_EQ(c.print_level, 1);
    EXPECT_TRUE(c.print_geometry);
}

TEST(optimizer, BfgsSolvesAQuadraticInAtMostNPlusOneSteps) {
    Quadratic q(6);
    OptConfig c = quiet(2);
    // The start is farther from the minimum than 0.3, so the default radius would shorten the
    // early steps and the bound of n + 1 = 7 iterations would no longer be a fair demand.
    c.trust_radius = 10.0;
    GeometryOptimizer opt(std::ref(q), c);
    const Molecule start = two_atoms(0.1);
    const OptResult r = opt.optimize(start);
    EXPECT_TRUE(r.converged);
    EXPECT_LE(r.n_iterations, 7);
    // The position error is about the remaining force divided by the curvature: 4.5e-4 over the
    // smallest eigenvalue 0.6 gives 7.5e-4, so a much tighter limit would need tighter force
    // thresholds.
    EXPECT_LT((coords(r.final_molecule) - q.x0).cwiseAbs().maxCoeff(), 1e-3);
    EXPECT_EQ(r.algorithm_name, "BFGS");
    EXPECT_EQ(r.message, "Converged: All criteria satisfied");
    EXPECT_EQ(r.energy_history.size(), static_cast<std::size_t>(r.n_iterations));
    EXPECT_EQ(r.final_molecule.atom(1).atomic_number, 1);
}

TEST(optimizer, EveryAlgorithmReachesTheMinimum) {
    for (int algorithm : {0, 1, 2}) {
        Quadratic q(6);
        OptConfig c = quiet(algorithm);
        // Steepest descent gains accuracy by a roughly constant factor per step and can need many
        // more steps than BFGS, so the limit is raised above the default of 100.
        c.max_iterations = 500;
        GeometryOptimizer opt(std::ref(q), c);
        const OptResult r = opt.optimize(two_atoms(0.4));
        EXPECT_TRUE(r.converged) << algorithm;
        EXPECT_LT(r.final_max_force, 4.5e-4) << algorithm;
        EXPECT_LT(r.energy_history.back(), r.energy_history.front()) << algorithm;
    }
}

TEST(optimizer, BfgsUpdateSatisfiesTheSecantCondition) {
    Quadratic q(6);
    OptConfig c = quiet(2);
    // With no iterations, optimize still evaluates the start and sets up its state, here an
    // identity inverse Hessian. The test can then apply updates by hand.
    c.max_iterations = 0;
    GeometryOptimizer opt(std::ref(q), c);
    opt.optimize(two_atoms(0.1));
    EXPECT_TRUE(opt.inverse_hessian().isApprox(Eigen::MatrixXd::Identity(6, 6)));
    const Eigen::VectorXd s = Eigen::VectorXd::LinSpaced(6, 0.1, 0.6);
    // On a quadratic the gradient change over a step s is exactly A s, so this is a pair a real
    // run could produce, and its product s.y is positive because A is positive definite.
    const Eigen::VectorXd y = q.A * s;
    opt.update_bfgs_hessian(s, y);
    EXPECT_LT((opt.inverse_hessian() * y - s).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((opt.inverse_hessian() - opt.inverse_hessian().transpose()).cwiseAbs().maxCoeff(), 1e-14);
    // s.y below 1e-10 (here negative curvature) leaves H alone.
    const Eigen::MatrixXd before = opt.inverse_hessian();
    opt.update_bfgs_hessian(s, -y);
    EXPECT_EQ(opt.inverse_hessian(), before);
    Eigen::VectorXd tiny = Eigen::VectorXd::Zero(6);
    tiny[0] = 1e-6;
    // The curvature is positive here, but the product 1e-6 * 9e-11 falls below the limit, so the
    // cutoff is on the absolute size of s.y and not just its sign.
    opt.update_bfgs_hessian(tiny, tiny * 9e-5);  // s.y = 9e-17
    EXPECT_EQ(opt.inverse_hessian(), before);
}

TEST(optimizer, TrustRadiusCapsTheStepNorm) {
    // The surface is a placeholder: apply_trust_region is called without a preceding optimize and
    // takes a vector of length 3 that belongs to no molecule.
    GeometryOptimizer opt([](Molecule const&) { return GradientResult(); }, quiet(2));
    Eigen::VectorXd s = Eigen::VectorXd::Zero(3);
    s[1] = 0.6;
    // A step of norm 0.6 is scaled by 0.3 / 0.6 = 0.5, which keeps its direction. The second call
    // sits exactly on the radius and comes back unchanged.
    EXPECT_EQ(opt.apply_trust_region(s)[1], 0.3);
    s[1] = 0.3;
    EXPECT_EQ(opt.apply_trust_region(s)[1], 0.3);
}

TEST(optimizer, LineSearchTrials) {
    // Every trial energy is above the start: the search halves alpha each time.
    int calls = 0;
    auto uphill = [&](Molecule const& m) {
        GradientResult r;
        r.gradient = Eigen::VectorXd::Constant(3 * static_cast<Eigen::Index>(m.n_atoms()), 0.1);
        // The first evaluation, made by optimize, sets the reference energy 0; later ones return
        // 1.
        r.energy = calls++ == 0 ? 0.0 : 1.0;
        return r;
    };
    GeometryOptimizer opt(uphill, [] {
        OptConfig c = quiet(0);
        c.max_iterations = 0;
        return c;
    }());
    opt.optimize(two_atoms(0.5));
    // Along -g the slope is -6 * 0.01 = -0.06, so the sufficient decrease bound is slightly below
    // 0 for any positive alpha and a trial energy of 1 can't meet it.
    const Eigen::VectorXd d = -opt.current_gradient();
    // Starting from 1 keeps the trials off the zero-energy branch and makes the later total read
    // as one initial evaluation plus the trials.
    calls = 1;
    // Twenty failed trials halve alpha from 1 twenty times, giving about 9.5e-7. The search
    // returns this last value instead of reporting failure.
    EXPECT_DOUBLE_EQ(opt.line_search(d), std::pow(0.5, 20));
    EXPECT_EQ(calls, 21);
    // The trials changed nothing.
    EXPECT_EQ(opt.current_energy(), 0.0);
    EXPECT_EQ(opt.coordinates(), coords(two_atoms(0.5)));

    OptConfig none = quiet(0);
    // Without trials the initial alpha is returned untested: 0.7 comes back and the only
    // evaluation counted is the one from optimize.
    none.line_search_max_trials = 0;
    none.line_search_initial_alpha = 0.7;
    none.max_iterations = 0;
    calls = 0;
    GeometryOptimizer opt2(uphill, none);
    opt2.optimize(two_atoms(0.5));
    EXPECT_EQ(opt2.line_search(d), 0.7);
    EXPECT_EQ(calls, 1);
}

TEST(optimizer, ConjugateGradientSecondDirection) {
    Quadratic q(6);
    OptConfig c = quiet(1);
    // Without a line search the step is the direction itself, so the next point can be written in
    // closed form. The expected x1 uses all of d0, whose norm is above 0.5, so the 0.3 trust
    // radius must not shorten a conjugate gradient step.
    c.use_line_search = false;
    c.max_iterations = 1;
    GeometryOptimizer opt(std::ref(q), c);
    const Molecule start = two_atoms(0.4);
    opt.optimize(start);
    const Eigen::VectorXd g0 = q.A * (coords(start) - q.x0);
    const Eigen::VectorXd d0 = -g0;
    const Eigen::VectorXd x1 = coords(start) + d0;
    const Eigen::VectorXd g1 = q.A * (x1 - q.x0);
    EXPECT_LT((opt.current_gradient() - g1).cwiseAbs().maxCoeff(), 1e-14);
    // The second step of a run chooses its direction with two energies in the history.
    GeometryOptimizer run(std::ref(q), [] {
        OptConfig k = quiet(1);
        k.use_line_search = false;
        k.max_iterations = 2;
        return k;
    }());
    run.optimize(start);
    // The Polak-Ribière factor is clipped at 0, which turns a negative value into a restart along
    // the steepest descent direction.
    const double beta = std::max(0.0, g1.dot(g1 - g0) / g0.squaredNorm());
    Eigen::VectorXd expect = -g1 + beta * d0;
    // A direction that doesn't point downhill is replaced by -g1; the expected value follows the
    // same rule, so the test holds in either case.
    if (expect.dot(g1) >= 0) expect = -g1;
    EXPECT_LT((run.direction() - expect).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(optimizer, ZeroIterations) {
    Quadratic q(6);
    OptConfig c = quiet(2);
    c.max_iterations = 0;
    GeometryOptimizer opt(std::ref(q), c);
    const Molecule start = two_atoms(0.4);
    const OptResult r = opt.optimize(start);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.n_iterations, 0);
    EXPECT_TRUE(r.energy_history.empty());
    EXPECT_TRUE(r.max_force_history.empty());
    EXPECT_TRUE(r.rms_force_history.empty());
    EXPECT_EQ(r.message, "Maximum iterations reached");
    EXPECT_EQ(r.final_energy_change, 0.0);
    EXPECT_EQ(coords(r.final_molecule), coords(start));
    // One evaluation is needed even for zero iterations, because the result still reports the
    // energy and forces of the starting geometry.
    EXPECT_EQ(q.calls, 1);
}

TEST(optimizer, ConvergedOnTheFirstStep) {
    // The atoms sit exactly at x0, so the gradient and the first step are zero. One energy has no
    // predecessor, which is why the reported change is 0.
    Quadratic q(6);
    Molecule at_min(0, 1);
    at_min.add_atom(1, q.x0[0], q.x0[1], q.x0[2]);
    at_min.add_atom(1, q.x0[3], q.x0[4], q.x0[5]);
    GeometryOptimizer opt(std::ref(q), quiet(2));
    const OptResult r = opt.optimize(at_min);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.n_iterations, 1);
    EXPECT_EQ(r.energy_history.size(), 1u);
    EXPECT_EQ(r.final_energy_change, 0.0);
}

TEST(optimizer, NeverConvergingRunStopsAtTheLimit) {
    // A linear surface: the force never falls.
    auto slope = [](Molecule const& m) {
        GradientResult r;
        // The constant 0.01 is above both force thresholds, so the run can't converge. The energy
        // below has the same slope and falls steadily, so the line search always finds an
        // acceptable step.
        r.gradient = Eigen::VectorXd::Constant(3 * static_cast<Eigen::Index>(m.n_atoms()), 0.01);
        r.energy = 0.01 * coords(m).sum();
        return r;
    };
    OptConfig c = quiet(0);
    c.max_iterations = 5;
    GeometryOptimizer opt(slope, c);
    const OptResult r = opt.optimize(two_atoms(0.4));
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.n_iterations, 5);
    EXPECT_EQ(r.energy_history.size(), 5u);
    EXPECT_EQ(r.max_force_history.size(), 5u);
    EXPECT_EQ(r.rms_force_history.size(), 5u);
    EXPECT_EQ(r.algorithm_name, "Steepest Descent");
    EXPECT_EQ(r.message, "Maximum iterations reached");
    EXPECT_DOUBLE_EQ(r.final_energy_change, std::abs(r.energy_history[4] - r.energy_history[3]));
}

TEST(optimizer, CriteriaAtTheThresholdAreNotMet) {
    // Gradient with every component exactly at the max-force threshold, RMS below its own.
    const double t = 4.5e-4;
    auto flat = [&](Molecule const& m) {
        GradientResult r;
        r.gradient = Eigen::VectorXd::Zero(3 * static_cast<Eigen::Index>(m.n_atoms()));
        // One component carries the force, so the RMS is 4.5e-4 / sqrt(6) = 1.84e-4, below its own
        // threshold of 3e-4. The maximum force alone decides the outcome.
        r.gradient[0] = t;
        return r;
    };
    OptConfig c = quiet(0);
    c.max_iterations = 0;
    GeometryOptimizer opt(flat, c);
    opt.optimize(two_atoms(0.4));
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(6);
    EXPECT_FALSE(opt.check_convergence(zero));
    OptConfig looser = c;
    // The next double above t is enough to pass, which shows that the comparison is strict and has
    // no margin.
    looser.max_force_threshold = std::nextafter(t, 1.0);
    GeometryOptimizer opt2(flat, looser);
    opt2.optimize(two_atoms(0.4));
    EXPECT_TRUE(opt2.check_convergence(zero));
    // A step exactly at the step thresholds needs the energy criterion instead.
    Eigen::VectorXd s = Eigen::VectorXd::Zero(6);
    // The largest step equals its threshold and so fails, although the RMS step of 7.3e-4 passes.
    // No energies are in the history, so the change counts as 0 and meets the energy criterion.
    s[0] = 1.8e-3;
    EXPECT_TRUE(opt2.check_convergence(s));  // dE = 0 < 1e-6
}

TEST(optimizer, RefusedInputs) {
    Quadratic q(6);
    // The constructor accepts the unknown number; the refusal comes from optimize. Searching with
    // rfind from position 0 makes the check a prefix match, leaving the rest of the message free.
    OptConfig c = quiet(3);
    GeometryOptimizer bad_algorithm(std::ref(q), c);
    EXPECT_EQ(test_support::thrown_text<std::invalid_argument>([&] { bad_algorithm.optimize(two_atoms(0.4)); })
                  .rfind("GeometryOptimizer: algorithm must be 0, 1 or 2", 0),
              0u);
    GeometryOptimizer short_gradient(
        [](Molecule const&) {
            GradientResult r;
            r.gradient = Eigen::VectorXd::Zero(5);
            return r;
        },
        quiet(2));
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] { short_gradient.optimize(two_atoms(0.4)); }),
              "Gradient size mismatch: expected 6 but got 5");
    // Calling an empty std::function throws std::bad_function_call, and the optimiser lets it
    // through unchanged.
    GeometryOptimizer empty(GeometryOptimizer::GradientFunction(), quiet(2));
    EXPECT_THROW(empty.optimize(two_atoms(0.4)), std::bad_function_call);
    int calls = 0;
    GeometryOptimizer failing(
        [&](Molecule const& m) {
            // The third evaluation fails after the run has begun, and the caller must receive that
            // same exception with its text intact.
            if (++calls == 3) throw std::runtime_error("surface failed");
            return Quadratic(6)(m);
        },
        quiet(2));
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] { failing.optimize(two_atoms(0.4)); }),
              "surface failed");
}

TEST(optimizer, MismatchedVectorsAreRefused) {
    Quadratic q(6);
    OptConfig c = quiet(2);
    c.max_iterations = 0;
    GeometryOptimizer opt(std::ref(q), c);
    // This run fixes the problem size at six coordinates, against which the vectors of length 3
    // are then refused.
    opt.optimize(two_atoms(0.4));
    const Eigen::VectorXd three = Eigen::VectorXd::Ones(3);
    EXPECT_THROW(opt.line_search(three), std::invalid_argument);
    EXPECT_THROW(opt.update_bfgs_hessian(three, three), std::invalid_argument);
    EXPECT_THROW(opt.coords_to_molecule(three), std::invalid_argument);
}

TEST(optimizer, CoordinatesRoundTrip) {
    GeometryOptimizer opt([](Molecule const&) { return GradientResult(); }, quiet(2));
    const Molecule m = gradient_fixtures::water_distorted();
    const Eigen::VectorXd x = opt.molecule_to_coords(m);
    // Index 4 is 3 * 1 + 1, the y of atom 1, and index 8 is 3 * 2 + 2, the z of atom 2.
    EXPECT_EQ(x[4], m.atom(1).y);
    EXPECT_EQ(x[8], m.atom(2).z);
}

TEST(optimizer_report, HeaderRowsAndSummary) {
    Quadratic q(6);
    OptConfig c;  // print level 1, BFGS
    c.max_iterations = 1;
    GeometryOptimizer opt(std::ref(q), c);
    CaptureStream out(std::cout, StreamFormat::Restore);
    const OptResult r = opt.optimize(two_atoms(0.4));
    const std::string text = out.str();
    const std::string rule(40, '=');
    const std::string header = "\n" + rule + "\n  Geometry Optimization\n" + rule +
                               "\nAlgorithm: BFGS Quasi-Newton\n\nConvergence criteria:\n"
                               "  Max force:  4.50e-04 Ha/bohr\n  RMS force:  3.00e-04 Ha/bohr\n"
                               "  Max step:   1.80e-03 bohr\n  RMS step:   1.20e-03 bohr\n"
                               "  ΔE:         1.00e-06 Ha\n\nLine search: Enabled (Armijo)\n"
                               "Trust radius: 0.300 bohr\n\n"
                               "Iter    Energy (Ha)      ΔE (Ha)       Max Force    RMS Force    Max Step     RMS Step\n" +
                               std::string(92, '-') + "\n   1  ";
    // Compares everything up to the first row's iteration number; the numbers after it depend on
    // the surface, so the comparison stops there.
    EXPECT_EQ(text.substr(0, header.size()), header);
    EXPECT_NE(text.find("\n" + rule + "\n  Optimization Complete\n" + rule +
                        "\nStatus: NOT CONVERGED ✗\nReason: Maximum iterations reached\nIterations: 1\n\n"
                        "Final energy: "),
              std::string::npos);
    EXPECT_NE(text.find(" Ha\n\nFinal gradient:\n  Max force: "), std::string::npos);
    EXPECT_NE(text.find("\nFinal geometry (Bohr):\n"), std::string::npos);
    // The report ends with a rule of 40 signs and a newline, 41 characters in all.
    EXPECT_EQ(text.substr(text.size() - 41), rule + "\n");
    EXPECT_FALSE(r.converged);
}

TEST(optimizer_report, ConjugateGradientHeaderAndTicks) {
    Quadratic q(6);
    OptConfig c;
    c.algorithm = 1;
    c.use_line_search = false;
    c.max_iterations = 200;
    GeometryOptimizer opt(std::ref(q), c);
    CaptureStream out(std::cout, StreamFormat::Restore);
    const OptResult r = opt.optimize(two_atoms(0.4));
    ASSERT_TRUE(r.converged);
    const std::string text = out.str();
    EXPECT_NE(text.find("Algorithm: Conjugate Gradient (Polak-Ribière)\n"), std::string::npos);
    EXPECT_NE(text.find("Line search: Disabled\n\nIter"), std::string::npos);
    // The trust radius line belongs to the BFGS header and must not appear for conjugate gradient.
    EXPECT_EQ(text.find("Trust radius"), std::string::npos);
    EXPECT_NE(text.find("Status: CONVERGED ✓\nReason: Converged: All criteria satisfied\n"), std::string::npos);
    EXPECT_NE(text.find(" Ha/bohr ✓\n  RMS force: "), std::string::npos);
    EXPECT_EQ(r.algorithm_name, "Conjugate Gradient");
}

TEST(optimizer_report, IterationRowFormat) {
    Quadratic q(6);
    OptConfig c = quiet(0);
    c.max_iterations = 0;
    // Level 2 adds the current geometry below the iteration row, which the last check of this test
    // looks for.
    c.print_level = 2;
    GeometryOptimizer opt(std::ref(q), c);
    {
        // This first capture swallows the output of optimize, so the second one holds
        // print_iteration's text alone and fixed character offsets can be used.
        CaptureStream out(std::cout, StreamFormat::Restore);
        opt.optimize(two_atoms(0.4));
    }
    CaptureStream out(std::cout, StreamFormat::Restore);
    Eigen::VectorXd s = Eigen::VectorXd::Zero(6);
    // A single component of -0.25 gives a maximum step of 0.25, taken by magnitude, and an RMS of
    // 0.25 / sqrt(6) = 0.102, the 2.50e-01 and 1.02e-01 expected below.
    s[2] = -0.25;
    opt.print_iteration(3, s);
    const std::string text = out.str();
    // "   3  " + energy (fixed 8, width 15) + dE, forces and steps (scientific 2, width 12).
    EXPECT_EQ(text.substr(0, 6), "   3  ");
    // The offset 21 is the 6 characters of the iteration field plus the 15 of the energy.
    EXPECT_EQ(text.substr(21, 14), "      0.00e+00");  // empty history: dE 0
    EXPECT_NE(text.find("      2.50e-01      1.02e-01\n\nCurrent geometry (Bohr):\n  1      0.100000     -0.200000      0.000000\n"),
              std::string::npos);
}

}  // namespace
