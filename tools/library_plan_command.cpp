/*
 * Renders the same plan reports in two forms, lines for a reader and one JSON array for a script.
 * Both keep the order of the plans and prompts they are given, and both count a prompt as done
 * once its pictures reach the plan's target, so a change to that rule has to be made in both.
 */
#include "library_plan_command.h"

#include <boost/json.hpp>
#include <ostream>

namespace marlowen {

namespace json = boost::json;

void print_plans(std::ostream& out, const std::vector<PlanReport>& plans) {
  if (plans.empty()) {
    out << "图库中还没有采集计划。\n";
    return;
  }
  for (const PlanReport& plan : plans) {
    // Counts prompts, not pictures: with a target of 4 and prompts at 4, 2 and 6 pictures, `done`
    // is 2.
    int64_t done = 0;
    for (const PlanReport::Prompt& prompt : plan.prompts) {
      done += prompt.count.pictures >= plan.target ? 1 : 0;
    }
    out << "计划 " << plan.id << "：" << plan.prompts.size() << " 条 × " << plan.target
        << " 张，已完成 " << done << " 条，最近运行：" << plan.last_used << '\n';
    for (const PlanReport::Prompt& prompt : plan.prompts) {
      out << "  " << prompt.count.pictures << "/" << plan.target << "  " << prompt.text;
      if (!prompt.working.empty()) {
        out << "  （正在处理：";
        for (size_t i = 0; i < prompt.working.size(); ++i) {
          out << (i > 0 ? "、" : "") << prompt.working[i];
        }
        out << "）";
      }
      if (!prompt.count.last_saved.empty()) out << "  最近保存：" << prompt.count.last_saved;
      out << '\n';
    }
  }
}

void print_plans_json(std::ostream& out, const std::vector<PlanReport>& plans) {
  json::array all;
  for (const PlanReport& plan : plans) {
    json::array prompts;
    for (const PlanReport::Prompt& prompt : plan.prompts) {
      // Built anew for each prompt, because it is moved into that prompt's object below.
      json::array working;
      for (const std::string& computer : prompt.working) working.emplace_back(computer);
      prompts.push_back(json::object{
          {"prompt", prompt.text},
          {"pictures", prompt.count.pictures},
          {"target", plan.target},
          {"done", prompt.count.pictures >= plan.target},
          {"working", std::move(working)},
          {"last_saved", prompt.count.last_saved.empty() ? json::value()
                                                         : json::value(prompt.count.last_saved)}});
    }
    all.push_back(json::object{{"id", plan.id},
                               {"target", plan.target},
                               {"last_used", plan.last_used},
                               {"prompts", std::move(prompts)}});
  }
  // Without plans this prints `[]`, so a script still reads valid JSON where print_plans writes a
  // sentence.
  out << json::serialize(all) << '\n';
}

}  // namespace marlowen
