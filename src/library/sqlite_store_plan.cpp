// A folder's own file: its collection plans and their prompts' counts. The plan tables are
// made the first time a run records a plan, without a new schema version: a file that
// never saw a plan stays as it was, and an earlier program reads the file as before.
#include <limits>

#include "library/sqlite_store.h"

namespace marlowen {
namespace {

// The plan tables and the index that counts a prompt's pictures without reading them all.
constexpr const char* PLAN_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS plans (
  id TEXT PRIMARY KEY,
  target INTEGER NOT NULL,
  prompts INTEGER NOT NULL,
  first_used TEXT NOT NULL,
  last_used TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS plan_prompts (
  plan_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  prompt TEXT NOT NULL,
  PRIMARY KEY (plan_id, position)
);
CREATE INDEX IF NOT EXISTS pictures_by_prompt ON pictures(prompt);
)sql";

// The counts of a plan's prompts by position, with kSaving and the plan's id as the values:
// a picture counts once it is written, and while a larger copy replaces it.
constexpr const char* PLAN_COUNTS =
    "SELECT pp.position, count(p.id) AS pictures, coalesce(max(p.saved_at), '') AS last_saved "
    "FROM plan_prompts pp "
    "LEFT JOIN pictures p ON p.prompt = pp.prompt AND p.state != ? "
    "WHERE pp.plan_id = ? GROUP BY pp.position ORDER BY pp.position";

}  // namespace

void SqliteStore::record_plan(const PlanRecord& plan, const std::string& stamp) {
  begin_write();
  try {
    db_.exec(PLAN_TABLES, "记录采集计划");
    Statement add(db_,
                  "INSERT INTO plans VALUES (?, ?, ?, ?, ?) "
                  "ON CONFLICT (id) DO UPDATE SET last_used = excluded.last_used",
                  "记录采集计划");
    add.bind(1, plan.id)
        .bind(2, plan.target)
        .bind(3, static_cast<int64_t>(plan.prompts.size()))
        .bind(4, stamp)
        .bind(5, stamp)
        .run();
    Statement prompt(db_, "INSERT OR IGNORE INTO plan_prompts VALUES (?, ?, ?)", "记录采集计划");
    for (size_t position = 0; position < plan.prompts.size(); ++position) {
      prompt.bind(1, plan.id)
          .bind(2, static_cast<int64_t>(position))
          .bind(3, plan.prompts[position])
          .run();
      prompt.reset();
    }
    commit();
  } catch (...) {
    rollback();
    throw;
  }
}

bool SqliteStore::has_plan_tables() {
  return db_.query_int(
             "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
             "name = 'plan_prompts'",
             "读取采集计划") != 0;
}

std::vector<PromptCount> SqliteStore::plan_counts(const std::string& plan_id) {
  std::vector<PromptCount> counts;
  if (!has_plan_tables()) return counts;
  Statement rows(db_, PLAN_COUNTS, "统计采集计划");
  rows.bind(1, kSaving).bind(2, plan_id);
  const int pictures = rows.column("pictures");
  const int last_saved = rows.column("last_saved");
  while (rows.step()) {
    counts.push_back({rows.int_at(pictures), std::string(rows.text_at(last_saved))});
  }
  return counts;
}

std::vector<PlanReport> SqliteStore::latest_plans(size_t limit) {
  std::vector<PlanReport> reports;
  if (!has_plan_tables()) return reports;
  Statement plans(db_, "SELECT id, target, last_used FROM plans ORDER BY last_used DESC LIMIT ?",
                  "读取采集计划");
  plans.bind(1, static_cast<int64_t>(std::min<size_t>(limit, std::numeric_limits<int64_t>::max())));
  const int id = plans.column("id");
  const int target = plans.column("target");
  const int last_used = plans.column("last_used");
  while (plans.step()) {
    reports.push_back({std::string(plans.text_at(id)),
                       plans.int_at(target),
                       std::string(plans.text_at(last_used)),
                       {}});
  }
  for (PlanReport& report : reports) {
    Statement prompts(db_, "SELECT prompt FROM plan_prompts WHERE plan_id = ? ORDER BY position",
                      "读取采集计划");
    prompts.bind(1, report.id);
    const int prompt = prompts.column("prompt");
    while (prompts.step()) report.prompts.push_back({std::string(prompts.text_at(prompt)), {}, {}});
    const std::vector<PromptCount> counts = plan_counts(report.id);
    for (size_t i = 0; i < counts.size() && i < report.prompts.size(); ++i) {
      report.prompts[i].count = counts[i];
    }
  }
  return reports;
}

std::optional<PromptClaim> SqliteStore::claim_prompt(const std::string& plan_id,
                                                     const PromptChooser& choose, int64_t) {
  std::vector<PromptStanding> standing;
  for (const PromptCount& count : plan_counts(plan_id)) standing.push_back({count.pictures, 0});
  const std::optional<size_t> chosen = choose(standing);
  if (!chosen) return std::nullopt;
  return PromptClaim{*chosen, 0};
}

}  // namespace marlowen
