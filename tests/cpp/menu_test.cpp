/*
 * Checks the application menu that build_app_menu returns and that install_app_menu installs.
 * describe flattens each entry to one line of text, so a whole submenu can be compared as a vector
 * of strings, and standard() renders a standard item the same way for the expected table. The
 * first test fixes every submenu and item in order. The second counts entries and checks rules
 * that hold across all items. The third installs the menu into a TestApp, calls its listener by
 * hand and checks the events it recorded.
 */
#include <gtest/gtest.h>

#include <map>

#include "lib/menu.hpp"
#include "support/test_app.hpp"

namespace {

using velumora_lib::MenuEntry;
using velumora_lib::StandardItem;
using Kind = MenuEntry::Kind;

// One line per entry: "-" for a separator, "std:<n>[ title]" for a standard item, "<id> <title>
// [<accelerator>]" for a custom one.
std::string describe(const MenuEntry& e) {
  switch (e.kind) {
    case Kind::Separator: return "-";
    // A standard item is printed by the integer value of its enum, and the title only when it is
    // not empty, so expected lines should be built through standard() rather than typed by hand.
    case Kind::Standard: return "std:" + std::to_string(static_cast<int>(e.standard)) + (e.title.empty() ? "" : " " + e.title);
    case Kind::Custom: return e.id + " " + e.title + (e.accelerator.empty() ? "" : " [" + e.accelerator + "]");
    case Kind::Submenu: return "submenu " + e.title;
  }
  // Reached only for a kind value outside the four cases above.
  return "?";
}

// Builds a throwaway Standard entry and passes it through describe, so the expected line uses
// exactly the numbering and spacing that describe gives the real entry.
std::string standard(StandardItem item, std::string title = {}) {
  MenuEntry e;
  e.kind = Kind::Standard;
  e.standard = item;
  e.title = std::move(title);
  return describe(e);
}

TEST(AppMenu, HoldsTheSevenSubmenusWithEveryItemInOrder) {
  using S = StandardItem;
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"Velumora",
       {standard(S::About, "About Velumora"), "-", "settings Settings\u2026 [CmdOrCtrl+,]", "-", standard(S::Hide),
        standard(S::HideOthers), standard(S::ShowAll), "-", standard(S::Quit)}},
      {"File",
       {"open Open Book\u2026 [CmdOrCtrl+O]", "newBook New Book from Files\u2026 [CmdOrCtrl+N]",
        "history Show History [CmdOrCtrl+Y]", "-", standard(S::CloseWindow)}},
      {"Edit",
       {standard(S::Undo), standard(S::Redo), "-", standard(S::Cut), standard(S::Copy), standard(S::Paste),
        standard(S::SelectAll)}},
      {"View", {"toggleSidebar Show / Hide Thumbnails", "toggleFullScreen Maximize Window"}},
      {"Go",
       {"nextPage Next Page", "previousPage Previous Page", "-", "firstPage First Page", "lastPage Last Page", "-",
        "goToPage Go to Page\u2026", "-", "toggleBookmark Add / Remove Bookmark", "toggleHighlighter Highlighter",
        "toggleReadAloud Listen / Pause Reading", "-", "library Back to Library [CmdOrCtrl+[]"}},
      {"Window", {standard(S::Minimize), standard(S::Maximize, "Zoom")}},
      {"Help", {"support Contact Support"}},
  };
  const auto menu = velumora_lib::build_app_menu();
  // The size is asserted first so that the index loop below cannot read past the end of either
  // vector.
  ASSERT_EQ(menu.size(), expected.size());
  for (std::size_t i = 0; i < menu.size(); ++i) {
    // Puts the submenu title into any failure message from this iteration.
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(menu[i].kind, Kind::Submenu);
    EXPECT_EQ(menu[i].title, expected[i].first);
    std::vector<std::string> items;
    for (const auto& item : menu[i].items) items.push_back(describe(item));
    EXPECT_EQ(items, expected[i].second);
  }
}

TEST(AppMenu, CountsIdsAndTitles) {
  const auto menu = velumora_lib::build_app_menu();
  // Keyed by submenu title. The first number counts every entry, separators included, and the
  // second counts separators only, so Go's 13 entries include its 4 separators.
  std::map<std::string, std::pair<int, int>> counts;  // entries, separators
  std::vector<std::string> ids;
  for (const auto& submenu : menu)
    for (const auto& item : submenu.items) {
      ++counts[submenu.title].first;
      if (item.kind == Kind::Separator) ++counts[submenu.title].second;
      if (item.kind == Kind::Custom) ids.push_back(item.id);
      EXPECT_NE(item.kind, Kind::Submenu);
      // Titles must use the single ellipsis character, as in the table above, and never three
      // dots.
      EXPECT_EQ(item.title.find("..."), std::string::npos) << item.title;
      if (item.kind != Kind::Custom) {
        // Only custom entries may carry an id or an accelerator.
        EXPECT_TRUE(item.accelerator.empty() && item.id.empty());
      }
    }
  EXPECT_EQ(counts["Go"], std::make_pair(13, 4));
  EXPECT_EQ(counts["View"], std::make_pair(2, 0));
  // ids collects the custom ids in menu order across all submenus, so each one must appear exactly
  // once and in this order.
  EXPECT_EQ(ids, (std::vector<std::string>{"settings", "open", "newBook", "history", "toggleSidebar", "toggleFullScreen",
                                           "nextPage", "previousPage", "firstPage", "lastPage", "goToPage",
                                           "toggleBookmark", "toggleHighlighter", "toggleReadAloud", "library",
                                           "support"}));
}

TEST(AppMenu, InstallRegistersAListenerThatEmitsTheId) {
  auto app = velumora_test::TestApp::create();
  ASSERT_TRUE(velumora_lib::install_app_menu(*app));
  auto installed = app->installed_menu();
  ASSERT_TRUE(installed);
  // Seven is the number of submenus in the first test's table.
  EXPECT_EQ(installed->size(), 7u);
  ASSERT_TRUE(app->menu_listener());
  // Calls the listener directly, as a click would. Each call must add one "menu" event whose
  // payload is the clicked id.
  app->menu_listener()(*app, "settings");
  app->menu_listener()(*app, "library");
  auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "menu");
  EXPECT_EQ(events[0].payload, velumora_test::Json("settings"));
  // The dump shows that the payload is a JSON string, quoted, and not bare text.
  EXPECT_EQ(events[1].payload.dump(), "\"library\"");
}

}  // namespace
