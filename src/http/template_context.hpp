#pragma once
// The values a template render looks up, read from the JSON context where they are instead of
// a copy of the whole context in the engine's own form. Only what a tag names is given to the
// engine: a text, number or truth value as its text or truth, an object as an empty stand-in
// that a section then opens, a list as stand-ins of its items. The stand-ins made for a value
// are kept for the whole render, so a value named again (a row's field in a loop) is made once.
// Lookups follow the engine's own context: the innermost section first, then outwards to the
// top, where the filters stand in front of the context's members; a dotted name is followed from
// one section at a time.
#include <deque>
#include <kainjow/mustache.hpp>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/pyjson.hpp"
#include "http/template_members.hpp"

namespace tarvo::http {

class TemplateContext : public kainjow::mustache::basic_context<std::string> {
 public:
  using Data = kainjow::mustache::data;

  // `root` and every filter must outlive the render; a root that is no object reads as empty.
  TemplateContext(const pyjson::Json& root,
                  const std::map<std::string, Data, std::less<>>& filters);

  void push(const Data* data) override;
  void pop() override;
  const Data* get(const std::string& name) const override;
  const Data* get_partial(const std::string& name) const override;

 private:
  struct Frame {
    const Data* data;
    const pyjson::Json* json;  // null: a value that holds no members
  };
  const Data* value_of(const pyjson::Json& json) const;
  const pyjson::Json* member(const Frame& frame, std::string_view name) const;

  const std::map<std::string, Data, std::less<>>& filters_;
  std::vector<Frame> frames_;  // innermost last
  // The stand-ins made so far, by the value they stand for, and the value of each stand-in.
  mutable std::deque<Data> made_;
  mutable std::unordered_map<const pyjson::Json*, const Data*> by_json_;
  mutable std::unordered_map<const Data*, const pyjson::Json*> json_of_;
  mutable JsonMembers members_;
  Data root_data_{Data::type::object};
  const Data true_{Data::type::bool_true};
  const Data false_{Data::type::bool_false};
};

}  // namespace tarvo::http
