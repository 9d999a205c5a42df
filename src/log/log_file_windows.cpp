#include "log/log_file.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "util/system.hpp"

namespace logging {
namespace {

// A file's identity: the volume it lives on and its index there.
struct FileId {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileId&) const = default;
};

bool idOf(HANDLE h, FileId& id) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return false;
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// A file deleted while others hold it stays until the last handle closes, marked for deletion
// (unless the system deletes with POSIX semantics, which frees the name at once).
bool deletePending(int fd) {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return false;
  FILE_STANDARD_INFO standard{};
  return ::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
         standard.DeletePending;
}

}  // namespace

int openAppendFile(const std::string& path, std::error_code& ec) {
  // Append access only: the system puts every write at the end of the file. Sharing delete lets
  // a rotating program rename or remove the file while the proxy holds it.
  HANDLE h = ::CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = util::lastSystemError();
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
  if (fd < 0) {
    ec = std::make_error_code(std::errc::too_many_files_open);
    ::CloseHandle(h);
    return -1;
  }
  // Lines are written as they are, without a carriage return before each line feed.
  ::_setmode(fd, _O_BINARY);
  return fd;
}

bool reopenAppendFile(int& fd, const std::string& path, std::error_code& ec) {
  if (fd >= 0 && deletePending(fd)) {
    // Its name is taken until the last handle closes, and what is written to it is lost anyway.
    ::_close(fd);
    fd = -1;
  }
  const int fresh = openAppendFile(path, ec);
  if (fresh < 0) return false;
  if (fd >= 0) ::_close(fd);
  fd = fresh;
  return true;
}

bool fileMovedAway(int fd, const std::string& path) {
  if (fd < 0) return true;
  const auto open = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (open == INVALID_HANDLE_VALUE) return false;
  if (deletePending(fd)) return true;
  FileId openId;
  if (!idOf(open, openId)) return false;
  HANDLE named = ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
  }
  FileId namedId;
  const bool known = idOf(named, namedId);
  ::CloseHandle(named);
  return known && !(namedId == openId);
}

std::optional<std::chrono::milliseconds> defaultPathCheck() {
  return std::chrono::milliseconds(1000);
}

}  // namespace logging
