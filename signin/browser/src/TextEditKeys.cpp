/*
 * Maps key input to text-editing actions and those actions to command names. The functions keep no
 * state, and both key lookups answer None for input they do not handle, which EditCommandName
 * turns into an empty string.
 */
#include "signin/browser/TextEditKeys.h"

#include <cctype>

namespace kivo::signin_browser {

TextEditAction TextEditKeyEquivalent(unsigned modifiers, const std::string& characters) {
  // Control must be the one modifier held out of these three, so Control+Shift+Z gives None; other
  // bits in the mask are ignored.
  if ((modifiers & (kModifierControl | kModifierAlt | kModifierShift)) != kModifierControl) return TextEditAction::None;
  if (characters.empty()) return TextEditAction::None;
  // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined
  // behaviour.
  switch (std::tolower(static_cast<unsigned char>(characters[0]))) {
    case 'a':
      return characters.size() == 1 ? TextEditAction::SelectAll : TextEditAction::None;
    case 'c':
      return characters.size() == 1 ? TextEditAction::Copy : TextEditAction::None;
    case 'x':
      return characters.size() == 1 ? TextEditAction::Cut : TextEditAction::None;
    case 'v':
      return characters.size() == 1 ? TextEditAction::Paste : TextEditAction::None;
    case 'z':
      return characters.size() == 1 ? TextEditAction::Undo : TextEditAction::None;
    default:
      return TextEditAction::None;
  }
}

TextEditAction PageViewKeyAction(const std::string& characters) {
  // 127 is the ASCII delete character.
  return !characters.empty() && characters[0] == 127 ? TextEditAction::DeleteBackward : TextEditAction::None;
}

const char* EditCommandName(TextEditAction action) {
  switch (action) {
    case TextEditAction::SelectAll: return "selectAll";
    case TextEditAction::Copy: return "copy";
    case TextEditAction::Cut: return "cut";
    case TextEditAction::Paste: return "paste";
    case TextEditAction::Undo: return "undo";
    case TextEditAction::DeleteBackward: return "deleteBackward";
    case TextEditAction::None: break;
  }
  return "";
}

}  // namespace kivo::signin_browser
