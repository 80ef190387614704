/*
 * Builds the installer's menu bar as a tree of titled items, then translates it in place. The
 * English titles double as lookup keys, so the menu has to be built first and localized once: a
 * second pass would look up keys made from translated text.
 */
#include "ui/ShellMenu.h"

namespace {

ShellMenuItem Item(const std::string& title) {
  ShellMenuItem item;
  item.title = title;
  return item;
}

ShellMenuItem Separator() {
  ShellMenuItem item;
  item.separator = true;
  return item;
}

// The title is stored twice, on the item and on the menu it opens; LocalizeMenu keeps the two
// equal.
ShellMenuItem Submenu(const std::string& title, std::vector<ShellMenuItem> items) {
  ShellMenuItem item = Item(title);
  item.submenu = std::make_unique<ShellMenu>();
  item.submenu->title = title;
  item.submenu->items = std::move(items);
  return item;
}

}  // namespace

std::unique_ptr<ShellMenu> MakeShellMenu() {
  auto menu = std::make_unique<ShellMenu>();
  std::vector<ShellMenuItem> app;
  app.push_back(Item("About"));
  app.push_back(Separator());
  app.push_back(Item("Quit"));
  std::vector<ShellMenuItem> edit;
  edit.push_back(Item("Cut"));
  edit.push_back(Item("Copy"));
  edit.push_back(Item("Paste"));
  edit.push_back(Separator());
  edit.push_back(Item("SelectAll"));
  std::vector<ShellMenuItem> window;
  window.push_back(Item("Minimize"));
  menu->items.push_back(Submenu("Installer", std::move(app)));
  menu->items.push_back(Submenu("Edit", std::move(edit)));
  menu->items.push_back(Submenu("Window", std::move(window)));
  return menu;
}

void LocalizeMenu(ShellMenu* menu, const std::function<std::string(const std::string&)>& localized) {
  if (menu == nullptr || menu->items.empty()) return;
  for (ShellMenuItem& item : menu->items) {
    if (item.separator) continue;
    // "SelectAll" is looked up as "MenuSelectAll"; an empty result leaves the built-in title.
    const std::string text = localized("Menu" + item.title);
    if (!text.empty()) {
      item.title = text;
      if (item.submenu) item.submenu->title = text;
    }
    // Reached even when the parent had no translation; an item without a submenu passes null,
    // which ends the recursion.
    LocalizeMenu(item.submenu.get(), localized);
  }
}
