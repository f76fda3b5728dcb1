// What each run parameter means, for the person who sets it: the one table from which the
// window's tooltips, run-worker's --help and the users' guide take their words. A parameter
// is a member of RunParams or of RunnerParams, named as a parameter file names it.
#pragma once

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "worker/settings/run_params.h"

namespace marlowen {

// One parameter's help. Its default is not written here: it is the record's own
// (param_default_text), so the two cannot drift apart.
struct ParamHelp {
  std::string_view key;    // the member's name
  std::string_view what;   // what it does, in a sentence or two
  std::string_view unit;   // "秒", "轮"…; empty for none
  std::string_view range;  // the values it takes and what the special ones mean; empty: any
};

// The entry of `key`; nullptr when the table has none. Any thread may call it.
const ParamHelp* find_param_help(std::string_view key);

// Every parameter's key: RunParams' members in their order, then RunnerParams'.
std::vector<std::string> param_keys();

// The default of `key` as a parameter file writes it ("120", "true", "fixed"), a list as
// its count and first entry, an empty text as "（空）". Empty for an unknown key.
std::string param_default_text(std::string_view key);

// The help of `key` as lines: what it does, then its unit, `default_text` and its range,
// each on a line of its own ("单位：秒"). Empty when the table has no entry for it.
std::string param_help_text(std::string_view key, std::string_view default_text);

// Every parameter, in param_keys' order, as run-worker's --help lists them: the key on a
// line of its own, then its help (param_help_text with the record's default) indented.
std::string param_help_listing();

// The key of the member `pointer` of `Record` (RunParams or RunnerParams); empty for none.
template <class Record, class Member>
std::string_view param_key(Member Record::*pointer) {
  std::string_view key;
  boost::mp11::mp_for_each<boost::describe::describe_members<Record, boost::describe::mod_public>>(
      [&](auto member) {
        if constexpr (std::is_same_v<std::remove_cv_t<decltype(member.pointer)>,
                                     Member Record::*>) {
          if (member.pointer == pointer) key = member.name;
        }
      });
  return key;
}

}  // namespace marlowen
