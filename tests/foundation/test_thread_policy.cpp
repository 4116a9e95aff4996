#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "../common/busy_process.hpp"
#include "foundation/detail/thread_policy.hpp"
#include "nivra/foundation/thread_policy.hpp"

using namespace nivra;

namespace {

int online() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

// Restores the calling thread's OpenMP limit and the load switch whatever a test does.
struct ThreadState {
    int const omp = omp_get_max_threads();
    std::string const follow = std::getenv("NIVRA_FOLLOW_LOAD") ? std::getenv("NIVRA_FOLLOW_LOAD") : "";
    bool const had_follow = std::getenv("NIVRA_FOLLOW_LOAD") != nullptr;
    ~ThreadState() {
        omp_set_num_threads(omp);
        if (had_follow)
            setenv("NIVRA_FOLLOW_LOAD", follow.c_str(), 1);
        else
            unsetenv("NIVRA_FOLLOW_LOAD");
    }
};

}  // namespace

TEST(ThreadPolicy, FreeCoresWithinTheMachine) {
    ThreadState keep;
    for (int k = 0; k < 3; ++k) {
        int const f = utils::free_cores();
        EXPECT_GE(f, 1);
        EXPECT_LE(f, online());
    }
}

TEST(ThreadPolicy, SwitchedOffEveryOnlineCoreCounts) {
    ThreadState keep;
    for (char const* off : {"0", "off", "false"}) {
        setenv("NIVRA_FOLLOW_LOAD", off, 1);
        EXPECT_EQ(utils::free_cores(), online()) << off;
    }
}

// Another process spinning on a core is someone else's load, whatever the rest of the
// machine does; this process's own threads are not.
TEST(ThreadPolicy, BusyProcessTakesACore) {
    if (online() < 2) GTEST_SKIP() << "one core: nothing to take";
    ThreadState keep;
    unsetenv("NIVRA_FOLLOW_LOAD");
    test_support::BusyProcess busy;
    ASSERT_TRUE(busy.running());
    utils::free_cores();
    usleep(600000);
    utils::free_cores();
    usleep(600000);  // a whole sampling interval with the spinner running
    EXPECT_LT(utils::free_cores(), online());
}

struct WorkCase {
    char const* name;
    double work;
    int omp_limit;
    int expected;  // -1: the budget
};

class TeamSize : public ::testing::TestWithParam<WorkCase> {};

// Free cores and the caller's limit bound the team; the work sets it below that.
TEST_P(TeamSize, FollowsWorkUpToTheBudget) {
    ThreadState keep;
    setenv("NIVRA_FOLLOW_LOAD", "0", 1);  // a fixed budget: the caller's limit
    WorkCase const& c = GetParam();
    omp_set_num_threads(c.omp_limit);
    int const budget = utils::thread_budget();
    EXPECT_EQ(budget, std::min(c.omp_limit, online()));
    int const expected = c.expected < 0 ? budget : std::min(c.expected, budget);
    EXPECT_EQ(utils::team_size(c.work), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TeamSize,
    ::testing::Values(WorkCase{"nothing", 0.0, 8, 1}, WorkCase{"negative", -1e9, 8, 1},
                      WorkCase{"nan", std::numeric_limits<double>::quiet_NaN(), 8, 1},
                      WorkCase{"below_one_thread", 1.99e5, 8, 1}, WorkCase{"two_threads", 4.1e5, 8, 2},
                      WorkCase{"capped_by_limit", 1e12, 3, -1}, WorkCase{"infinite", 1e300, 4, -1},
                      WorkCase{"one_thread_limit", 1e12, 1, 1}),
    [](auto const& info) { return std::string(info.param.name); });

// Long dynamically scheduled loops ignore the load: a spinning process next to them
// changes nothing; the work and the caller's limit still bound them.
TEST(ThreadPolicy, LongLoopTeamIgnoresLoad) {
    ThreadState keep;
    unsetenv("NIVRA_FOLLOW_LOAD");
    test_support::BusyProcess busy;
    ASSERT_TRUE(busy.running());
    omp_set_num_threads(3);
    EXPECT_EQ(utils::long_loop_team(1e15), 3);
    EXPECT_EQ(utils::long_loop_team(4.1e5), 2);
    EXPECT_EQ(utils::long_loop_team(1e3), 1);
    EXPECT_EQ(utils::long_loop_team(std::numeric_limits<double>::quiet_NaN()), 1);
    {
        utils::SteadyTeam scope;  // the ceiling stays the caller's limit inside a scope
        omp_set_num_threads(1);
        EXPECT_EQ(utils::long_loop_team(1e15), 3);
    }
}

TEST(ThreadPolicy, BudgetNeverExceedsTheCallersLimit) {
    ThreadState keep;
    unsetenv("NIVRA_FOLLOW_LOAD");
    for (int limit : {1, 2, 5}) {
        omp_set_num_threads(limit);
        int const b = utils::thread_budget();
        EXPECT_GE(b, 1);
        EXPECT_LE(b, limit);
        EXPECT_LE(utils::team_size(1e15), limit);
    }
}

// Inside a scope default regions get the budget; nested scopes keep the outer caller's
// limit as the ceiling; the caller's limit comes back exactly.
TEST(ThreadPolicy, SteadyTeamScopesRestoreTheCallersLimit) {
    ThreadState keep;
    setenv("NIVRA_FOLLOW_LOAD", "0", 1);
    int const limit = std::min(3, online());
    omp_set_num_threads(limit);
    {
        utils::SteadyTeam outer;
        EXPECT_EQ(omp_get_max_threads(), limit);
        omp_set_num_threads(1);  // an inner region narrowed the limit for itself
        {
            utils::SteadyTeam inner;
            EXPECT_EQ(omp_get_max_threads(), limit);
            EXPECT_EQ(utils::thread_budget(), limit);
        }
        EXPECT_EQ(omp_get_max_threads(), 1);
        outer.refresh();
        EXPECT_EQ(omp_get_max_threads(), limit);
        int team = 0;
#pragma omp parallel
        {
#pragma omp single
            team = omp_get_num_threads();
        }
        EXPECT_EQ(team, limit);
    }
    EXPECT_EQ(omp_get_max_threads(), limit);
}

TEST(ThreadPolicy, SteadyTeamRestoresOnException) {
    ThreadState keep;
    omp_set_num_threads(2);
    try {
        utils::SteadyTeam scope;
        omp_set_num_threads(1);
        throw std::runtime_error("x");
    } catch (std::runtime_error const&) {
    }
    EXPECT_EQ(omp_get_max_threads(), 2);
}
