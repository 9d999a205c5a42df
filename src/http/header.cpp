#include "http/header.hpp"

#include <algorithm>

#include "util/strings.hpp"

namespace http {

namespace {

// Each byte's upper- and lower-case form (ASCII letters only), a blank already
// turned into "-".
struct CaseTables {
  char upper[256];
  char lower[256];
  constexpr CaseTables() : upper(), lower() {
    for (int c = 0; c < 256; ++c) {
      char same = c == ' ' ? '-' : static_cast<char>(c);
      upper[c] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : same;
      lower[c] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : same;
    }
  }
};
constexpr CaseTables kCase;

}  // namespace

std::string canonicalName(std::string_view name) {
  // Built straight into the one string that is stored.
  std::string out(name.size(), '\0');
  char* o = out.data();
  bool upper = true;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    char r = upper ? kCase.upper[c] : kCase.lower[c];
    *o++ = r;
    upper = r == '-';
  }
  return out;
}

void Header::set(std::string name, std::string value) {
  auto first =
      std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == name; });
  if (first == fields_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  first->value = std::move(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [&](const Field& f) { return f.name == first->name; }),
                fields_.end());
}

void Header::del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return f.name == name; }),
                fields_.end());
}

bool Header::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return f.name == name; });
}

std::string_view Header::get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (f.name == name) return f.value;
  }
  return {};
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (f.name == name) out.emplace_back(f.value);
  }
  return out;
}

std::vector<const Field*> Header::sorted() const {
  std::vector<const Field*> out;
  out.reserve(fields_.size());
  for (const Field& f : fields_) out.push_back(&f);
  std::stable_sort(out.begin(), out.end(),
                   [](const Field* a, const Field* b) { return a->name < b->name; });
  return out;
}

void appendFieldValue(std::string& out, std::string_view value) {
  value = util::trim(value);
  if (value.find_first_of("\r\n") == std::string_view::npos) {
    out.append(value);
    return;
  }
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace http
