#pragma once
// Rank-4 double tensors in plain HDF5 files.
//
// A dataset holds a tensor with the tensor's own dimensions (D0, D1, D2, D3); its row-major
// element sequence (HDF5's order) is the tensor's column-major storage sequence, written
// as it lies in memory. So any HDF5 reader sees shape (D0, D1, D2, D3), and T(i0, i1, i2, i3)
// is the flat element i0 + D0*(i1 + D1*(i2 + D2*i3)). Datasets are fixed-size, chunked and
// deflate-compressed (level 6), of native double.

#include <H5public.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <unsupported/Eigen/CXX11/Tensor>

#include "nivra/export.hpp"

namespace H5 {
class H5File;
}

namespace nivra {
namespace utils {

class NIVRA_API HDF5TensorIO {
public:
    // Any value other than Truncate and ReadWrite opens the file read-only.
    enum class Mode : int { ReadOnly = 0, Truncate = 1, ReadWrite = 2 };

    // Opens (ReadOnly, ReadWrite) or creates (Truncate) the file. Failure throws
    // std::runtime_error "HDF5 Error opening file: " + filename. Truncate builds the new
    // file in memory; close() writes it to a temporary file beside the target and renames
    // that over the target, so an existing file keeps its old contents until the new one is
    // complete on disk (a device or pipe as target is written in place).
    HDF5TensorIO(std::string const& filename, Mode mode);
    // Closes the file, committing a Truncate file to its name; std::runtime_error naming
    // the path when that fails (the temporary file is removed, an old file stays as it was).
    // Writers call it so that they learn of a failed write; later calls do nothing.
    void close();
    // Closes (as close(), reporting a failure on std::cerr); during unwinding from an
    // exception a Truncate file is discarded instead.
    ~HDF5TensorIO();
    HDF5TensorIO(HDF5TensorIO const&) = delete;
    HDF5TensorIO& operator=(HDF5TensorIO const&) = delete;

    // New fixed-size rank-4 dataset of native double, chunked by `chunk`, deflate level 6.
    // An existing dataset of that name is not replaced (HDF5 refuses; H5::Exception).
    void create_dataset_4d(std::string const& name, std::array<long, 4> const& dims,
                           std::array<long, 4> const& chunk);

    // Every member throws std::runtime_error, carrying HDF5's message, for a failure inside
    // the HDF5 library.

    // Writes the whole existing dataset from the tensor's storage, unreordered. A tensor
    // whose dimensions differ from the dataset's is refused (std::runtime_error).
    void write_tensor_4d(std::string const& name, Eigen::Tensor<double, 4> const& tensor);

    // The whole dataset as a tensor of the dataset's dimensions. A dataset whose rank is
    // not 4, whose element count overflows or which needs more than the available memory
    // is refused (std::runtime_error) before anything is allocated.
    Eigen::Tensor<double, 4> read_tensor_4d(std::string const& name);

    // The box (offset, count) in dataset coordinates; `data` holds count0*count1*count2*count3
    // doubles, row-major over the box (last extent fastest).
    void write_slice_4d(std::string const& name, std::array<long, 4> const& offset,
                        std::array<long, 4> const& count, double const* data);
    void read_slice_4d(std::string const& name, std::array<long, 4> const& offset,
                       std::array<long, 4> const& count, double* data);

    // Rank of an existing dataset and its extents (helpers for callers that validate a file
    // before reading it).
    int dataset_rank(std::string const& name);
    std::vector<hsize_t> dataset_dims(std::string const& name);

    std::vector<hsize_t> to_hsize(std::array<long, 4> const& a) const;

    std::string const& filename() const { return filename_; }

private:
    // Selects the hyperslab (offset, count) of dataset `name` and hands io the dataset, the
    // memory space and the file space; defined and used in the source.
    H5::H5File& file();
    void check_allocation(std::string const& name, hsize_t const* dims) const;
    template <class IO>
    void on_slice(std::string const& name, std::array<long, 4> const& offset,
                  std::array<long, 4> const& count, IO io);

    std::string filename_;
    std::string temp_name_;   // Truncate: the file written until close() renames it
    int uncaught_at_open_ = 0;
    std::unique_ptr<H5::H5File> file_;
};

}  // namespace utils
}  // namespace nivra
