/*
 * Reads a property-list file into a table of texts and fills the credentials dialog's wording from
 * it. LoadStringsFile takes the bytes through ReadSmallFile, parses them with libxml2 and walks
 * the dictionary's key and value elements in pairs. MakeCredentialsDialog then looks each text up
 * through GetLocalizedString, which falls back to built-in English. A file that cannot be read or
 * parsed yields no table, and the dialog still gets its full English wording.
 */
#include "signin/browser/AuthDialogStrings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kivo::signin_browser {

namespace {

bool ReadSmallFile(const std::string& path, std::string& out) {
  // O_NOFOLLOW fails the open when the last part of the path is a symbolic link; links in the
  // folders above it are still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  // Checked on the open descriptor, so the answer is about the very file that is read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) > kMaxStringsFileBytes) {
    ::close(fd);
    return false;
  }
  out.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // Counted again because the file can grow after fstat; out passes the limit by at most one
    // buffer before the read is given up.
    if (out.size() > kMaxStringsFileBytes) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

bool IsElement(const xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::string TextOf(xmlNode* node) {
  // libxml2 returns an allocated copy here, which has to be released with xmlFree once the text is
  // copied.
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  if (content) xmlFree(content);
  return text;
}

// Skips the whitespace and comment nodes between elements; a node that is already an element is
// returned as it is.
xmlNode* NextElement(xmlNode* node) {
  while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
  return node;
}

}  // namespace

std::optional<StringsTable> LoadStringsFile(const std::string& path) {
  std::string bytes;
  if (!ReadSmallFile(path, bytes)) return std::nullopt;
  // No network, no DTD loading, no entity expansion.
  xmlDoc* doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return std::nullopt;
  std::optional<StringsTable> table;
  xmlNode* root = xmlDocGetRootElement(doc);
  xmlNode* dict = IsElement(root, "plist") ? NextElement(root->children) : nullptr;
  if (IsElement(dict, "dict")) {
    table.emplace();
    for (xmlNode* key = NextElement(dict->children); key != nullptr;) {
      xmlNode* value = NextElement(key->next);
      // A misplaced element or a key without a value ends the walk, but the pairs read so far are
      // kept.
      if (!IsElement(key, "key") || value == nullptr) break;
      if (IsElement(value, "string")) table->emplace(TextOf(key), TextOf(value));
      key = NextElement(value->next);
    }
  }
  xmlFreeDoc(doc);
  return table;
}

std::string GetLocalizedString(const std::optional<StringsTable>& table, const std::string& key,
                               const std::string& defaultText) {
  if (table) {
    const auto it = table->find(key);
    // An empty text in the table counts as found; only a missing key gives the default.
    if (it != table->end()) return it->second;
  }
  return defaultText;
}

CredentialsDialog MakeCredentialsDialog(const std::optional<StringsTable>& table, const std::string& host,
                                        const std::string& scheme) {
  CredentialsDialog dialog;
  dialog.title = GetLocalizedString(table, "titleAuthDialog", "Authentication Required");
  std::string information =
      GetLocalizedString(table, "messageForHostInfoAuthDialog", "%@ requires your user name and password.");
  // Only the first "%@" is filled: with host "example.com" the default reads "example.com requires
  // your user name and password." A translation without the slot is shown unchanged.
  const size_t slot = information.find("%@");
  if (slot != std::string::npos) information.replace(slot, 2, host);
  std::string lowered = scheme;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered == "https") {
    information += "\r\r";
    information +=
        GetLocalizedString(table, "messageForSecurityInfoAuthDialog", "Your login information will be sent securely.");
  }
  dialog.information = information;
  dialog.userNameLabel = GetLocalizedString(table, "userNameLabelAuthDialog", "User Name");
  dialog.passwordLabel = GetLocalizedString(table, "passwordLabelAuthDialog", "Password");
  dialog.checkBoxText = GetLocalizedString(table, "checkBoxTextAuthDialog", "Remember this password in my keychain");
  dialog.okButton = GetLocalizedString(table, "okButtonAuthDialog", "Ok");
  dialog.cancelButton = GetLocalizedString(table, "cancelButtonAuthDialog", "Cancel");
  return dialog;
}

}  // namespace kivo::signin_browser
