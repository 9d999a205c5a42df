/*
 * Checks how field names are brought to canonical case and how Header adds, looks up, replaces,
 * removes, sorts and appends fields. The small tests use short hand-made headers whose results can
 * be read off directly. The last one applies 300 pseudo-random steps to a Header and to a vector
 * of string pairs, and compares the two after each step. That comparison also guarantees that
 * position i means the same field in both, which the steps that pick a field by index depend on.
 */
#include "http/header.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace http {
namespace {

TEST(CanonicalName, EveryRule) {
  struct Case {
    const char* in;
    const char* want;
  };
  // clang-format off
  const Case kCases[] = {
      {"x-custom-header", "X-Custom-Header"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"content type", "Content-Type"},          // a blank inside becomes "-"
      {"x--y", "X--Y"},                          // after every "-"
      {"-leading", "-Leading"},
      {"www-authenticate", "Www-Authenticate"},
      {"x_under_score", "X_under_score"},        // "_" is no word boundary
      {"1abc-2def", "1abc-2def"},                // a digit starts no upper case
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // bytes outside ASCII unchanged
      {"", ""},
  };
  // clang-format on
  for (const auto& c : kCases) {
    // Puts the input into the failure message, since the loop shares one expectation among the
    // rows.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonicalName(c.in), c.want);
  }
}

// The field names in arrival order.
std::vector<std::string> names(const Header& h) {
  // Owning strings, so the result does not depend on the header staying alive or unchanged.
  std::vector<std::string> out;
  for (const Field& f : h.fields()) out.emplace_back(f.name);
  return out;
}

// B occurs twice with A between, so a test can tell the first value from the later one and see
// whether the neighbours keep their order.
Header sample() {
  Header h;
  h.add("B", "1");
  h.add("A", "2");
  h.add("B", "3");
  h.add("C", "4");
  return h;
}

TEST(Header, LookupsKeepArrivalOrder) {
  Header h = sample();
  EXPECT_EQ(h.get("B"), "1");
  EXPECT_EQ(h.get("Missing"), "");
  EXPECT_TRUE(h.has("C"));
  EXPECT_FALSE(h.has("c"));  // names are compared as stored
  EXPECT_EQ(h.values("B"), (std::vector<std::string_view>{"1", "3"}));
  EXPECT_TRUE(h.values("Missing").empty());
  EXPECT_EQ(h.size(), 4u);
}

TEST(Header, SetReplacesEveryValue) {
  Header h = sample();
  h.set("B", "9");
  EXPECT_EQ(h.values("B"), (std::vector<std::string_view>{"9"}));
  // Two B fields become one, so four fields drop to three; setting the absent D below then appends
  // at the end.
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(names(h).front(), "B");  // keeps the place of the first value
  h.set("D", "5");
  EXPECT_EQ(h.get("D"), "5");
  EXPECT_EQ(names(h).back(), "D");
}

TEST(Header, DelRemovesEveryValueAndNothingElse) {
  Header h = sample();
  h.del("B");
  EXPECT_FALSE(h.has("B"));
  // Fatal on failure, because the next two lines index elements 0 and 1.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(names(h)[0], "A");
  EXPECT_EQ(names(h)[1], "C");
  h.del("Missing");
  EXPECT_EQ(h.size(), 2u);
  h.clear();
  EXPECT_TRUE(h.empty());
}

TEST(Header, SortedByNameBytesStableWithinName) {
  Header h;
  h.add("X-b", "1");
  h.add("Accept", "2");
  h.add("X-B", "3");
  h.add("Accept", "4");
  h.add("X-a", "5");
  std::vector<std::string> got;
  // Joining name and value shows the order among equal names: Accept=2 must stay ahead of
  // Accept=4, as they were added.
  for (const Field& f : h.sorted()) got.push_back(std::string(f.name) + "=" + std::string(f.value));
  // Upper-case letters sort before lower-case ones in byte order.
  EXPECT_EQ(got, (std::vector<std::string>{"Accept=2", "Accept=4", "X-B=3", "X-a=5", "X-b=1"}));
}


// The same changes made to a header and to a plain list of pairs, whose results are evident: names
// and values on both sides of each size where a stored length takes one more byte (128, 16384,
// 2097152), empty ones, repeated names, names and values that are views of the header itself, and
// headers appended whole. After every change both agree on every reading.
TEST(Header, AgreesWithAPlainListThroughAnyChanges) {
  using List = std::vector<std::pair<std::string, std::string>>;
  using Views = std::vector<std::pair<std::string_view, std::string_view>>;
  const std::vector<std::string> kNames = {
      "", "A", "B", "Accept", "a", std::string(127, 'n'), std::string(128, 'n'),
      std::string(16384, 'm')};
  const std::vector<std::string> kValues = {
      "", "v", "w", std::string(127, 'x'), std::string(128, 'y'), std::string(16383, 'z'),
      std::string(16384, 'u'), std::string(2097152, 'q')};
  // The fixed seed gives the same sequence of steps on each run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(12);
  // Returns a reference into the given vector, which avoids copying strings of up to 2 MiB on each
  // pick.
  auto pick = [&rng](const std::vector<std::string>& from) -> const std::string& {
    return from[rng() % from.size()];
  };
  // `name` must not view an element of `l`: remove_if moves elements while it is still comparing
  // against it. Callers pass a separate string.
  auto dropAll = [](List& l, std::string_view name) {
    l.erase(std::remove_if(l.begin(), l.end(), [&](const auto& f) { return f.first == name; }),
            l.end());
  };

  Header h;
  List model;
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE(step);
    // Two of the seven outcomes add a field, which gives the list a chance to grow despite the
    // deletions.
    switch (rng() % 7) {
      case 0:
      case 1: {
        const std::string &name = pick(kNames), &value = pick(kValues);
        h.add(name, value);
        model.emplace_back(name, value);
        break;
      }
      case 2: {
        const std::string &name = pick(kNames), &value = pick(kValues);
        h.set(name, value);
        // Models set on the list: the first match takes the new value, later matches go, and other
        // fields keep their order. With B A B C and a set of B, `at` is 0, the tail A B C is
        // filtered to A C, and the result is B A C.
        auto first = std::find_if(model.begin(), model.end(),
                                  [&](const auto& f) { return f.first == name; });
        if (first == model.end()) {
          model.emplace_back(name, value);
        } else {
          first->second = value;
          const auto at = first - model.begin();
          List rest(first + 1, model.end());
          dropAll(rest, name);
          model.resize(at + 1);
          model.insert(model.end(), rest.begin(), rest.end());
        }
        break;
      }
      case 3: {
        const std::string& name = pick(kNames);
        h.del(name);
        dropAll(model, name);
        break;
      }
      case 4: {
        // A field made of views of the header's own storage.
        if (model.empty()) break;
        // i and j are drawn independently, so the name and the value may come from different
        // fields.
        const std::size_t i = rng() % model.size(), j = rng() % model.size();
        std::string_view name, value;
        std::size_t k = 0;
        for (const Field& f : h.fields()) {
          if (k == i) name = f.name;
          if (k == j) value = f.value;
          ++k;
        }
        // Done for both branches while the indices are valid; the set branch takes it back with
        // pop_back.
        model.emplace_back(model[i].first, model[j].second);
        if (rng() % 2 == 0) {
          h.add(name, value);
        } else {
          model.pop_back();
          // Copies, because the model's own elements are overwritten and dropped below while n and
          // v are still needed.
          const std::string n = model[i].first, v = model[j].second;
          h.set(name, value);
          // Always finds a match, since n was copied from an element of the model; no check
          // against end is needed.
          auto first = std::find_if(model.begin(), model.end(),
                                    [&](const auto& f) { return f.first == n; });
          first->second = v;
          List rest(first + 1, model.end());
          dropAll(rest, n);
          model.resize(first - model.begin() + 1);
          model.insert(model.end(), rest.begin(), rest.end());
        }
        break;
      }
      case 5: {
        if (model.empty()) break;
        const std::size_t i = rng() % model.size();
        std::string_view name;
        std::size_t k = 0;
        for (const Field& f : h.fields()) {
          if (k++ == i) name = f.name;
        }
        // Copied before dropAll, which would otherwise shift the very string it compares with.
        const std::string n = model[i].first;
        h.del(name);
        dropAll(model, n);
        break;
      }
      case 6: {
        Header other;
        // Zero to two fields, so appending an empty header is covered too.
        const int n = static_cast<int>(rng() % 3);
        for (int k = 0; k < n; ++k) {
          const std::string &name = pick(kNames), &value = pick(kValues);
          other.add(name, value);
          model.emplace_back(name, value);
        }
        h.append(std::move(other));
        EXPECT_TRUE(other.empty());  // NOLINT(bugprone-use-after-move): left empty on purpose
        break;
      }
    }

    // Rebuilt after each step, as these views point into model strings that the next change may
    // move or free.
    Views want(model.begin(), model.end());
    Views got;
    for (const Field& f : h.fields()) got.emplace_back(f.name, f.value);
    // Compared as a bool so that a failure prints two counts instead of values that can be
    // megabytes long.
    ASSERT_TRUE(got == want) << got.size() << " fields, " << want.size() << " wanted";
    ASSERT_EQ(h.size(), model.size());
    ASSERT_EQ(h.empty(), model.empty());
    for (const std::string& name : kNames) {
      auto first = std::find_if(model.begin(), model.end(),
                                [&](const auto& f) { return f.first == name; });
      ASSERT_EQ(h.has(name), first != model.end());
      ASSERT_EQ(h.get(name), first == model.end() ? std::string() : first->second);
      std::vector<std::string_view> want;
      for (const auto& f : model) {
        if (f.first == name) want.emplace_back(f.second);
      }
      ASSERT_EQ(h.values(name), want);
    }
    Views sorted;
    for (const Field& f : h.sorted()) sorted.emplace_back(f.name, f.value);
    // Sorts `want` in place, so it has to come after the arrival-order check above. Stability
    // keeps repeated names in arrival order, as sorted() must.
    std::stable_sort(want.begin(), want.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_TRUE(sorted == want) << "sorted fields differ";
    // A lower bound: name, two bytes, value, two more bytes. A field "A" with value "v" counts 1 +
    // 2 + 1 + 2 = 6.
    std::size_t lines = 0;
    for (const auto& f : model) lines += f.first.size() + 2 + f.second.size() + 2;
    ASSERT_GE(h.lineBytes(), lines);
  }
}

}  // namespace
}  // namespace http
