/*
 * Passes on the category's own message, already in the wanted wording here.
 */
#include "util/error_text.hpp"

namespace util {

std::string errorText(const std::error_code& ec) { return ec.message(); }

}  // namespace util
