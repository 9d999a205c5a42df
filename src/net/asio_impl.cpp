// Asio is built once here (ASIO_SEPARATE_COMPILATION) instead of in every translation unit.
// Its configuration comes from the build, the same for every file (CMakeLists.txt): this file
// includes Asio before any standard header, so Asio's own probing would configure it differently
// here than elsewhere, and memory allocated by one file's helpers would be freed by another's.
// Where the C library has no aligned_alloc (Windows), the build turns it off for every file.
#if !defined(ASIO_HAS_STD_ALIGNED_ALLOC) && !defined(ASIO_DISABLE_STD_ALIGNED_ALLOC)
#error "ASIO_HAS_STD_ALIGNED_ALLOC or ASIO_DISABLE_STD_ALIGNED_ALLOC must be set for every file"
#endif
#if defined(TAMSEL_IO_URING)
// Asio's io_uring service is replaced by the repaired copy the build makes of it
// (cmake/asio_io_uring.cmake tells what it repairs and why).
#define ASIO_DETAIL_IMPL_IO_URING_SERVICE_IPP
#endif
#include <asio/impl/src.hpp>
#if defined(TAMSEL_IO_URING)
#include "repaired_io_uring_service.ipp"
#endif
#include <asio/ssl/impl/src.hpp>
