#include "nivra/integrals/hdf5_tensor_io.hpp"

#include <H5Cpp.h>

#include "foundation/detail/memory.hpp"
#include "nivra/integrals/utils.hpp"

#include <iostream>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <limits>
#include <stdexcept>

namespace nivra {
namespace utils {

namespace {

// Failures reach the caller as exceptions that carry HDF5's own message; the library's
// error-stack dump on stderr would only repeat it. The previous setting is restored so that
// programs with their own HDF5 error handling are not disturbed.
class QuietHDF5Errors {
public:
    QuietHDF5Errors() {
        H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~QuietHDF5Errors() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }
    QuietHDF5Errors(QuietHDF5Errors const&) = delete;
    QuietHDF5Errors& operator=(QuietHDF5Errors const&) = delete;

private:
    H5E_auto2_t func_ = nullptr;
    void* data_ = nullptr;
};

// Runs one HDF5 operation; the library's exceptions are not std::exceptions, so they are
// handed on as std::runtime_error with HDF5's own message and the file name.
template <class F>
auto translated(std::string const& where, std::string const& filename, F&& f) -> decltype(f()) {
    QuietHDF5Errors quiet;
    try {
        return f();
    } catch (H5::Exception const& e) {
        std::string detail = e.getDetailMsg();
        if (detail.empty()) detail = e.getFuncName();
        throw std::runtime_error(where + ": " + filename + ": " + detail);
    }
}

unsigned access_flag(HDF5TensorIO::Mode mode) {
    switch (static_cast<int>(mode)) {
        case 1: return H5F_ACC_TRUNC;
        case 2: return H5F_ACC_RDWR;
        default: return H5F_ACC_RDONLY;
    }
}

}  // namespace

HDF5TensorIO::HDF5TensorIO(std::string const& filename, Mode mode)
    : filename_(filename), uncaught_at_open_(std::uncaught_exceptions()) {
    QuietHDF5Errors quiet;
    // A new file is built in memory and written to disk by close(), under a temporary name
    // beside the target that is then renamed over it. HDF5 itself never meets a failing
    // disk (it cannot recover from a failed flush), and a write that fails (disk full,
    // quota) leaves the old file untouched.
    bool const replacing = static_cast<int>(mode) == static_cast<int>(Mode::Truncate) &&
                           utils::replaceable_by_rename(filename_);
    if (replacing) {
        // Created now so that an unwritable location fails at once, as for a direct open.
        temp_name_ = utils::temporary_file_beside(filename_);
        if (temp_name_.empty()) throw std::runtime_error("HDF5 Error opening file: " + filename_);
    }
    try {
        // Taking the flag constant initialises the library and checks its version against the
        // headers this file was compiled with.
        unsigned const flag = access_flag(mode);
        H5::FileAccPropList fapl;
        if (replacing) fapl.setCore(std::size_t{1} << 20, false);  // no backing store
        file_ = std::make_unique<H5::H5File>(filename_, flag, H5::FileCreatPropList::DEFAULT,
                                             replacing ? fapl : H5::FileAccPropList::DEFAULT);
    } catch (H5::Exception const&) {
        if (!temp_name_.empty()) std::remove(temp_name_.c_str());
        throw std::runtime_error("HDF5 Error opening file: " + filename_);
    }
}

namespace {

// Writes the bytes to `path` (which exists) and closes it; false on any failure.
bool write_all(std::string const& path, std::vector<char> const& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = (std::fflush(f) == 0) && ok;
    ok = (::fsync(::fileno(f)) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

}  // namespace

void HDF5TensorIO::close() {
    if (!file_) return;
    QuietHDF5Errors quiet;
    std::vector<char> image;
    std::string failure;
    try {
        if (!temp_name_.empty()) {
            file_->flush(H5F_SCOPE_GLOBAL);
            ssize_t const size = H5Fget_file_image(file_->getId(), nullptr, 0);
            if (size < 0) throw H5::FileIException("H5Fget_file_image", "cannot take the file image");
            image.resize(static_cast<std::size_t>(size));
            if (size > 0 && H5Fget_file_image(file_->getId(), image.data(), image.size()) < 0)
                throw H5::FileIException("H5Fget_file_image", "cannot take the file image");
        }
        file_->close();
    } catch (H5::Exception const& e) {
        failure = e.getDetailMsg();
    }
    file_.reset();
    if (temp_name_.empty()) {
        if (!failure.empty())
            throw std::runtime_error("HDF5TensorIO: failed to close " + filename_ + ": " + failure);
        return;
    }
    std::string const temp = temp_name_;
    temp_name_.clear();
    if (failure.empty()) {
        errno = 0;
        if (!write_all(temp, image))
            failure = errno ? std::strerror(errno) : "write failed";
        else if (!utils::replace_by_rename(temp, filename_))
            failure = std::strerror(errno);
    }
    if (!failure.empty()) {
        std::remove(temp.c_str());
        throw std::runtime_error("HDF5TensorIO: failed to write " + filename_ + ": " + failure +
                                 "; the file was left as it was");
    }
}

HDF5TensorIO::~HDF5TensorIO() {
    if (!file_) return;
    if (std::uncaught_exceptions() > uncaught_at_open_ && !temp_name_.empty()) {
        // Unwinding from a failed operation: the new file is dropped, the old one stays.
        QuietHDF5Errors quiet;
        try {
            file_->close();
        } catch (H5::Exception const&) {
            // Nothing was on disk; the memory is released either way.
        }
        file_.reset();
        std::remove(temp_name_.c_str());
        return;
    }
    try {
        close();
    } catch (std::exception const& e) {
        // A destructor must not throw; callers that need to know call close() themselves.
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

std::vector<hsize_t> HDF5TensorIO::to_hsize(std::array<long, 4> const& a) const {
    return {static_cast<hsize_t>(a[0]), static_cast<hsize_t>(a[1]), static_cast<hsize_t>(a[2]),
            static_cast<hsize_t>(a[3])};
}

H5::H5File& HDF5TensorIO::file() {
    if (!file_) throw std::runtime_error("HDF5TensorIO: " + filename_ + " is closed");
    return *file_;
}

void HDF5TensorIO::create_dataset_4d(std::string const& name, std::array<long, 4> const& dims,
                                     std::array<long, 4> const& chunk) {
    translated("HDF5TensorIO::create_dataset_4d", filename_, [&] {
        for (int i = 0; i < 4; ++i)
            if (dims[i] < 0 || chunk[i] < 0)
                throw std::invalid_argument("HDF5TensorIO::create_dataset_4d: negative extent or chunk for " + name);
        std::vector<hsize_t> const d = to_hsize(dims);
        std::vector<hsize_t> const c = to_hsize(chunk);
        H5::DataSpace space(4, d.data());  // no maximum given: the extent is fixed
        H5::DSetCreatPropList plist;
        plist.setChunk(4, c.data());
        plist.setDeflate(6);
        H5::DataSet ds = file().createDataSet(name, H5::PredType::NATIVE_DOUBLE, space, plist);
        ds.close();
    });
}

int HDF5TensorIO::dataset_rank(std::string const& name) {
    return translated("HDF5TensorIO::dataset_rank", filename_, [&] {
        H5::DataSet ds = file().openDataSet(name);
        return ds.getSpace().getSimpleExtentNdims();
    });
}

std::vector<hsize_t> HDF5TensorIO::dataset_dims(std::string const& name) {
    return translated("HDF5TensorIO::dataset_dims", filename_, [&] {
        H5::DataSet ds = file().openDataSet(name);
        H5::DataSpace space = ds.getSpace();
        int const rank = space.getSimpleExtentNdims();
        std::vector<hsize_t> dims(rank > 0 ? rank : 0, 0);
        if (rank > 0) space.getSimpleExtentDims(dims.data());
        return dims;
    });
}

void HDF5TensorIO::write_tensor_4d(std::string const& name, Eigen::Tensor<double, 4> const& tensor) {
    translated("HDF5TensorIO::write_tensor_4d", filename_, [&] {
        H5::DataSet ds = file().openDataSet(name);
        H5::DataSpace space = ds.getSpace();
        int const rank = space.getSimpleExtentNdims();
        hsize_t dims[4] = {0, 0, 0, 0};
        if (rank == 4) space.getSimpleExtentDims(dims);
        // Same element count is not enough: a 4x4x1x1 tensor is not a 2x2x2x2 dataset.
        bool same = rank == 4;
        for (int i = 0; same && i < 4; ++i) same = dims[i] == static_cast<hsize_t>(tensor.dimension(i));
        if (!same) {
            ds.close();
            std::string shape;
            for (int i = 0; i < rank && rank == 4; ++i) shape += (i ? "x" : "") + std::to_string(dims[i]);
            if (rank != 4) shape = "rank " + std::to_string(rank);
            throw std::runtime_error("HDF5TensorIO::write_tensor_4d: tensor " +
                                     std::to_string(tensor.dimension(0)) + "x" +
                                     std::to_string(tensor.dimension(1)) + "x" +
                                     std::to_string(tensor.dimension(2)) + "x" +
                                     std::to_string(tensor.dimension(3)) + " does not match dataset " +
                                     name + " (" + shape + ")");
        }
        if (tensor.size() > 0)
            ds.write(tensor.data(), H5::PredType::NATIVE_DOUBLE, H5::DataSpace::ALL, H5::DataSpace::ALL);
        ds.close();
    });
}

Eigen::Tensor<double, 4> HDF5TensorIO::read_tensor_4d(std::string const& name) {
    return translated("HDF5TensorIO::read_tensor_4d", filename_, [&] {
        H5::DataSet ds = file().openDataSet(name);
        H5::DataSpace space = ds.getSpace();
        // The extent array below has room for four dimensions only.
        int const rank = space.getSimpleExtentNdims();
        if (rank != 4) {
            ds.close();
            throw std::runtime_error("HDF5TensorIO::read_tensor_4d: dataset " + name + " has rank " +
                                     std::to_string(rank) + ", expected 4");
        }
        hsize_t dims[4] = {0, 0, 0, 0};
        space.getSimpleExtentDims(dims);
        check_allocation(name, dims);
        Eigen::Tensor<double, 4> tensor(static_cast<long>(dims[0]), static_cast<long>(dims[1]),
                                        static_cast<long>(dims[2]), static_cast<long>(dims[3]));
        if (tensor.size() > 0)
            ds.read(tensor.data(), H5::PredType::NATIVE_DOUBLE, H5::DataSpace::ALL, space);
        ds.close();
        return tensor;
    });
}

void HDF5TensorIO::check_allocation(std::string const& name, hsize_t const* dims) const {
    // The extents come from the file: a crafted file must not make the element count wrap
    // around (a tensor with huge dimensions and no storage) or ask for more than the machine has.
    unsigned long long count = 1;
    bool overflow = false;
    for (int i = 0; i < 4; ++i) {
        if (dims[i] == 0) {
            count = 0;
            overflow = false;
            break;
        }
        if (dims[i] > static_cast<unsigned long long>(std::numeric_limits<long>::max()) ||
            count > static_cast<unsigned long long>(std::numeric_limits<long>::max()) / dims[i])
            overflow = true;
        else
            count *= dims[i];
    }
    double const bytes = static_cast<double>(count) * sizeof(double);
    if (overflow || count > static_cast<unsigned long long>(std::numeric_limits<long>::max()) / sizeof(double)) {
        throw std::runtime_error("HDF5TensorIO::read_tensor_4d: dataset " + name + " in " + filename_ + " (" +
                                 std::to_string(dims[0]) + "x" + std::to_string(dims[1]) + "x" +
                                 std::to_string(dims[2]) + "x" + std::to_string(dims[3]) +
                                 ") has too many elements to hold in memory");
    }
    double const have = memory::available_bytes();
    if (bytes > have) {
        std::ostringstream msg;
        msg << std::fixed << std::setprecision(2) << "HDF5TensorIO::read_tensor_4d: dataset " << name << " in "
            << filename_ << " (" << dims[0] << "x" << dims[1] << "x" << dims[2] << "x" << dims[3] << ") needs "
            << bytes / 1e9 << " GB but only " << have / 1e9 << " GB are available";
        throw std::runtime_error(msg.str());
    }
}

template <class IO>
void HDF5TensorIO::on_slice(std::string const& name, std::array<long, 4> const& offset,
                            std::array<long, 4> const& count, IO io) {
    translated("HDF5TensorIO: slice of " + name, filename_, [&] {
        for (int i = 0; i < 4; ++i)
            if (offset[i] < 0 || count[i] < 0)
                throw std::invalid_argument("HDF5TensorIO: negative slice offset or count for " + name);
        H5::DataSet ds = file().openDataSet(name);
        std::vector<hsize_t> const start = to_hsize(offset);
        std::vector<hsize_t> const cnt = to_hsize(count);
        H5::DataSpace memspace(4, cnt.data());
        H5::DataSpace filespace = ds.getSpace();
        // A box of rank 4 on a dataset of another rank would read the wrong elements.
        if (filespace.getSimpleExtentNdims() != 4) {
            ds.close();
            throw std::runtime_error("HDF5TensorIO: dataset " + name + " is not rank 4");
        }
        filespace.selectHyperslab(H5S_SELECT_SET, cnt.data(), start.data());
        io(ds, memspace, filespace);
        ds.close();
    });
}

void HDF5TensorIO::write_slice_4d(std::string const& name, std::array<long, 4> const& offset,
                                  std::array<long, 4> const& count, double const* data) {
    on_slice(name, offset, count, [data](H5::DataSet& ds, H5::DataSpace& mem, H5::DataSpace& file) {
        ds.write(data, H5::PredType::NATIVE_DOUBLE, mem, file);
    });
}

void HDF5TensorIO::read_slice_4d(std::string const& name, std::array<long, 4> const& offset,
                                 std::array<long, 4> const& count, double* data) {
    on_slice(name, offset, count, [data](H5::DataSet& ds, H5::DataSpace& mem, H5::DataSpace& file) {
        ds.read(data, H5::PredType::NATIVE_DOUBLE, mem, file);
    });
}

}  // namespace utils
}  // namespace nivra
