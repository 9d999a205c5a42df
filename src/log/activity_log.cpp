#include "log/activity_log.hpp"

#include "log/writer.hpp"
#include "util/strings.hpp"

namespace logging {

std::string activityText(std::int64_t session, std::string_view level, std::string_view format,
                         std::initializer_list<std::string_view> values) {
  std::string line = "[";
  line += util::zeroPad(session & 0xff, 3);
  line += "] ";
  line.append(level);
  // The values carry what clients and origins sent (a decoded path, a reason phrase).
  line += logging::escapeControls(util::fill(format, values));
  return line;
}

void writeActivity(std::int64_t session, std::string_view level, std::string_view format,
                   std::initializer_list<std::string_view> values) {
  // The log writer emits the prefix, the text and the line feed in one write(2), so concurrent
  // sessions never interleave inside a line.
  logging::writeLine(activityText(session, level, format, values));
}

}  // namespace logging
