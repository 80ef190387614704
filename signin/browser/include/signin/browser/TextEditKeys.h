#pragma once
// Text-editing shortcuts of the embedded sign-in browser's window. The Control key plays the part of
// the Command key; the Super key is not looked at.
#include <string>

namespace kivo::signin_browser {

enum KeyModifier : unsigned {
  kModifierShift = 1u << 0,
  kModifierControl = 1u << 1,  // the Command key of the shortcuts
  kModifierAlt = 1u << 2,      // Option
  kModifierSuper = 1u << 3,
};

enum class TextEditAction { None, SelectAll, Copy, Cut, Paste, Undo, DeleteBackward };

// The editing action of a key press in the window: Control with "a", "c", "x", "v" or "z" (any case)
// and neither Shift nor Alt. `characters` are the key's characters without modifiers.
TextEditAction TextEditKeyEquivalent(unsigned modifiers, const std::string& characters);

// The page view's own handling: the delete character (127) deletes backwards.
TextEditAction PageViewKeyAction(const std::string& characters);

// The editing command of an action as web views name it ("selectAll", "copy", "cut", "paste",
// "undo", "deleteBackward"); "" for None.
const char* EditCommandName(TextEditAction action);

}  // namespace kivo::signin_browser
