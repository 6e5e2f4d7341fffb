#include "disk_analyzer/cleanup_report.hpp"

#include <gtest/gtest.h>

#include "disk_analyzer/cleanup_report_fixtures.hpp"

namespace {

namespace dm = kelvanor::disk_analyzer::models;
namespace cleanup = kelvanor::disk_analyzer::cleanup;
namespace pages = kelvanor::disk_analyzer::cleanup_report;
using kelvanor::testing::disk_reports::expect_golden;
using kelvanor::testing::disk_reports::hostile_plan;

constexpr uint64_t GiB = uint64_t{1} << 30;

bool has(const std::string& page, std::string_view text) { return page.find(text) != std::string::npos; }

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
  for (const auto& [bytes, text] : cases) EXPECT_EQ(pages::size_text(bytes), text) << bytes;
}

TEST(CleanupPlanPage, GoldenPageOfAMixedPlan) {
  const auto page = pages::render_cleanup_plan_html(hostile_plan());
  expect_golden("cleanup-plan.html", page);
  EXPECT_FALSE(has(page, "<img"));
  EXPECT_TRUE(has(page, "SHA-256 запечатанного плана: <code>&lt;sha&gt;&amp;&quot;&#39;</code>"));
  // Rows by label bytes: "Временные файлы" < "Журналы" < "Кэш"; two temporary items in one row.
  const auto temporary = page.find("<tr><td>Временные файлы</td><td>Безопасно автоматически</td><td>2</td><td>2.50 КиБ</td></tr>");
  const auto log = page.find("<tr><td>Журналы</td><td>Проверить</td><td>1</td><td>3.00 ГиБ</td></tr>");
  const auto cache = page.find("<tr><td>Кэш</td><td>Расширенная проверка</td><td>1</td><td>1.00 ГиБ</td></tr>");
  ASSERT_NE(temporary, std::string::npos);
  EXPECT_LT(temporary, log);
  EXPECT_LT(log, cache);
  EXPECT_TRUE(has(page, "Назначение</div><div class=\"value\">Смешанное</div>"));
  EXPECT_TRUE(has(page, "<strong>Системная Корзина:</strong>"));
  EXPECT_TRUE(has(page, "Запас сверх цели</div><div class=\"value\">0 Б</div>"));
  // An empty recovery path names the recovery area instead.
  EXPECT_TRUE(has(page, "<td>1.00 КиБ</td><td>Kelvanor Recovery</td>"));
}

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
  plan.target_bytes = GiB;
  plan.potential_bytes = 3 * GiB;
  page = pages::render_cleanup_plan_html(plan);
  EXPECT_TRUE(has(page, "Назначение</div><div class=\"value\">Системная Корзина</div>"));
  EXPECT_TRUE(has(page, "<td>Системная Корзина</td>"));
  EXPECT_TRUE(has(page, "Запас сверх цели</div><div class=\"value\">2.00 ГиБ</div>"));
}

}  // namespace
