/*
 * Renders each cleanup document from the fixture builders and checks the HTML two ways: whole
 * pages against golden files, and exact fragments for banners, cards, table rows and escaped text.
 * Most tests take a fixture, change one field, render again and check which block appears or
 * disappears. size_text is tested alone at its unit boundaries, and its format matches the byte
 * figures expected in the page fragments.
 */
#include "disk_analyzer/cleanup_report.hpp"

#include <gtest/gtest.h>

#include "disk_analyzer/cleanup_report_fixtures.hpp"

namespace {

namespace dm = kelvanor::disk_analyzer::models;
namespace cleanup = kelvanor::disk_analyzer::cleanup;
namespace pages = kelvanor::disk_analyzer::cleanup_report;
using kelvanor::testing::disk_reports::expect_golden;
using kelvanor::testing::disk_reports::has;
using kelvanor::testing::disk_reports::kGiB;
using kelvanor::testing::disk_reports::hostile_journal;
using kelvanor::testing::disk_reports::hostile_plan;
using kelvanor::testing::disk_reports::hostile_purge;
using kelvanor::testing::disk_reports::hostile_reconciliation;
using kelvanor::testing::disk_reports::hostile_rollback;



TEST(CleanupPages, SizeText) {
  const std::pair<uint64_t, std::string_view> cases[] = {
      {0, "0 Б"},
      {1023, "1023 Б"},
      {1024, "1.00 КиБ"},
      {1536, "1.50 КиБ"},
      {1048575, "1024.00 КиБ"},
      {1073741824, "1.00 ГиБ"},
      {uint64_t{1} << 50, "1024.00 ТиБ"},
      {UINT64_MAX, "16777216.00 ТиБ"},
  };
  // The byte count is streamed with each failure so the failing case is named.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(pages::size_text(bytes), text) << bytes;
}

// The fixture sums to about 4 GiB against a 10 GiB target, so the surplus card shows 0 rather than
// a negative size. Its two temporary items of 1536 and 1024 bytes merge into one row of 2560
// bytes, which is 2.50 KiB.
TEST(CleanupPlanPage, GoldenPageOfAMixedPlan) {
  const auto page = pages::render_cleanup_plan_html(hostile_plan());
  expect_golden("cleanup-plan.html", page);
  EXPECT_FALSE(has(page, "<img"));
  EXPECT_TRUE(has(page, "SHA-256 запечатанного плана: <code>&lt;sha&gt;&amp;&quot;&#39;</code>"));
  // Rows by label bytes: "Временные файлы" < "Журналы" < "Кэш"; two temporary items in one row.
  const auto temporary = page.find("<tr><td>Временные файлы</td><td>Безопасно автоматически</td><td>2</td><td>2.50 КиБ</td></tr>");
  const auto log = page.find("<tr><td>Журналы</td><td>Проверить</td><td>1</td><td>3.00 ГиБ</td></tr>");
  const auto cache = page.find("<tr><td>Кэш</td><td>Расширенная проверка</td><td>1</td><td>1.00 ГиБ</td></tr>");
  // Row order is checked by comparing the offsets at which each row text was found.
  ASSERT_NE(temporary, std::string::npos);
  EXPECT_LT(temporary, log);
  EXPECT_LT(log, cache);
  EXPECT_TRUE(has(page, "Назначение</div><div class=\"value\">Смешанное</div>"));
  EXPECT_TRUE(has(page, "<strong>Системная Корзина:</strong>"));
  EXPECT_TRUE(has(page, "Запас сверх цели</div><div class=\"value\">0 Б</div>"));
  // An empty recovery path names the recovery area instead.
  EXPECT_TRUE(has(page, "<td>1.00 КиБ</td><td>Kelvanor Recovery</td>"));
}

// Dropping the trash item and the target leaves recovery as the only destination, so the trash
// notice and both target cards disappear. The second plan keeps only the trash item, with a 1 GiB
// target and 3 GiB potential, so the surplus is 3 − 1 = 2.00 GiB.
TEST(CleanupPlanPage, DestinationCardsAndTarget) {
  auto plan = hostile_plan();
  plan.target_bytes.reset();
  plan.items.erase(plan.items.begin() + 2);  // recovery only
  auto page = pages::render_cleanup_plan_html(plan);
  EXPECT_TRUE(has(page, "Назначение</div><div class=\"value\">Kelvanor Recovery</div>"));
  EXPECT_TRUE(has(page, "<p class=\"muted\">Все объекты будут перемещены в Kelvanor Recovery."));
  EXPECT_FALSE(has(page, "Системная Корзина:"));
  EXPECT_FALSE(has(page, "<div class=\"muted\">Целевой объём</div>"));
  EXPECT_FALSE(has(page, "Запас сверх цели"));

  plan = hostile_plan();
  plan.items = {plan.items[2]};
  plan.target_bytes = kGiB;
  plan.potential_bytes = 3 * kGiB;
  page = pages::render_cleanup_plan_html(plan);
  EXPECT_TRUE(has(page, "Назначение</div><div class=\"value\">Системная Корзина</div>"));
  EXPECT_TRUE(has(page, "<td>Системная Корзина</td>"));
  EXPECT_TRUE(has(page, "Запас сверх цели</div><div class=\"value\">2.00 ГиБ</div>"));
}

// Each audit page must match its golden file, contain none of the fixtures' tag-like texts
// unescaped, and end with the closing tags, so a page cut short also fails.
TEST(CleanupAuditPages, GoldenPagesEscapeEveryDocumentText) {
  const std::pair<std::string, std::string> rendered[] = {
      {"cleanup-execution.html", pages::render_cleanup_execution_html(hostile_journal())},
      {"cleanup-rollback.html", pages::render_cleanup_rollback_html(hostile_rollback())},
      {"cleanup-purge.html", pages::render_cleanup_purge_html(hostile_purge())},
      {"cleanup-reconciliation.html", pages::render_trash_reconciliation_html(hostile_reconciliation())},
  };
  for (const auto& [name, page] : rendered) {
    expect_golden(name, page);
    for (const auto forbidden : {"<img", "<plan>", "<size>", "<ok>", "<file>", "<до>", "<journal-hash>"}) {
      EXPECT_FALSE(has(page, forbidden)) << name << ": " << forbidden;
    }
    EXPECT_TRUE(page.ends_with("</main></body></html>")) << name;
  }
}

// The journal fixture is Partial, so the banner is a warning, and its figures come from the
// journal counters. The test then changes fields one at a time: a RecoveryPending record, then a
// Complete run with every optional counter zeroed, then a Failed status.
TEST(CleanupAuditPages, ExecutionBannerWarningsAndNoTokens) {
  auto journal = hostile_journal();
  auto page = pages::render_cleanup_execution_html(journal);
  EXPECT_TRUE(has(page, "<div class=\"warning\"><strong>Результат: завершено частично.</strong>"));
  EXPECT_TRUE(has(page, "открытых файлов — 0, состояние не удалось определить — 2."));
  EXPECT_TRUE(has(page, "<strong>Незавершённые действия Корзины:</strong> 1."));
  EXPECT_TRUE(has(page, "доступна отдельно после <code>2026-08-08T12:00:05+00:00</code>"));
  // A check without a provider keeps the separator.
  EXPECT_TRUE(has(page, "<td>неизвестно · </td>"));
  EXPECT_FALSE(has(page, "ROLLBACK-"));
  EXPECT_FALSE(has(page, "PURGE-"));
  // A journaled move into the recovery area that was never confirmed needs attention, as a
  // pending Trash move does.
  journal.records[0].status = cleanup::CleanupItemStatus::RecoveryPending;
  EXPECT_TRUE(has(pages::render_cleanup_execution_html(journal),
                  "<td class=\"attention\">Ожидает подтверждения переноса в Recovery</td>"));

  journal.status = cleanup::CleanupRunStatus::Complete;
  journal.open_file_unknown_count = 0;
  journal.trash_pending_count = 0;
  journal.moved_to_recovery_count = 0;
  journal.moved_to_trash_count = 0;
  page = pages::render_cleanup_execution_html(journal);
  EXPECT_TRUE(has(page, "<div class=\"safe\"><strong>Результат: завершено.</strong>"));
  // With those counters at zero, the open-file, pending-trash, recovery-purge and trash sections
  // are all omitted, even though purge_available_at is still set.
  for (const auto absent : {"Open-file guard", "Незавершённые действия Корзины", "Безвозвратная очистка Recovery",
                            "Объекты в системной Корзине"}) {
    EXPECT_FALSE(has(page, absent)) << absent;
  }
  journal.status = cleanup::CleanupRunStatus::Failed;
  EXPECT_TRUE(has(pages::render_cleanup_execution_html(journal),
                  "<div class=\"warning\"><strong>Результат: не выполнено.</strong>"));
}

// Rollback shows its skipped-paths block only when stale_count is nonzero. A Complete purge gets
// the danger banner, and once both free-space values and the limitations are removed the page
// keeps six cards.
TEST(CleanupAuditPages, OptionalBlocksOfRollbackPurgeAndReconciliation) {
  auto rollback = hostile_rollback();
  EXPECT_FALSE(has(pages::render_cleanup_rollback_html(rollback), "Часть путей пропущена"));
  rollback.stale_count = 1;
  EXPECT_TRUE(has(pages::render_cleanup_rollback_html(rollback), "<strong>Часть путей пропущена:</strong>"));

  auto purge = hostile_purge();
  purge.status = cleanup::CleanupRunStatus::Complete;
  purge.free_space_before_bytes.reset();
  purge.free_space_after_bytes.reset();
  purge.limitations.clear();
  const auto page = pages::render_cleanup_purge_html(purge);
  EXPECT_TRUE(has(page, "<div class=\"danger\"><strong>Purge завершено.</strong>"));
  size_t cards = 0;
  // Counts every card opening tag; each search resumes one character past the previous match.
  for (size_t at = page.find("<div class=\"card\">"); at != std::string::npos; at = page.find("<div class=\"card\">", at + 1)) {
    ++cards;
  }
  EXPECT_EQ(cards, 6u);
  EXPECT_FALSE(has(page, "Свободно до"));
  EXPECT_FALSE(has(page, "Ограничения измерения"));

  // Clearing the reconciliation records replaces the table with a note, while the limitations list
  // is still rendered.
  auto reconciliation = hostile_reconciliation();
  reconciliation.records.clear();
  const auto empty = pages::render_trash_reconciliation_html(reconciliation);
  EXPECT_TRUE(has(empty, "<p class=\"muted\">Незавершённых действий системной Корзины в этом журнале нет.</p>"));
  EXPECT_FALSE(has(empty, "<table>"));
  EXPECT_TRUE(has(empty, "<h2>Ограничения</h2><ul><li>Корзина ОС не читалась</li></ul>"));
}

}  // namespace
