// A shared library's collection plans: their prompts' counts over every computer's
// pictures, and the claims by which the rounds of several computers divide a plan.
//
// A claim is taken in one transaction, race-free without a lock over the whole plan. The
// transaction reads the counts and the live claims, lets the chooser choose, and locks
// the chosen prompt's row with FOR UPDATE SKIP LOCKED. A row that another claim
// transaction holds is being claimed right now: it counts as worked on, and the chooser
// chooses again. A row this transaction could lock was released by every transaction
// that held it before, so their claims are committed: read again after the lock, they
// tell whether the prompt is still as free as it looked (else the chooser chooses again).
// Two claimers therefore never both take a prompt as free, no claimer waits for
// another, and claimers of different plans lock different rows.
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <limits>
#include <set>
#include <string>

#include "library/postgres_store.h"

namespace marlowen {
namespace {

// The counts of a plan's prompts by position, with the plan's id as $1 and kSaving as $2:
// a picture counts once it is written, and while a larger copy replaces it.
constexpr const char* PLAN_COUNTS =
    "SELECT pp.position, count(p.id) AS pictures, coalesce(max(p.saved_at), '') AS last_saved "
    "FROM plan_prompts pp "
    "LEFT JOIN pictures p ON p.prompt = pp.prompt AND p.state <> $2 "
    "WHERE pp.plan_id = $1 GROUP BY pp.position ORDER BY pp.position";

}  // namespace

void PostgresStore::record_plan(const PlanRecord& plan, const std::string& stamp) {
  boost::json::array prompts;
  for (const std::string& prompt : plan.prompts) prompts.emplace_back(prompt);
  connection_.run("BEGIN", "记录采集计划");
  try {
    connection_.run(
        "INSERT INTO plans VALUES ($1, $2, $3, $4, $4) "
        "ON CONFLICT (id) DO UPDATE SET last_used = excluded.last_used",
        PgParams()
            .add(plan.id)
            .add(plan.target)
            .add(static_cast<int64_t>(plan.prompts.size()))
            .add(stamp),
        "记录采集计划");
    connection_.run(
        "INSERT INTO plan_prompts SELECT $1, t.n - 1, t.prompt "
        "FROM json_array_elements_text($2::json) WITH ORDINALITY AS t(prompt, n) "
        "ON CONFLICT DO NOTHING",
        PgParams().add(plan.id).add(boost::json::serialize(prompts)), "记录采集计划");
    commit();
  } catch (...) {
    rollback();
    throw;
  }
}

std::vector<PromptCount> PostgresStore::plan_counts(const std::string& plan_id) {
  const PgResult rows =
      connection_.run(PLAN_COUNTS, PgParams().add(plan_id).add(kSaving), "统计采集计划");
  const int pictures = rows.column("pictures");
  const int last_saved = rows.column("last_saved");
  std::vector<PromptCount> counts;
  for (int row = 0; row < rows.rows(); ++row) {
    counts.push_back({rows.integer(row, pictures), std::string(rows.text(row, last_saved))});
  }
  return counts;
}

std::vector<PlanReport> PostgresStore::latest_plans(size_t limit) {
  const PgResult plans = connection_.run(
      "SELECT id, target, last_used FROM plans ORDER BY last_used DESC LIMIT $1",
      PgParams().add(
          static_cast<int64_t>(std::min<size_t>(limit, std::numeric_limits<int64_t>::max()))),
      "读取采集计划");
  const int id = plans.column("id");
  const int target = plans.column("target");
  const int last_used = plans.column("last_used");
  std::vector<PlanReport> reports;
  for (int row = 0; row < plans.rows(); ++row) {
    PlanReport report{std::string(plans.text(row, id)),
                      plans.integer(row, target),
                      std::string(plans.text(row, last_used)),
                      {}};
    const PgResult prompts =
        connection_.run("SELECT prompt FROM plan_prompts WHERE plan_id = $1 ORDER BY position",
                        PgParams().add(report.id), "读取采集计划");
    const int prompt = prompts.column("prompt");
    for (int p = 0; p < prompts.rows(); ++p) {
      report.prompts.push_back({std::string(prompts.text(p, prompt)), {}, {}});
    }
    const std::vector<PromptCount> counts = plan_counts(report.id);
    for (size_t i = 0; i < counts.size() && i < report.prompts.size(); ++i) {
      report.prompts[i].count = counts[i];
    }
    const PgResult claims = connection_.run(
        "SELECT position, computer FROM plan_claims WHERE plan_id = $1 AND expires_at > now() "
        "ORDER BY position, claimed_at",
        PgParams().add(report.id), "读取采集计划");
    const int position = claims.column("position");
    const int computer = claims.column("computer");
    for (int c = 0; c < claims.rows(); ++c) {
      const auto at = static_cast<size_t>(claims.integer(c, position));
      if (at < report.prompts.size()) {
        report.prompts[at].working.emplace_back(claims.text(c, computer));
      }
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

std::vector<PromptStanding> PostgresStore::plan_standing(const std::string& plan_id) {
  const char* const doing = "认领提示词";
  connection_.run("DELETE FROM plan_claims WHERE plan_id = $1 AND expires_at <= now()",
                  PgParams().add(plan_id), doing);
  std::vector<PromptStanding> standing;
  for (const PromptCount& count : plan_counts(plan_id)) standing.push_back({count.pictures, 0});
  const PgResult claims = connection_.run(
      "SELECT position, count(*) AS workers FROM plan_claims "
      "WHERE plan_id = $1 AND expires_at > now() GROUP BY position",
      PgParams().add(plan_id), doing);
  const int position = claims.column("position");
  const int workers = claims.column("workers");
  for (int row = 0; row < claims.rows(); ++row) {
    const auto at = static_cast<size_t>(claims.integer(row, position));
    if (at < standing.size()) standing[at].workers = claims.integer(row, workers);
  }
  return standing;
}

bool PostgresStore::lock_plan_prompt(const std::string& plan_id, size_t position) {
  return connection_
             .run(
                 "SELECT 1 FROM plan_prompts WHERE plan_id = $1 AND position = $2 "
                 "FOR UPDATE SKIP LOCKED",
                 PgParams().add(plan_id).add(static_cast<int64_t>(position)), "认领提示词")
             .rows() == 1;
}

int64_t PostgresStore::live_claims(const std::string& plan_id, size_t position) {
  return connection_.query_int(
      "SELECT count(*) FROM plan_claims WHERE plan_id = $1 AND position = $2 "
      "AND expires_at > now()",
      PgParams().add(plan_id).add(static_cast<int64_t>(position)), "认领提示词");
}

std::optional<size_t> PostgresStore::choose_claimable(const std::string& plan_id,
                                                      const PromptChooser& choose) {
  std::vector<PromptStanding> standing = plan_standing(plan_id);
  std::set<size_t> locked;   // rows this transaction holds: their claims are all known
  std::set<size_t> skipped;  // rows another claim transaction holds right now
  for (;;) {
    const std::optional<size_t> chosen = choose(standing);
    if (!chosen || *chosen >= standing.size()) return std::nullopt;
    const size_t position = *chosen;
    // A prompt chosen again although another claimer holds it is shared knowingly.
    if (locked.contains(position) || skipped.contains(position)) return position;
    if (!lock_plan_prompt(plan_id, position)) {
      skipped.insert(position);
      ++standing[position].workers;  // being claimed by another program right now
      continue;
    }
    locked.insert(position);
    // Read after the lock: every claim committed by an earlier holder of the row.
    const int64_t claims = live_claims(plan_id, position);
    if (claims == standing[position].workers) return position;
    standing[position].workers = claims;
  }
}

std::optional<PromptClaim> PostgresStore::claim_prompt(const std::string& plan_id,
                                                       const PromptChooser& choose,
                                                       int64_t expiry_seconds) {
  const char* const doing = "认领提示词";
  connection_.run("BEGIN", doing);
  try {
    const std::optional<size_t> chosen = choose_claimable(plan_id, choose);
    std::optional<PromptClaim> claim;
    if (chosen) {
      const int64_t id = connection_.query_int(
          "INSERT INTO plan_claims (plan_id, position, computer_id, computer, claimed_at, "
          "expires_at) VALUES ($1, $2, $3, $4, now(), now() + make_interval(secs => $5)) "
          "RETURNING id",
          PgParams()
              .add(plan_id)
              .add(static_cast<int64_t>(*chosen))
              .add(computer_id_)
              .add(computer_)
              .add(expiry_seconds),
          doing);
      claim = PromptClaim{*chosen, id};
    }
    commit();
    return claim;
  } catch (...) {
    rollback();
    throw;
  }
}

void PostgresStore::release_claim(int64_t claim_id) {
  if (claim_id == 0) return;
  connection_.run("DELETE FROM plan_claims WHERE id = $1", PgParams().add(claim_id), "释放提示词");
}

}  // namespace marlowen
