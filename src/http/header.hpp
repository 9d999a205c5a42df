#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

/// Canonical form of a field name: every blank becomes "-", the first character
/// and every character after "-" upper-cased, all other ASCII letters
/// lower-cased.
std::string canonicalName(std::string_view name);

/// Appends a field value as it goes on the wire: every CR and LF becomes a blank, and surrounding
/// white space goes.
void appendFieldValue(std::string& out, std::string_view value);

/// One header field as stored: the name as given and its value.
struct Field {
  Field() = default;
  // Spelled out so that emplace_back(name, value) builds one with every compiler.
  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  std::string name;
  std::string value;
};

/// Header fields in arrival order (a flat vector: no allocation per field
/// beyond name and value). Lookups compare names byte for byte; callers store
/// canonical names.
class Header {
 public:
  /// Appends a field; the name is stored as given.
  void add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  /// Replaces every value of `name` with one value, kept at the place of the
  /// first one.
  void set(std::string name, std::string value);
  /// Removes every field named `name`.
  void del(std::string_view name);
  /// True when a field named `name` is present.
  bool has(std::string_view name) const;
  /// The first value of `name`, or "" when absent.
  std::string_view get(std::string_view name) const;
  /// Every value of `name` in arrival order.
  std::vector<std::string_view> values(std::string_view name) const;
  /// Every field in arrival order.
  const std::vector<Field>& fields() const { return fields_; }
  /// Every field ordered by name in ascending byte order; fields of one name
  /// keep arrival order.
  std::vector<const Field*> sorted() const;
  /// True when there are no fields.
  bool empty() const { return fields_.empty(); }
  /// Number of fields (each value of a repeated name counts).
  std::size_t size() const { return fields_.size(); }
  /// Removes every field.
  void clear() { fields_.clear(); }
  /// Reserves room for `n` fields.
  void reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

}  // namespace http
