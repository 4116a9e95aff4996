/*
 * Loads basis sets through BasisSet and checks the resulting shells, function counts, warnings and
 * exception texts, then the order in which directories are searched for a set. Relative paths such
 * as data/basis mean the tests expect to start in the repository root. The environment and the
 * working directory are process-wide state, so tests that change them do so through scope guards
 * that put the old values back. Tests that provoke diagnostics capture std::cerr, either to
 * compare the text or to keep it out of the test log.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "nivra/molecule/basis_set.hpp"
#include "common/test_support.hpp"

using namespace nivra;
using test_support::CaptureStream;
using test_support::water_c2v_y;

// Expected totals for one basis set on the whole water molecule, not per atom.
struct BasisCount {
    const char* name;
    std::size_t shells;
    std::size_t functions;
};

class ShippedBasis : public ::testing::TestWithParam<BasisCount> {};

// Shell and function counts for water as reported by an established code.
TEST_P(ShippedBasis, WaterShellAndFunctionCounts) {
    auto c = GetParam();
    BasisSet b(c.name, water_c2v_y(), "data/basis");
    EXPECT_EQ(b.n_shells(), c.shells);
    EXPECT_EQ(b.n_basis_functions(), c.functions);
    // The name is kept as the caller spelled it, so cc-pVDZ must come back with its capitals.
    EXPECT_EQ(b.name(), c.name);
    // Each entry is the index of a shell's first function. For sto-3g the five shells start at 0,
    // 1, 2, 5 and 6, and the last start plus its single function gives the total of 7.
    auto map = b.shell_to_basis_function_map();
    ASSERT_EQ(map.size(), b.n_shells());
    EXPECT_EQ(map[0], 0);
    EXPECT_EQ(static_cast<std::size_t>(map.back() + b.shells().back().n_functions()), c.functions);
}

// The totals depend on the convention of each set: 6-31g* adds one Cartesian D shell to the 13
// functions of 6-31g, giving 13 + 6 = 19, while the D shell of cc-pVDZ counts 5.
INSTANTIATE_TEST_SUITE_P(
    Water, ShippedBasis,
    ::testing::Values(BasisCount{"sto-3g", 5, 7}, BasisCount{"3-21g", 9, 13}, BasisCount{"6-31g", 9, 13},
                      BasisCount{"6-31g*", 10, 19}, BasisCount{"6-31g**", 12, 25},
                      BasisCount{"6-311g", 13, 19}, BasisCount{"cc-pVDZ", 12, 24},
                      BasisCount{"cc-pvtz", 22, 58}, BasisCount{"aug-cc-pvdz", 19, 41},
                      BasisCount{"def2-svp", 12, 24}, BasisCount{"def2-tzvp", 19, 43},
                      BasisCount{"cc-pvdz-jkfit", 42, 116}, BasisCount{"cc-pvdz-ri", 30, 84}),
    [](auto const& info) {
        // GoogleTest accepts only letters, digits and underscores in parameter names, and they
        // must be unique. 6-31g* becomes 6_31g_ and 6-31g** becomes 6_31g__, so the two stay
        // distinct.
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(BasisSet, ConventionFromFirstLine) {
    EXPECT_FALSE(BasisSet("6-31g*", water_c2v_y()).spherical());
    EXPECT_TRUE(BasisSet("cc-pvdz", water_c2v_y()).spherical());
    Molecule h;
    h.add_atom(1, 0, 0, 0);
    // This set leaves the convention open, so the default applies: spherical, with 5 functions.
    BasisSet n("neither", h, "tests/data/basis");
    EXPECT_TRUE(n.spherical());
    EXPECT_EQ(n.n_basis_functions(), 5u);
    BasisSet keep;
    // A convention chosen before read_gbs survives when the file does not state one, and the same
    // data then gives 6 functions instead of 5.
    keep.set_spherical(false);
    ASSERT_TRUE(keep.read_gbs("tests/data/basis/neither.gbs", h));
    EXPECT_FALSE(keep.spherical());
    EXPECT_EQ(keep.n_basis_functions(), 6u);
}

TEST(BasisSet, SpShellsAndFortranExponents) {
    Molecule m;
    m.add_atom(8, 0, 0, 0);
    BasisSet b("sp-test", m, "tests/data/basis");
    EXPECT_TRUE(b.spherical());  // both words on the first line: spherical wins
    ASSERT_EQ(b.n_shells(), 3u);
    EXPECT_EQ(b.shell(0).angular_momentum, AngularMomentum::S);
    EXPECT_EQ(b.shell(1).angular_momentum, AngularMomentum::P);
    EXPECT_EQ(b.shell(2).angular_momentum, AngularMomentum::D);
    // Exact comparison is fine here, because a correctly converted exponent is the same double as
    // the literal.
    EXPECT_EQ(b.shell(0).primitives[0].exponent, 100.0);
    EXPECT_EQ(b.shell(1).primitives[1].exponent, 10.0);
    EXPECT_EQ(b.shell(1).primitives[1].coefficient, 0.75);
    EXPECT_EQ(b.n_basis_functions(), 1u + 3u + 5u);
}

// Shells 0 to 2 belong to oxygen, so 3 and 4 are the two hydrogens: same element data, but each
// with its own centre index and position.
TEST(BasisSet, RepeatedElementsGetOwnShellsInMoleculeOrder) {
    BasisSet b("sto-3g", water_c2v_y());
    ASSERT_EQ(b.n_shells(), 5u);
    EXPECT_EQ(b.shell(3).center, 1);
    EXPECT_EQ(b.shell(4).center, 2);
    EXPECT_EQ(b.shell(4).center_pos[0], -1.638036840407);
}

TEST(BasisSet, MissingElementWarnsAndConstructorRefuses) {
    CaptureStream quiet(std::cerr);
    BasisSet direct;
    // read_gbs succeeds even though hydrogen is missing: it warns and keeps oxygen's two shells.
    // The constructor turns the same gap into an exception.
    ASSERT_TRUE(direct.read_gbs("tests/data/basis/lowercase-h.gbs", water_c2v_y()));
    EXPECT_NE(quiet.str().find("Warning: Basis not found for element H (Z=1)\n"), std::string::npos);
    EXPECT_EQ(direct.n_shells(), 2u);
    try {
        BasisSet b("lowercase-h", water_c2v_y(), "tests/data/basis");
        // FAIL() records the failure and returns from the test instead of throwing, so the catch
        // below cannot swallow it.
        FAIL();
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "Basis set lowercase-h has no functions for element H (Z=1)");
    }
    // A file without oxygen.
    EXPECT_THROW(BasisSet("neither", water_c2v_y(), "tests/data/basis"), std::runtime_error);
}

// Atomic number 0 is exempt from the constructor's refusal: the atom contributes no shells, and
// the one shell counted is hydrogen's.
TEST(BasisSet, GhostAtomOnlyWarns) {
    CaptureStream quiet(std::cerr);
    Molecule m;
    m.add_atom(1, 0, 0, 0);
    m.add_atom(0, 0, 0, 1.0);
    BasisSet b("sto-3g", m);
    EXPECT_EQ(b.n_shells(), 1u);
    EXPECT_NE(quiet.str().find("Warning: Basis not found for element X (Z=0)"), std::string::npos);
}

// Sets (or with nullptr unsets) an environment variable for one scope.
class EnvVar {
public:
    EnvVar(char const* name, char const* value) : name_(name) {
        // The old value is copied before the change, since setenv or unsetenv may invalidate the
        // pointer from getenv. The comma keeps both assignments under the if.
        if (char const* old = std::getenv(name)) old_ = old, had_ = true;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (had_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    // Tells a variable that was unset from one that was set to an empty string, so the destructor
    // restores the right state.
    bool had_ = false;
};

// Runs the scope in another working directory (one without data/basis).
class WorkingDir {
public:
    // The old directory is recorded in the initializer, before the switch. The target must already
    // exist, or current_path throws.
    explicit WorkingDir(std::filesystem::path const& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~WorkingDir() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

// Both paths are made absolute during static initialization, before any test changes the working
// directory, so they remain valid inside a WorkingDir scope.
std::string const kRepoBasis = (std::filesystem::current_path() / "data/basis").string();
std::string const kFixtureBasis = (std::filesystem::current_path() / "tests/data/basis").string();

struct LookupCase {
    char const* label;
    bool in_repo_root;     // working directory with data/basis, or a scratch one without
    char const* env;       // "repo", "fixtures" or nullptr for $NIVRA_BASIS_DIR
    char const* set_name;
    char const* expected;  // directory the set is read from: "data/basis", "repo", "fixtures"
};

TEST(BasisSet, MissingFileThrows) {
    CaptureStream quiet(std::cerr);
    EnvVar env("NIVRA_BASIS_DIR", nullptr);
    try {
        // Giving the default directory explicitly does not narrow the search: the message still
        // lists further places. The file name is the set name in lower case.
        BasisSet b("No-Such", water_c2v_y(), "data/basis");
        FAIL();
    } catch (std::runtime_error const& e) {
        std::string const what = e.what();
        // rfind with position 0 tests for a prefix; the rest of the list depends on the machine.
        EXPECT_EQ(what.rfind("Failed to read basis set: data/basis/no-such.gbs (searched: data/basis, ", 0), 0u)
            << what;
        EXPECT_NE(what.find("$NIVRA_BASIS_DIR is not set"), std::string::npos) << what;
    }
    EXPECT_EQ(quiet.str(), "Error: Cannot open basis file: data/basis/no-such.gbs\n");
}

// Other words pass through unchanged, so "data/basis" stays relative, just as directory() reports
// it for the default place.
std::string resolve(char const* which) {
    std::string const w = which;
    if (w == "repo") return kRepoBasis;
    if (w == "fixtures") return kFixtureBasis;
    return w;
}

class BasisLookup : public ::testing::TestWithParam<LookupCase> {};

// The default directory comes first, then $NIVRA_BASIS_DIR; the set's directory() tells
// where it was read from.
TEST_P(BasisLookup, ReadsFromTheFirstPlaceThatHasTheSet) {
    auto const c = GetParam();
    std::filesystem::path const scratch = std::filesystem::temp_directory_path() / "nivra-basis-lookup";
    std::filesystem::create_directories(scratch);
    // The temporary string from resolve lives until the end of this declaration, which is enough
    // because setenv copies the value.
    EnvVar env("NIVRA_BASIS_DIR", c.env ? resolve(c.env).c_str() : nullptr);
    // Declared outside the if so that the guard, when created, lasts to the end of the test.
    std::unique_ptr<WorkingDir> cwd;
    if (!c.in_repo_root) cwd = std::make_unique<WorkingDir>(scratch);
    Molecule h2;
    h2.add_atom(1, 0, 0, 0);
    h2.add_atom(1, 0, 0, 1.4);
    BasisSet b(c.set_name, h2);
    EXPECT_EQ(b.directory(), resolve(c.expected));
    EXPECT_GT(b.n_basis_functions(), 0u);
}

// The last case shows that the search goes on per set, not per directory: data/basis exists but
// has no sp-test, so the environment's directory supplies it.
INSTANTIATE_TEST_SUITE_P(
    Order, BasisLookup,
    ::testing::Values(LookupCase{"WorkingDirFirst", true, "fixtures", "sto-3g", "data/basis"},
                      LookupCase{"WorkingDirWithoutEnv", true, nullptr, "sto-3g", "data/basis"},
                      LookupCase{"EnvWhenWorkingDirHasNone", false, "repo", "sto-3g", "repo"},
                      LookupCase{"EnvWhenWorkingDirLacksTheSet", true, "fixtures", "sp-test", "fixtures"}),
    [](auto const& info) { return std::string(info.param.label); });

// A directory other than the default is searched alone. The environment points at a directory that
// does hold sto-3g, yet the load fails, and the suggestions come from the chosen directory only.
TEST(BasisLookup, ChosenDirectoryIsTheOnlyPlace) {
    CaptureStream quiet(std::cerr);
    EnvVar env("NIVRA_BASIS_DIR", kRepoBasis.c_str());
    try {
        BasisSet b("sto-3g", water_c2v_y(), kFixtureBasis);
        FAIL();
    } catch (std::runtime_error const& e) {
        std::string const what = e.what();
        EXPECT_EQ(what, "Failed to read basis set: " + kFixtureBasis + "/sto-3g.gbs (searched: " + kFixtureBasis +
                            "; closest available names: sp-test, i-shell, neither)");
    }
}

TEST(BasisLookup, ErrorNamesEveryPlaceAndTheClosestNames) {
    CaptureStream quiet(std::cerr);
    EnvVar env("NIVRA_BASIS_DIR", kFixtureBasis.c_str());
    try {
        BasisSet b("CC-PVDX", water_c2v_y());
        FAIL();
    } catch (std::runtime_error const& e) {
        std::string const what = e.what();
        // The requested name appears in lower case, and the places are listed in search order.
        // Only this prefix is fixed, as the installed path that follows varies.
        std::string const head = "Failed to read basis set: data/basis/cc-pvdx.gbs (searched: data/basis, "
                                 "$NIVRA_BASIS_DIR=" + kFixtureBasis + ", ";
        EXPECT_EQ(what.rfind(head, 0), 0u) << what;
        // The installed sets, found beside the library, come last. Nearest names by edit
        // distance: cc-pvdz 1, cc-pvtz 2, cc-pvdz-ri 4.
        EXPECT_NE(what.find("share/nivra/basis; closest available names: cc-pvdz, cc-pvtz, cc-pvdz-ri)"), std::string::npos)
            << what;
    }
}

TEST(BasisSet, NamesThatCouldLeaveTheDirectoryAreRefused) {
    // The last name needs an explicit length, since a plain literal would end at the NUL and
    // become just "a". Refusal is an invalid_argument, unlike the runtime_error for a set that is
    // not found.
    for (std::string bad : std::vector<std::string>{"", ".", "..", "../x", ".hidden", "a/b", "a\\b", std::string("a\0b", 3)}) {
        try {
            BasisSet b(bad, water_c2v_y());
            FAIL() << bad;
        } catch (std::invalid_argument const& e) {
            // what() is a C string, so a name holding NUL shows up to the NUL.
            EXPECT_STREQ(e.what(), ("Invalid basis set name: " + bad).c_str());
        }
    }
    // Asterisks are legal in names and must not be caught by the check.
    EXPECT_NO_THROW(BasisSet("6-31g**", water_c2v_y()));
}

TEST(BasisSet, FunctionCountsAndSphericalToggle) {
    // A new shell starts out pure, with 2l + 1 functions; otherwise it has (l + 1)(l + 2) / 2.
    // That is 5 against 6 for D and 7 against 10 for F.
    Shell d(AngularMomentum::D, 0, {0, 0, 0});
    EXPECT_EQ(d.n_functions(), 5);
    d.pure = false;
    EXPECT_EQ(d.n_functions(), 6);
    Shell f(AngularMomentum::F, 0, {0, 0, 0});
    EXPECT_EQ(f.n_functions(), 7);
    f.pure = false;
    EXPECT_EQ(f.n_functions(), 10);

    BasisSet b("cc-pvdz", water_c2v_y());
    // The switch also applies to shells already loaded and can be undone. Water has a single D
    // shell here, on oxygen, so the total moves by one.
    b.set_spherical(false);
    EXPECT_EQ(b.n_basis_functions(), 25u);
    b.set_spherical(true);
    EXPECT_EQ(b.n_basis_functions(), 24u);
}

TEST(BasisSet, EmptySetAndAppend) {
    BasisSet e;
    EXPECT_EQ(e.n_basis_functions(), 0u);
    // An empty set reports 0, the same value as a set with only S shells.
    EXPECT_EQ(e.max_angular_momentum(), 0);
    EXPECT_TRUE(e.shell_to_basis_function_map().empty());
    BasisSet b("cc-pvdz", water_c2v_y());
    b.append(BasisSet());
    EXPECT_EQ(b.n_shells(), 12u);
    e.append(b);
    EXPECT_EQ(e.n_shells(), 12u);
    // append takes over the shells but not the name, so the default name stays.
    EXPECT_EQ(e.name(), "unknown");
    EXPECT_EQ(b.max_angular_momentum(), 2);
}

TEST(BasisSet, HelperFunctions) {
    EXPECT_EQ(char_to_am('s'), AngularMomentum::S);
    // L is accepted as a shell letter and yields S, not a momentum of its own.
    EXPECT_EQ(char_to_am('L'), AngularMomentum::S);
    EXPECT_EQ(char_to_am('p'), AngularMomentum::P);
    EXPECT_EQ(char_to_am('H'), AngularMomentum::H);
    EXPECT_EQ(am_to_string(AngularMomentum::G), "g");
    EXPECT_EQ(am_to_string(static_cast<AngularMomentum>(9)), "?");
    // Both cases of the Fortran exponent letter become a capital E, at every place in the string.
    EXPECT_EQ(sanitize_number("1.0D+02 2.5d-01"), "1.0E+02 2.5E-01");
    EXPECT_EQ(get_element_symbol(0), "X");
    EXPECT_EQ(get_element_symbol(26), "Fe");
    EXPECT_EQ(get_element_symbol(118), "Og");
    // Symbols run from 0 to 118; numbers on either side give "?" instead of an error.
    EXPECT_EQ(get_element_symbol(119), "?");
    EXPECT_EQ(get_element_symbol(-1), "?");
}
