/*
 * Turns a stored exception into text by rethrowing it, and logs it after its label; a null
 * pointer, meaning a normal end, logs nothing.
 */
#include "net/asio.hpp"

#include "log/writer.hpp"

namespace net {

std::string exceptionText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogEscaped::operator()(std::exception_ptr ep) const {
  if (!ep) return;
  logging::writeLine(what + ": " + exceptionText(ep));
}

}  // namespace net
