// Asio is built once here (ASIO_SEPARATE_COMPILATION) instead of in every translation unit.
// Its configuration comes from the build, the same for every file (CMakeLists.txt): this file
// includes Asio before any standard header, so Asio's own probing would configure it differently
// here than elsewhere, and memory allocated by one file's helpers would be freed by another's.
// Where the C library has no aligned_alloc (Windows), the build turns it off for every file.
#if !defined(ASIO_HAS_STD_ALIGNED_ALLOC) && !defined(ASIO_DISABLE_STD_ALIGNED_ALLOC)
#error "ASIO_HAS_STD_ALIGNED_ALLOC or ASIO_DISABLE_STD_ALIGNED_ALLOC must be set for every file"
#endif
#include <asio/impl/src.hpp>
#include <asio/ssl/impl/src.hpp>
