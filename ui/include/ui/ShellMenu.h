#pragma once
// The application shell's menu model. The browser window has no menu bar of its own; the model
// keeps the shell's commands and their localised titles (the Quit command is also SIGINT/SIGTERM).
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct ShellMenu;

struct ShellMenuItem {
  std::string title;
  bool separator = false;
  std::unique_ptr<ShellMenu> submenu;
};

struct ShellMenu {
  std::string title;
  std::vector<ShellMenuItem> items;
};

// The shell's menus: the application menu (Quit), Edit and Window.
std::unique_ptr<ShellMenu> MakeShellMenu();

// Localises a menu and its submenus: every item but separators is looked up under "Menu" + its title;
// a non-empty text becomes the item's title and its submenu's title. Submenus are localised also
// when their item has no text. Nothing for a null menu.
void LocalizeMenu(ShellMenu* menu, const std::function<std::string(const std::string&)>& localized);
