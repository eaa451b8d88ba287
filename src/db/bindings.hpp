#pragma once
// Storage for the values bound to a SOCI statement by name: SOCI keeps references until the
// statement has run, and reads them again at every run.
#include <soci/soci.h>

#include <deque>
#include <string>
#include <vector>

#include "db/model.hpp"

namespace tarvo::db::detail {

struct Bindings {
  // What a bound value is stored as: NULL is bound as a text with the null indicator.
  enum class Kind { integer, number, text, null };
  struct Slot {
    std::string name;
    Kind kind;
    void* storage;
    soci::indicator* indicator;
  };
  std::deque<long long> ints;
  std::deque<double> doubles;
  std::deque<std::string> texts;
  std::deque<soci::indicator> indicators;
  std::vector<Slot> slots;

  void bind(soci::statement& st, const std::string& name, const Value& v);
  // The values of a later run, when their names and kinds are those bound.
  bool refill(const Params& params);

 private:
  static void store(const Slot& slot, const Value& v);
};

}  // namespace tarvo::db::detail
