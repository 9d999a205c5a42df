/*
 * Translates common Windows error codes into the Linux wording through a fixed table. errorText
 * first checks that the code's category holds Windows numbers, then searches the table, and falls
 * back to the category's own message when either step finds nothing.
 */
#include "util/error_text.hpp"

#include <windows.h>

#include <string_view>

namespace util {
namespace {

// Windows' socket and file errors with the text the Linux C library gives their counterparts.
struct Known {
  int code;
  const char* text;
};
// Several conditions appear twice, because the same failure can arrive as a Winsock code or as a
// general Win32 code; both rows need the same text.
constexpr Known kKnown[] = {
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAECONNREFUSED, "Connection refused"},
    {ERROR_CONNECTION_REFUSED, "Connection refused"},
    {WSAECONNRESET, "Connection reset by peer"},
    {ERROR_NETNAME_DELETED, "Connection reset by peer"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {ERROR_CONNECTION_ABORTED, "Software caused connection abort"},
    {WSAETIMEDOUT, "Connection timed out"},
    {ERROR_SEM_TIMEOUT, "Connection timed out"},
    {WSAENETUNREACH, "Network is unreachable"},
    {ERROR_NETWORK_UNREACHABLE, "Network is unreachable"},
    {WSAEHOSTUNREACH, "No route to host"},
    {ERROR_HOST_UNREACHABLE, "No route to host"},
    {WSAENETDOWN, "Network is down"},
    {WSAEACCES, "Permission denied"},
    {ERROR_ACCESS_DENIED, "Permission denied"},
    {WSAEMFILE, "Too many open files"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol"},
    {WSAEINVAL, "Invalid argument"},
    {WSAENOTCONN, "Transport endpoint is not connected"},
    {WSAESHUTDOWN, "Cannot send after transport endpoint shutdown"},
    {WSAEWOULDBLOCK, "Resource temporarily unavailable"},
    {ERROR_OPERATION_ABORTED, "Operation canceled"},
    {ERROR_FILE_NOT_FOUND, "No such file or directory"},
    {ERROR_PATH_NOT_FOUND, "No such file or directory"},
    {ERROR_BROKEN_PIPE, "Broken pipe"},
};

// The categories whose values are Windows error codes: Asio's, the standard library's and the
// one util::systemError uses.
bool windowsCodes(const std::error_category& c) {
  // Compared by name because these category objects are not reachable from here; "windows" must
  // stay equal to the name that the category behind util::systemError returns.
  const std::string_view name = c.name();
  return c == std::system_category() || name == "asio.system" || name == "windows";
}

}  // namespace

std::string errorText(const std::error_code& ec) {
  // The number alone is ambiguous: 5 is ERROR_ACCESS_DENIED as a Windows code but EIO as an errno
  // value, so other categories skip the table.
  if (windowsCodes(ec.category())) {
    for (const auto& k : kKnown) {
      if (k.code == ec.value()) return k.text;
    }
  }
  return ec.message();
}

}  // namespace util
