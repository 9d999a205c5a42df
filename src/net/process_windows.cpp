#include "net/process.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace net {
namespace {

// The status a console program ends with when Ctrl+C ends it.
constexpr UINT kEndedByConsole = 0xC000013AU;

// Runs on a thread the system starts for the event. Ending here, without running exit handlers
// or waiting for other threads, is what a signal does to the proxy on Linux.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::TerminateProcess(::GetCurrentProcess(), kEndedByConsole);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void startProcess() {
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void prepareForServing() {}

void reopenAfterRotation(const asio::any_io_executor&, std::shared_ptr<logging::AccessLog>) {}

}  // namespace net
