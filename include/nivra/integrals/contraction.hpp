#pragma once
// The contraction layer (tblis_tensor_mult and friends) under the path the MO transforms
// and earlier programs use; it lives with the library's lowest layer.
#include "nivra/foundation/contraction.hpp"
