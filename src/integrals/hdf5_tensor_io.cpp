#include "nivra/integrals/hdf5_tensor_io.hpp"

#include <H5Cpp.h>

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

unsigned access_flag(HDF5TensorIO::Mode mode) {
    switch (static_cast<int>(mode)) {
        case 1: return H5F_ACC_TRUNC;
        case 2: return H5F_ACC_RDWR;
        default: return H5F_ACC_RDONLY;
    }
}

}  // namespace

HDF5TensorIO::HDF5TensorIO(std::string const& filename, Mode mode) : filename_(filename) {
    QuietHDF5Errors quiet;
    try {
        // Taking the flag constant initialises the library and checks its version against the
        // headers this file was compiled with.
        unsigned const flag = access_flag(mode);
        file_ = std::make_unique<H5::H5File>(filename_, flag, H5::FileCreatPropList::DEFAULT,
                                             H5::FileAccPropList::DEFAULT);
    } catch (H5::Exception const&) {
        throw std::runtime_error("HDF5 Error opening file: " + filename_);
    }
}

HDF5TensorIO::~HDF5TensorIO() {
    if (!file_) return;
    QuietHDF5Errors quiet;
    try {
        file_->close();
    } catch (H5::Exception const&) {
        // A destructor must not throw; the handle is released below either way.
    }
    file_.reset();
}

std::vector<hsize_t> HDF5TensorIO::to_hsize(std::array<long, 4> const& a) const {
    return {static_cast<hsize_t>(a[0]), static_cast<hsize_t>(a[1]), static_cast<hsize_t>(a[2]),
            static_cast<hsize_t>(a[3])};
}

void HDF5TensorIO::create_dataset_4d(std::string const& name, std::array<long, 4> const& dims,
                                     std::array<long, 4> const& chunk) {
    QuietHDF5Errors quiet;
    std::vector<hsize_t> const d = to_hsize(dims);
    std::vector<hsize_t> const c = to_hsize(chunk);
    H5::DataSpace space(4, d.data());  // no maximum given: the extent is fixed
    H5::DSetCreatPropList plist;
    plist.setChunk(4, c.data());
    plist.setDeflate(6);
    H5::DataSet ds = file_->createDataSet(name, H5::PredType::NATIVE_DOUBLE, space, plist);
    ds.close();
}

int HDF5TensorIO::dataset_rank(std::string const& name) {
    QuietHDF5Errors quiet;
    H5::DataSet ds = file_->openDataSet(name);
    return ds.getSpace().getSimpleExtentNdims();
}

std::vector<hsize_t> HDF5TensorIO::dataset_dims(std::string const& name) {
    QuietHDF5Errors quiet;
    H5::DataSet ds = file_->openDataSet(name);
    H5::DataSpace space = ds.getSpace();
    int const rank = space.getSimpleExtentNdims();
    std::vector<hsize_t> dims(rank > 0 ? rank : 0, 0);
    if (rank > 0) space.getSimpleExtentDims(dims.data());
    return dims;
}

void HDF5TensorIO::write_tensor_4d(std::string const& name, Eigen::Tensor<double, 4> const& tensor) {
    QuietHDF5Errors quiet;
    H5::DataSet ds = file_->openDataSet(name);
    hssize_t const npoints = ds.getSpace().getSimpleExtentNpoints();
    if (npoints < 0 || static_cast<unsigned long long>(npoints) !=
                           static_cast<unsigned long long>(tensor.size())) {
        ds.close();
        throw std::runtime_error("HDF5TensorIO::write_tensor_4d: tensor has " +
                                 std::to_string(tensor.size()) + " elements, dataset " + name +
                                 " has " + std::to_string(npoints));
    }
    ds.write(tensor.data(), H5::PredType::NATIVE_DOUBLE, H5::DataSpace::ALL, H5::DataSpace::ALL);
    ds.close();
}

Eigen::Tensor<double, 4> HDF5TensorIO::read_tensor_4d(std::string const& name) {
    QuietHDF5Errors quiet;
    H5::DataSet ds = file_->openDataSet(name);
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
    Eigen::Tensor<double, 4> tensor(static_cast<long>(dims[0]), static_cast<long>(dims[1]),
                                    static_cast<long>(dims[2]), static_cast<long>(dims[3]));
    if (tensor.size() > 0)
        ds.read(tensor.data(), H5::PredType::NATIVE_DOUBLE, H5::DataSpace::ALL, space);
    ds.close();
    return tensor;
}

template <class IO>
void HDF5TensorIO::on_slice(std::string const& name, std::array<long, 4> const& offset,
                            std::array<long, 4> const& count, IO io) {
    QuietHDF5Errors quiet;
    H5::DataSet ds = file_->openDataSet(name);
    std::vector<hsize_t> const start = to_hsize(offset);
    std::vector<hsize_t> const cnt = to_hsize(count);
    H5::DataSpace memspace(4, cnt.data());
    H5::DataSpace filespace = ds.getSpace();
    filespace.selectHyperslab(H5S_SELECT_SET, cnt.data(), start.data());
    io(ds, memspace, filespace);
    ds.close();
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
