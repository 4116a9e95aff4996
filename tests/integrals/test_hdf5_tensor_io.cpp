/*
 * Checks HDF5TensorIO by writing small rank-4 tensors to temporary files and comparing what comes
 * back element by element, without a tolerance. Where the layout on disk matters, read_raw and
 * has_dataset inspect the file through the HDF5 C API, so a mistake shared by the class's own
 * reader and writer would still show. These helpers open the file themselves, so the tests end the
 * scope of the HDF5TensorIO object before calling them. Other tests cover partial slices, open
 * modes and refused requests, and several of these also check that the object or the stored data
 * survive the refusal.
 */
#include <gtest/gtest.h>
#include <hdf5.h>
#include <unistd.h>

#include <H5Cpp.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "nivra/integrals/hdf5_tensor_io.hpp"
#include "common/test_support.hpp"

using nivra::utils::HDF5TensorIO;
using Mode = HDF5TensorIO::Mode;
using test_support::TempFile;

namespace {

// Fills in storage order, which in Eigen's default layout means the first index runs fastest: T(1,
// 0, 0, 0) is k = 1 and holds 1.75. The values are distinct, nonzero and exactly representable at
// these sizes, so exact comparison is valid and an element left at the fill value 0 stands out.
Eigen::Tensor<double, 4> numbered_tensor(long d0, long d1, long d2, long d3) {
    Eigen::Tensor<double, 4> T(d0, d1, d2, d3);
    for (long k = 0; k < T.size(); ++k) T.data()[k] = 0.5 + 1.25 * static_cast<double>(k);
    return T;
}

// What a generic HDF5 reader sees: the dataset's shape and its values in row-major order.
struct RawDataset {
    std::vector<hsize_t> dims;
    std::vector<hsize_t> maxdims;
    // Stays empty unless the dataset is chunked.
    std::vector<hsize_t> chunk;
    bool deflate = false;
    // Meaningful only when deflate is true.
    unsigned deflate_level = 0;
    int nfilters = 0;
    bool native_double = false;
    std::vector<double> values;
};

// Needs the name of an existing dataset and a file whose writer has already closed it. The result
// holds plain copies, so it stays valid after the handles are closed.
RawDataset read_raw(std::string const& file, std::string const& name) {
    RawDataset raw;
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (f < 0) throw std::runtime_error("test: cannot open " + file);
    hid_t d = H5Dopen2(f, name.c_str(), H5P_DEFAULT);
    hid_t s = H5Dget_space(d);
    int rank = H5Sget_simple_extent_ndims(s);
    raw.dims.resize(rank);
    raw.maxdims.resize(rank);
    H5Sget_simple_extent_dims(s, raw.dims.data(), raw.maxdims.data());
    hid_t t = H5Dget_type(d);
    // H5Tequal returns a negative value on failure, so comparing with 0 counts an error as "not
    // native double".
    raw.native_double = H5Tequal(t, H5T_NATIVE_DOUBLE) > 0;
    hid_t p = H5Dget_create_plist(d);
    // H5Pget_chunk is valid only for a chunked layout.
    if (H5Pget_layout(p) == H5D_CHUNKED) {
        raw.chunk.resize(rank);
        H5Pget_chunk(p, rank, raw.chunk.data());
    }
    raw.nfilters = H5Pget_nfilters(p);
    for (int i = 0; i < raw.nfilters; ++i) {
        unsigned flags = 0;
        // On input this is the capacity of values, on output the number of parameters the filter
        // has. Deflate has one, its level, so a single slot is enough.
        size_t nelem = 1;
        unsigned values[1] = {0};
        char fname[64];
        unsigned config = 0;
        H5Z_filter_t id = H5Pget_filter2(p, i, &flags, &nelem, values, sizeof fname, fname, &config);
        if (id == H5Z_FILTER_DEFLATE) {
            raw.deflate = true;
            raw.deflate_level = values[0];
        }
    }
    hssize_t npts = H5Sget_simple_extent_npoints(s);
    raw.values.resize(static_cast<std::size_t>(npts));
    // H5S_ALL on both sides delivers the elements in file order, last index fastest, converted to
    // native double if they are stored otherwise.
    if (npts > 0) H5Dread(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.values.data());
    // The objects are closed before the file: with default access properties, an identifier left
    // open would keep the file open inside the library after H5Fclose.
    H5Pclose(p);
    H5Tclose(t);
    H5Sclose(s);
    H5Dclose(d);
    H5Fclose(f);
    return raw;
}

// A file that cannot be opened also gives false, so a false result alone does not show that the
// file exists.
bool has_dataset(std::string const& file, std::string const& name) {
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (f < 0) return false;
    htri_t exists = H5Lexists(f, name.c_str(), H5P_DEFAULT);
    H5Fclose(f);
    return exists > 0;
}

// Uses the C API because create_dataset_4d takes four extents. The dataset holds 2 * 2 * 2 * 2 * 3
// = 48 doubles, the size of the buffer passed to H5Dwrite.
void write_raw_rank5(std::string const& file, std::string const& name) {
    hid_t f = H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    hsize_t dims[5] = {2, 2, 2, 2, 3};
    hid_t s = H5Screate_simple(5, dims, nullptr);
    hid_t d = H5Dcreate2(f, name.c_str(), H5T_NATIVE_DOUBLE, s, H5P_DEFAULT, H5P_DEFAULT,
                         H5P_DEFAULT);
    std::vector<double> v(48, 1.0);
    H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
    H5Dclose(d);
    H5Sclose(s);
    H5Fclose(f);
}

}  // namespace

TEST(HDF5TensorIO, WholeTensorRoundTripAndGenericReaderLayout) {
    TempFile tmp("nivra_h5_roundtrip");
    Eigen::Tensor<double, 4> T = numbered_tensor(2, 3, 4, 5);
    {
        // Leaving the block destroys the object and closes the file before it is opened again
        // below.
        HDF5TensorIO io(tmp.path(), Mode::Truncate);
        io.create_dataset_4d("t", {2, 3, 4, 5}, {1, 3, 4, 5});
        io.write_tensor_4d("t", T);
    }
    {
        HDF5TensorIO io(tmp.path(), Mode::ReadOnly);
        Eigen::Tensor<double, 4> R = io.read_tensor_4d("t");
        ASSERT_EQ(R.dimension(0), 2);
        ASSERT_EQ(R.dimension(1), 3);
        ASSERT_EQ(R.dimension(2), 4);
        ASSERT_EQ(R.dimension(3), 5);
        for (long k = 0; k < T.size(); ++k) EXPECT_EQ(R.data()[k], T.data()[k]);
        // The last element, at flat index 1 + 2 * (2 + 3 * (3 + 4 * 4)) = 119, ties index access
        // to the flat comparison above.
        EXPECT_EQ(R(1, 2, 3, 4), T(1, 2, 3, 4));
    }

    RawDataset raw = read_raw(tmp.path(), "t");
    EXPECT_EQ(raw.dims, (std::vector<hsize_t>{2, 3, 4, 5}));
    EXPECT_EQ(raw.maxdims, raw.dims);  // fixed extent
    EXPECT_EQ(raw.chunk, (std::vector<hsize_t>{1, 3, 4, 5}));
    EXPECT_TRUE(raw.native_double);
    EXPECT_TRUE(raw.deflate);
    EXPECT_EQ(raw.deflate_level, 6u);
    EXPECT_EQ(raw.nfilters, 1);
    // An ASSERT, because the lines below index up to 2 * 3 * 4 * 5 - 1 = 119.
    ASSERT_EQ(raw.values.size(), 120u);
    // [0][0][0][1] is row-major position 1, T's column-major position 1: T(1, 0, 0, 0).
    EXPECT_EQ(raw.values[1], T(1, 0, 0, 0));
    // [0][0][1][0] is position 5 = 1 + 2*2: T(1, 2, 0, 0).
    EXPECT_EQ(raw.values[5], T(1, 2, 0, 0));
    for (long k = 0; k < T.size(); ++k) EXPECT_EQ(raw.values[k], T.data()[k]);
}

TEST(HDF5TensorIO, SliceWriteFillsOneBoxRowMajor) {
    TempFile tmp("nivra_h5_slice");
    long const D1 = 3, D2 = 4, D3 = 2;
    std::vector<double> b(D1 * D2 * D3);
    // Starting at 100 keeps the data distinct from the fill value 0 and from the -1 preset in
    // back.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 100.0 + static_cast<double>(i);
    {
        HDF5TensorIO io(tmp.path(), Mode::Truncate);
        io.create_dataset_4d("s", {3, D1, D2, D3}, {1, D1, D2, D3});
        io.write_slice_4d("s", {1, 0, 0, 0}, {1, D1, D2, D3}, b.data());
        std::vector<double> back(b.size(), -1.0);
        io.read_slice_4d("s", {1, 0, 0, 0}, {1, D1, D2, D3}, back.data());
        EXPECT_EQ(back, b);
    }
    RawDataset raw = read_raw(tmp.path(), "s");
    long const box = D1 * D2 * D3;
    for (long x = 0; x < D1; ++x)
        for (long y = 0; y < D2; ++y)
            for (long z = 0; z < D3; ++z) {
                // Box 1 starts at flat index 1 * 3 * 4 * 2 = 24. For x = 1, y = 2, z = 1 this
                // gives 37, and the buffer index is 13, so both sides are 113.
                long const flat = ((1 * D1 + x) * D2 + y) * D3 + z;
                EXPECT_EQ(raw.values[flat], b[(x * D2 + y) * D3 + z]);
            }
    // The other two boxes were never written: HDF5's fill value 0.
    for (long k = 0; k < box; ++k) {
        EXPECT_EQ(raw.values[k], 0.0);
        EXPECT_EQ(raw.values[2 * box + k], 0.0);
    }
}

TEST(HDF5TensorIO, PartialBoxInsideTheExtent) {
    TempFile tmp("nivra_h5_partial");
    HDF5TensorIO io(tmp.path(), Mode::Truncate);
    io.create_dataset_4d("p", {2, 2, 3, 2}, {1, 2, 3, 2});
    std::vector<double> b = {1, 2, 3, 4};  // box {1, 1, 2, 2} at offset {1, 1, 1, 0}
    io.write_slice_4d("p", {1, 1, 1, 0}, {1, 1, 2, 2}, b.data());
    // The box reaches the end of the tensor: y = 1, z = 0 is flat index (9 + 1) * 2 = 20, and y =
    // 2, z = 1 is 23, the last of 24 elements.
    Eigen::Tensor<double, 4> T = io.read_tensor_4d("p");
    // Dataset element [1][1][y][z] sits at row-major (((1*2+1)*3+y)*2+z), which is T's flat index.
    for (long y = 1; y < 3; ++y)
        for (long z = 0; z < 2; ++z)
            EXPECT_EQ(T.data()[((3 * 3) + y) * 2 + z], b[(y - 1) * 2 + z]);
    double sum = 0;
    for (long k = 0; k < T.size(); ++k) sum += T.data()[k];
    // 1 + 2 + 3 + 4: the 20 elements outside the box add nothing.
    EXPECT_EQ(sum, 10.0);
}

TEST(HDF5TensorIO, MissingFileIsRefusedWithItsName) {
    TempFile tmp("nivra_h5_missing");
    for (Mode m : {Mode::ReadOnly, Mode::ReadWrite}) {
        try {
            HDF5TensorIO io(tmp.path(), m);
            FAIL() << "opened a missing file";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), "HDF5 Error opening file: " + tmp.path());
        }
    }
    // Neither mode may create the file as a side effect of the failed open.
    EXPECT_FALSE(std::filesystem::exists(tmp.path()));
}

TEST(HDF5TensorIO, NotAnHDF5FileIsRefused) {
    TempFile tmp("nivra_h5_garbage");
    {
        std::FILE* f = std::fopen(tmp.path().c_str(), "w");
        std::fputs("this is not HDF5\n", f);
        std::fclose(f);
    }
    EXPECT_THROW(HDF5TensorIO(tmp.path(), Mode::ReadOnly), std::runtime_error);
}

TEST(HDF5TensorIO, UnknownModeValuesOpenReadOnly) {
    TempFile tmp("nivra_h5_modes");
    Eigen::Tensor<double, 4> T = numbered_tensor(1, 2, 2, 1);
    {
        HDF5TensorIO io(tmp.path(), Mode::Truncate);
        io.create_dataset_4d("t", {1, 2, 2, 1}, {1, 2, 2, 1});
        io.write_tensor_4d("t", T);
    }
    // Each value must allow reading and refuse creation, so an unexpected mode can never modify or
    // empty the file.
    for (int value : {0, 3, -1}) {
        HDF5TensorIO io(tmp.path(), static_cast<Mode>(value));
        Eigen::Tensor<double, 4> R = io.read_tensor_4d("t");
        EXPECT_EQ(R(1, 1, 0, 0), T(1, 1, 0, 0)) << "mode " << value;
        EXPECT_THROW(io.create_dataset_4d("new", {1, 1, 1, 1}, {1, 1, 1, 1}), std::runtime_error)
            << "mode " << value;
    }
    EXPECT_FALSE(has_dataset(tmp.path(), "new"));
}

TEST(HDF5TensorIO, ReadWriteAddsAndTruncateEmpties) {
    TempFile tmp("nivra_h5_rw");
    {
        HDF5TensorIO io(tmp.path(), Mode::Truncate);
        io.create_dataset_4d("a", {1, 1, 1, 1}, {1, 1, 1, 1});
    }
    {
        HDF5TensorIO io(tmp.path(), Mode::ReadWrite);
        io.create_dataset_4d("b", {1, 1, 1, 1}, {1, 1, 1, 1});
        // A taken name is not replaced.
        EXPECT_THROW(io.create_dataset_4d("a", {2, 1, 1, 1}, {1, 1, 1, 1}), std::runtime_error);
    }
    EXPECT_TRUE(has_dataset(tmp.path(), "a"));
    EXPECT_TRUE(has_dataset(tmp.path(), "b"));
    // Still the first shape, not the {2, 1, 1, 1} of the refused call.
    EXPECT_EQ(read_raw(tmp.path(), "a").dims, (std::vector<hsize_t>{1, 1, 1, 1}));
    {
        // Opening and closing without creating anything is enough to empty the file.
        HDF5TensorIO io(tmp.path(), Mode::Truncate);
    }
    // Checked first because has_dataset would also return false for a missing file.
    EXPECT_TRUE(std::filesystem::exists(tmp.path()));
    EXPECT_FALSE(has_dataset(tmp.path(), "a"));
    EXPECT_FALSE(has_dataset(tmp.path(), "b"));
}

TEST(HDF5TensorIO, RankFiveDatasetIsRefused) {
    TempFile tmp("nivra_h5_rank5");
    write_raw_rank5(tmp.path(), "five");
    HDF5TensorIO io(tmp.path(), Mode::ReadOnly);
    EXPECT_THROW(io.read_tensor_4d("five"), std::runtime_error);
    // The rank query accepts what the rank-4 read refuses, and works on the same object after the
    // exception.
    EXPECT_EQ(io.dataset_rank("five"), 5);
}

TEST(HDF5TensorIO, TensorOfWrongSizeIsRefusedAndDatasetKept) {
    TempFile tmp("nivra_h5_size");
    HDF5TensorIO io(tmp.path(), Mode::Truncate);
    io.create_dataset_4d("t", {2, 2, 2, 2}, {1, 2, 2, 2});
    io.write_tensor_4d("t", numbered_tensor(2, 2, 2, 2));
    // The dataset holds 16 elements; this tensor has 24 and the next one 8, so both too many and
    // too few are covered.
    EXPECT_THROW(io.write_tensor_4d("t", numbered_tensor(2, 2, 2, 3)), std::runtime_error);
    EXPECT_THROW(io.write_tensor_4d("t", numbered_tensor(1, 2, 2, 2)), std::runtime_error);
    // The same element count in another shape is refused too, and the data stay.
    EXPECT_THROW(io.write_tensor_4d("t", numbered_tensor(4, 2, 2, 1)), std::runtime_error);
    Eigen::Tensor<double, 4> R = io.read_tensor_4d("t");
    EXPECT_EQ(R.dimension(0), 2);
    // The last element, 0.5 + 1.25 * 15 = 19.25.
    EXPECT_EQ(R.data()[15], numbered_tensor(2, 2, 2, 2).data()[15]);
}

TEST(HDF5TensorIO, MissingDatasetThrowsRuntimeError) {
    TempFile tmp("nivra_h5_nodata");
    HDF5TensorIO io(tmp.path(), Mode::Truncate);
    EXPECT_THROW(io.read_tensor_4d("absent"), std::runtime_error);
    // The file stays usable.
    io.create_dataset_4d("x", {1, 1, 1, 1}, {1, 1, 1, 1});
    EXPECT_EQ(io.read_tensor_4d("x").size(), 1);
}

TEST(HDF5TensorIO, ToHsizeKeepsValuesInOrder) {
    TempFile tmp("nivra_h5_hsize");
    HDF5TensorIO io(tmp.path(), Mode::Truncate);
    // 123456789012 is above 2^32, so passing through a 32-bit type would change it.
    EXPECT_EQ(io.to_hsize({7, 0, 3, 123456789012L}),
              (std::vector<hsize_t>{7, 0, 3, 123456789012ULL}));
}
