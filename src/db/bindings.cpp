/*
 * Binds named values to a SOCI statement and lets that statement run again with new ones. bind()
 * picks storage by the value's kind, gives SOCI a reference to it and records both in a slot;
 * refill() later writes new values into the same storage. Both go through store(), whose casts
 * rely on the slot's kind matching the value.
 */
#include "db/bindings.hpp"

namespace tarvo::db::detail {
namespace {

using Kind = Bindings::Kind;

Kind kind_of(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return Kind::null;
  if (std::holds_alternative<int64_t>(v) || std::holds_alternative<bool>(v)) return Kind::integer;
  if (std::holds_alternative<double>(v)) return Kind::number;
  return Kind::text;
}

}  // namespace

void Bindings::bind(soci::statement& st, const std::string& name, const Value& v) {
  // A deque keeps references to its elements valid when it grows at the end, so what SOCI was
  // given earlier survives later binds.
  auto& ind = indicators.emplace_back(soci::i_ok);
  Kind kind = kind_of(v);
  void* storage = nullptr;
  if (kind == Kind::integer) {
    auto& slot = ints.emplace_back();
    st.exchange(soci::use(slot, ind, name));
    storage = &slot;
  } else if (kind == Kind::number) {
    auto& slot = doubles.emplace_back();
    st.exchange(soci::use(slot, ind, name));
    storage = &slot;
  } else {
    // Text, dates and NULL all land here, so a NULL slot also points at a string, which store()
    // clears.
    auto& slot = texts.emplace_back();
    st.exchange(soci::use(slot, ind, name));
    storage = &slot;
  }
  slots.push_back({name, kind, storage, &ind});
  store(slots.back(), v);
}

bool Bindings::refill(const Params& params) {
  // Names must come in the order they were bound. A slot first bound to 5 is an integer, so a
  // later NULL for it gives false and the caller needs a fresh bind.
  if (params.size() != slots.size()) return false;
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i].first != slots[i].name || kind_of(params[i].second) != slots[i].kind)
      return false;
  }
  // Values are written after all slots have been checked, so a refused refill leaves the earlier
  // values untouched.
  for (size_t i = 0; i < params.size(); ++i) store(slots[i], params[i].second);
  return true;
}

void Bindings::store(const Slot& slot, const Value& v) {
  *slot.indicator = soci::i_ok;
  if (std::holds_alternative<std::monostate>(v)) {
    *slot.indicator = soci::i_null;
    static_cast<std::string*>(slot.storage)->clear();
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    *static_cast<long long*>(slot.storage) = *i;
  } else if (auto* b = std::get_if<bool>(&v)) {
    *static_cast<long long*>(slot.storage) = *b ? 1 : 0;
  } else if (auto* d = std::get_if<double>(&v)) {
    *static_cast<double*>(slot.storage) = *d;
  } else if (auto* text = std::get_if<std::string>(&v)) {
    *static_cast<std::string*>(slot.storage) = *text;
  } else if (auto* dt = std::get_if<DateTime>(&v)) {
    *static_cast<std::string*>(slot.storage) = timeutil::to_db_text(*dt);
  } else if (auto* day = std::get_if<Date>(&v)) {
    *static_cast<std::string*>(slot.storage) = timeutil::isoformat(*day);
  }
}

}  // namespace tarvo::db::detail
