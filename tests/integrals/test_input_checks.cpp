// Failing disks, crafted HDF5 files and engines used with the wrong molecule: each fixture
// used to crash, destroy a file or give wrong integrals, and must now give a clear error.
#include <gtest/gtest.h>

#include <H5Cpp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "nivra/integrals/cholesky_eri.hpp"
#include "nivra/integrals/hdf5_tensor_io.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/integrals/utils.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "common/test_support.hpp"

using nivra::BasisSet;
using nivra::IntegralEngine;
using nivra::Molecule;
using nivra::integrals::CholeskyERI;
using nivra::utils::HDF5TensorIO;
using Mode = HDF5TensorIO::Mode;
using test_support::TempFile;
using test_support::thrown_text;

namespace {

// A fixed seed makes the data reproducible. Random mantissas hardly compress, so deflate cannot
// shrink the file much: n = 40 gives 40^4 = 2,560,000 doubles, about 20 MB. That is what lets the
// failed-write tests run into their size limit.
Eigen::Tensor<double, 4> random_tensor(long n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::Tensor<double, 4> T(n, n, n, n);
    for (long k = 0; k < T.size(); ++k) T.data()[k] = u(rng);
    return T;
}

// Writes T as dataset "t", the name the readers below expect, with one chunk per value of the
// first index. The extents come from T itself, so the shape check in write_tensor_4d is met.
void write_tensor_file(std::string const& path, Eigen::Tensor<double, 4> const& T) {
    HDF5TensorIO io(path, Mode::Truncate);
    io.create_dataset_4d("t", {T.dimension(0), T.dimension(1), T.dimension(2), T.dimension(3)},
                         {1, T.dimension(1), T.dimension(2), T.dimension(3)});
    io.write_tensor_4d("t", T);
    // Closing explicitly lets an error from the final flush reach the caller as an exception
    // instead of arising in the destructor.
    io.close();
}

// A dataset with the given extents and nothing stored (chunks are allocated on write).
void write_empty_dataset(std::string const& path, std::array<hsize_t, 4> dims, std::array<hsize_t, 4> chunk) {
    // Goes through the HDF5 library directly, so extents can be declared that no real tensor in
    // memory could have.
    H5::H5File f(path, H5F_ACC_TRUNC);
    H5::DataSpace space(4, dims.data());
    H5::DSetCreatPropList plist;
    // A leading 0 in chunk keeps the default contiguous layout. Datasets with a zero extent use
    // this, since HDF5 does not accept a chunk size of 0.
    if (chunk[0] > 0) plist.setChunk(4, chunk.data());
    f.createDataSet("t", H5::PredType::NATIVE_DOUBLE, space, plist);
}

// Both helpers split the path as text and do not follow links, so for a link they give the link's
// own directory and name.
std::string directory_of(std::string const& path) { return std::filesystem::path(path).parent_path().string(); }
std::string name_of(std::string const& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

// ---------------------------------------------------------------------------
// HDF5 tensor files.

TEST(HDF5FailedWrite, OldFileStaysByteIdenticalAndErrorNamesThePath) {
    TempFile tmp("nivra_h5_full_disk");
    write_tensor_file(tmp.path(), random_tensor(3, 1));
    // A snapshot of the small 3^4 tensor file, compared byte for byte after the failed overwrite.
    std::string const before = test_support::file_bytes(tmp.path());
    ASSERT_FALSE(before.empty());

    // 20 MB of incompressible doubles against a 1 MB file-size limit.
    Eigen::Tensor<double, 4> const big = random_tensor(40, 2);
    std::string what;
    {
        // 1 << 20 is 1,048,576 bytes. The inner block ends the limit's lifetime before the file is
        // examined.
        test_support::FileSizeLimit limit(1 << 20);
        ASSERT_TRUE(limit.active());
        what = thrown_text<std::runtime_error>([&] { write_tensor_file(tmp.path(), big); });
    }
    EXPECT_NE(what.find(tmp.path()), std::string::npos) << what;
    EXPECT_EQ(test_support::file_bytes(tmp.path()), before);
    // The failed write must also remove its own temporary, which would sit beside the target as
    // the target's name plus ".tmp-" and a suffix.
    EXPECT_EQ(test_support::files_starting_with(directory_of(tmp.path()), name_of(tmp.path()) + ".tmp-"), 0);
    // The old file is still a readable tensor file.
    HDF5TensorIO io(tmp.path(), Mode::ReadOnly);
    EXPECT_EQ(io.read_tensor_4d("t").dimension(0), 3);
}

TEST(HDF5FailedWrite, DestructorAfterAFailedWriteDoesNotCrash) {
    TempFile tmp("nivra_h5_full_disk_dtor");
    Eigen::Tensor<double, 4> const big = random_tensor(40, 3);
    test_support::FileSizeLimit limit(1 << 20);
    ASSERT_TRUE(limit.active());
    try {
        // Declared inside the try block so that its destructor runs during unwinding, where a
        // second exception would end the program.
        HDF5TensorIO io(tmp.path(), Mode::Truncate);
        io.create_dataset_4d("t", {40, 40, 40, 40}, {1, 40, 40, 40});
        io.write_tensor_4d("t", big);
        // Whatever the library buffered fails here at the latest; the destructor that
        // follows must neither throw nor close the broken handle a second time.
        io.close();
        FAIL() << "the write did not fail";
    } catch (std::runtime_error const&) {
    }
    // There was no earlier file to keep, so a failed write must leave nothing at the target path.
    EXPECT_FALSE(std::filesystem::exists(tmp.path()));
}

TEST(HDF5LibraryErrors, ReachTheCallerAsStdExceptions) {
    TempFile tmp("nivra_h5_std_errors");
    write_tensor_file(tmp.path(), random_tensor(2, 4));
    HDF5TensorIO io(tmp.path(), Mode::ReadOnly);
    // Every one of these was an H5::Exception, which a catch (std::exception&) misses.
    EXPECT_THROW(io.read_tensor_4d("absent"), std::runtime_error);
    EXPECT_THROW(io.dataset_rank("absent"), std::runtime_error);
    EXPECT_THROW(io.create_dataset_4d("new", {1, 1, 1, 1}, {1, 1, 1, 1}), std::runtime_error);
    // Room for 2^4 = 16 doubles, the full size of the requested slice. The slice is refused
    // because offset 1 plus count 2 passes the extent of 2 in each dimension.
    std::vector<double> buf(16);
    EXPECT_THROW(io.read_slice_4d("t", {1, 1, 1, 1}, {2, 2, 2, 2}, buf.data()), std::runtime_error);
    EXPECT_NE(thrown_text<std::runtime_error>([&] { io.read_tensor_4d("absent"); }).find(tmp.path()),
              std::string::npos);
}

struct CraftedDims {
    // Becomes part of both the temporary file's name and the test's name, so it must be unique and
    // use only letters, digits and underscores.
    const char* label;
    std::array<hsize_t, 4> dims;
    const char* text;  // part of the expected message
};

class CraftedTensorFile : public ::testing::TestWithParam<CraftedDims> {};

TEST_P(CraftedTensorFile, IsRefusedBeforeAllocating) {
    auto const c = GetParam();
    TempFile tmp(std::string("nivra_h5_crafted_") + c.label);
    // Chunks of one element fit both fixtures, whose last extent can be as small as 1; HDF5
    // rejects a chunk larger than a fixed extent.
    write_empty_dataset(tmp.path(), c.dims, {1, 1, 1, 1});
    // Opening must succeed; the refusal is expected from the read, once the extents are known.
    HDF5TensorIO io(tmp.path(), Mode::ReadOnly);
    std::string const what = thrown_text<std::runtime_error>([&] { io.read_tensor_4d("t"); });
    EXPECT_NE(what.find(c.text), std::string::npos) << what;
}

// The fixtures aim at two separate checks. 1000 * 46340 * 46340 is about 2.1e12 elements, or 17e12
// bytes, which still fits in 64 bits, so this one passes the element count check and has to be
// stopped by the comparison with available memory.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, CraftedTensorFile,
    ::testing::Values(
        // 65536^4 elements wrap the element count to 0: a tensor with no storage.
        CraftedDims{"wraps_around", {65536, 65536, 65536, 65536}, "too many elements"},
        // 17 TB: more than any test machine has.
        CraftedDims{"more_than_memory", {1000, 46340, 46340, 1}, "GB are available"}),
    [](auto const& info) { return std::string(info.param.label); });

// Vectors computed for H2 (2 functions in STO-3G) are offered to an object built for water (7
// functions). The load must compare the stored extents with its own basis and name the dataset,
// the file and both sizes.
TEST(CholeskyFile, VectorsOfAnotherBasisAreRefused) {
    Molecule const h2 = test_support::h2_z();
    BasisSet const h2_basis("STO-3G", h2, "data/basis");
    auto h2_engine = std::make_shared<IntegralEngine>(h2, h2_basis);
    CholeskyERI small(1e-8);
    small.decompose(h2_engine->compute_eri());
    TempFile tmp("nivra_chol_other_basis");
    small.save_to_hdf5(tmp.path(), "L");

    Molecule const water = test_support::water_c2v_y();
    BasisSet const basis("STO-3G", water, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(water, basis);
    CholeskyERI chol(basis, engine);
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { chol.load_from_hdf5(tmp.path(), "L"); }),
              "CholeskyERI::load_from_hdf5: dataset L in " + tmp.path() +
                  " holds vectors for 2 basis functions, this object's basis has 7");
    // A refused load must not leave the object marked as holding a decomposition.
    EXPECT_FALSE(chol.decomposed());

    // M = 0: no vectors at all.
    TempFile none("nivra_chol_no_vectors");
    // The two extents of 7 match water's basis, so the zero vector count is the one thing left to
    // refuse. The zero chunk selects the contiguous layout.
    write_empty_dataset(none.path(), {0, 7, 7, 1}, {0, 0, 0, 0});
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { chol.load_from_hdf5(none.path(), "t"); }),
              "CholeskyERI::load_from_hdf5: dataset t in " + none.path() + " holds no vectors");
}

// ---------------------------------------------------------------------------
// Engine identity.

TEST(EngineIdentity, MovedAtomIsNoticed) {
    Molecule water = test_support::water_c2v_y();
    BasisSet const basis("STO-3G", water, "data/basis");
    IntegralEngine engine(water, basis);
    // Succeeds before the move, so the errors below come from the changed coordinate and not from
    // the setup.
    engine.compute_overlap();
    // Edits the caller's molecule after the engine was built, while the basis keeps the old
    // positions. Comparing counts would miss this, so coordinates have to be compared too.
    water.atom(1).x += 0.25;  // same atom and shell counts
    std::string const text = "IntegralEngine: molecule or basis set changed after construction";
    EXPECT_EQ(thrown_text<std::logic_error>([&] { engine.compute_overlap(); }), text);
    EXPECT_EQ(thrown_text<std::logic_error>([&] { engine.compute_core_hamiltonian(); }), text);
    EXPECT_EQ(thrown_text<std::logic_error>([&] { engine.compute_eri(); }), text);
    EXPECT_EQ(thrown_text<std::logic_error>([&] { engine.compute_eri_diagonal(); }), text);
}

TEST(EngineIdentity, ChecksMoleculeAndBasisOfACalculation) {
    Molecule const water = test_support::water_c2v_y();
    BasisSet const basis("STO-3G", water, "data/basis");
    IntegralEngine engine(water, basis);
    // Copies live at other addresses, so this passes only if the comparison goes by content.
    EXPECT_NO_THROW(engine.check_matches(Molecule(water), BasisSet(basis), "caller"));

    Molecule other = water;
    other.atom(0).y += 0.1;
    // Built from the moved molecule, so the pair is consistent in itself and differs only from
    // what the engine was built with.
    BasisSet const other_basis("STO-3G", other, "data/basis");
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { engine.check_matches(other, other_basis, "caller"); }),
              "caller: the integral engine was built for another molecule or basis set "
              "(atoms, positions or shells differ)");
    // Same molecule, another basis of the same size class.
    BasisSet const bigger("6-31G", water, "data/basis");
    EXPECT_THROW(engine.check_matches(water, bigger, "caller"), std::invalid_argument);
    // The overload without a basis must still notice the moved atom.
    EXPECT_THROW(engine.check_matches(other, "caller"), std::invalid_argument);
}

TEST(EngineIdentity, ShellIndicesAreRangeChecked) {
    Molecule const water = test_support::water_c2v_y();
    BasisSet const basis("STO-3G", water, "data/basis");  // 5 shells
    IntegralEngine engine(water, basis);
    EXPECT_EQ(thrown_text<std::out_of_range>([&] { engine.compute_shell_block(100, 0, 0, 0); }),
              "IntegralEngine::compute_shell_block: shell index 100 outside 0..4");
    // The bad index moves between argument positions in these calls, and covers a negative value
    // as well as 5, the first one past the end.
    EXPECT_THROW(engine.compute_shell_block(0, 0, 0, -1), std::out_of_range);
    EXPECT_THROW(engine.compute_2c2e_block(5, 0), std::out_of_range);
    EXPECT_THROW(engine.compute_3c2e_block(0, 0, 7), std::out_of_range);
    unsigned long len = 0;
    EXPECT_THROW(engine.compute_shell_block_ptr(0, 5, 0, 0, len), std::out_of_range);
    // 4 is the last valid index, accepted in all four positions.
    EXPECT_NO_THROW(engine.compute_shell_block(4, 4, 4, 4));
}

// ---------------------------------------------------------------------------
// Replacing files: the temporary beside the target and the rename over it, shared by the
// FCIDUMP, HDF5 and orbital-file writers.

TEST(FileReplacement, TemporaryNamesAreUniquePerCall) {
    // The name used to be target + pid: two threads saving to one path shared it.
    TempFile tmp("nivra_unique_temporaries");
    // A repeated name would be stored once, so the set's size reveals collisions.
    std::set<std::string> names;
    for (int k = 0; k < 20; ++k) {
        std::string const t = nivra::utils::temporary_file_beside(tmp.path());
        ASSERT_FALSE(t.empty());
        // With a start position of 0, rfind can match only at the beginning, which makes this a
        // prefix test.
        EXPECT_EQ(t.rfind(tmp.path() + ".tmp-", 0), 0u) << t;
        names.insert(t);
    }
    EXPECT_EQ(names.size(), 20u);
    for (auto const& n : names) std::remove(n.c_str());
}

TEST(FileReplacement, LongTargetNamesGetAShortenedTemporary) {
    // The TempFile is gone by the end of this statement; only the directory part of its path is
    // used.
    std::string const dir = directory_of(TempFile("x").path());
    for (std::size_t len : {200u, 240u, 250u, 255u}) {
        std::string const target = dir + "/" + std::string(len, 'n');
        // 255 bytes is the usual limit for one file name. A 255-character target leaves no room
        // for a suffix, so the name must be cut before the suffix is added.
        std::string const t = nivra::utils::temporary_file_beside(target);
        ASSERT_FALSE(t.empty()) << len;
        EXPECT_LE(name_of(t).size(), 255u);
        // The temporary must stay in the target's directory, since rename cannot move a file
        // across file systems.
        EXPECT_EQ(directory_of(t), dir);
        std::remove(t.c_str());
    }
}

TEST(FileReplacement, LinksAreFollowedToTheFileTheyName) {
    TempFile target("nivra_link_target");
    std::string const link = target.path() + ".lnk", chain = target.path() + ".lnk2";
    std::string const dangling = target.path() + ".dangling", missing = target.path() + ".created";
    ASSERT_EQ(::symlink(target.path().c_str(), link.c_str()), 0);
    // A relative link is resolved against the directory holding the link, so the bare name works
    // because both links sit side by side. The path runs chain, link, target.
    ASSERT_EQ(::symlink(name_of(link).c_str(), chain.c_str()), 0);  // relative, through a link
    // symlink does not need its destination to exist. Resolving this link must still give the path
    // it names, so that a first write can create the file there.
    ASSERT_EQ(::symlink(missing.c_str(), dangling.c_str()), 0);
    EXPECT_EQ(nivra::utils::resolved_file_path(chain), target.path());
    EXPECT_EQ(nivra::utils::resolved_file_path(dangling), missing);
    EXPECT_EQ(nivra::utils::resolved_file_path(target.path()), target.path());

    // An HDF5 file written through the chain lands in the target; both links stay links.
    write_tensor_file(chain, random_tensor(2, 3));
    struct stat st;
    // lstat describes the link itself, where stat would follow it and report the target. Renaming
    // over chain or link would have turned it into a regular file.
    ASSERT_EQ(::lstat(chain.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    HDF5TensorIO io(target.path(), Mode::ReadOnly);
    EXPECT_EQ(io.read_tensor_4d("t").dimension(0), 2);
    // The temporary belongs beside the resolved target, so that is where leftovers are counted.
    EXPECT_EQ(test_support::files_starting_with(directory_of(target.path()), name_of(target.path()) + ".tmp-"), 0);
    for (auto const& p : {link, chain, dangling, missing}) std::remove(p.c_str());
}

TEST(FileReplacement, ReplacedFileKeepsItsPermissions) {
    TempFile tmp("nivra_mode_kept");
    write_tensor_file(tmp.path(), random_tensor(2, 1));
    // 0640 differs from the 0644 a new file gets under the common umask 022, so a replacement that
    // kept its own creation mode would show.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0640), 0);
    write_tensor_file(tmp.path(), random_tensor(2, 2));
    struct stat st;
    ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}
